# Sourced by check-kernels and check-arm64: apt for one Debian suite and architecture at a time,
# each with lists of its own under $work/apt, so that the host's configuration is left as it is.
# Packages come from the mirror this machine's apt already uses (no host name of ours) and are
# checked against the Debian archive keyring. Needs $work, a directory apt's own user may enter.

# The mirror of the host's own release, as apt is configured here.
apt_host_suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
apt_mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' |
  awk -v suite="$apt_host_suite" '$2 == suite { print $1; exit }')
[ -n "$apt_mirror" ] || { echo "$0: apt names no mirror for $apt_host_suite" >&2; exit 2; }
apt_keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -r "$apt_keyring" ] || { echo "$0: no Debian archive keyring at $apt_keyring" >&2; exit 2; }

apt_for() {  # SUITE ARCH, then apt-get or apt-cache and its arguments
  local dir="$work/apt/$1-$2" arch=$2
  shift 2
  "$@" -o Dir::Etc::SourceList="$dir/sources.list" -o Dir::Etc::SourceParts=/dev/null \
    -o Dir::State::Lists="$dir/lists" -o Dir::Cache::Archives="$dir/archives" -o Dir::Cache::pkgcache= \
    -o Dir::Cache::srcpkgcache= -o APT::Architecture="$arch" -o APT::Architectures="$arch" -o Acquire::Languages=none
}

apt_update() {  # SUITE ARCH
  local dir="$work/apt/$1-$2"
  mkdir -p "$dir/lists/partial" "$dir/archives/partial"
  echo "deb [signed-by=$apt_keyring] $apt_mirror $1 main" >"$dir/sources.list"
  if id _apt >/dev/null 2>&1; then chown _apt "$dir/lists/partial" "$dir/archives/partial"; fi
  apt_for "$1" "$2" apt-get update -qq
}

apt_fetch() {  # SUITE ARCH DIRECTORY PACKAGE...: the packages' .deb files, downloaded into DIRECTORY
  local suite=$1 arch=$2 into=$3
  shift 3
  mkdir -p "$into"
  if id _apt >/dev/null 2>&1; then chown _apt "$into"; fi
  (cd "$into" && apt_for "$suite" "$arch" apt-get download -qq "$@" 2>/dev/null)
}

apt_kernel_package() {  # SUITE ARCH: the package behind linux-image-ARCH
  apt_for "$1" "$2" apt-cache depends "linux-image-$2" | awk '/Depends: linux-image-/ { print $2; exit }'
}
