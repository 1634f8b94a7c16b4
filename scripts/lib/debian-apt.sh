# Sourced by check-kernels, check-hosts, check-matrix, make-root and survey-runners: apt for one
# Debian suite and architecture at a time, each with lists of its own, so that the host's
# configuration is left as it is. Packages come from the mirror this machine's apt already uses
# (no host name of ours) and are checked against the Debian archive keyring. Needs $work, a
# directory apt's own user may enter.
# The lists and the .deb files fetched are kept in $DEBIAN_DOWNLOADS (default $work/downloads):
# a suite's lists are updated once in six hours, and a package asked again is copied from there.
# CI names one folder for all its parts and fills it ahead (each script's --fetch-only), while
# its tests keep the processors busy, so that no part waits for the mirror with a processor idle.

# The mirror of the host's own release, as apt is configured here.
apt_host_suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
apt_mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' |
  awk -v suite="$apt_host_suite" '$2 == suite { print $1; exit }')
[ -n "$apt_mirror" ] || { echo "$0: apt names no mirror for $apt_host_suite" >&2; exit 2; }
# The security updates' mirror, where apt has one (empty otherwise).
apt_security_mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' |
  awk -v suite="$apt_host_suite-security" '$2 == suite { print $1; exit }')
apt_keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -r "$apt_keyring" ] || { echo "$0: no Debian archive keyring at $apt_keyring" >&2; exit 2; }

apt_downloads() { echo "${DEBIAN_DOWNLOADS:-$work/downloads}"; }

apt_for() {  # SUITE ARCH, then apt-get or apt-cache and its arguments
  local dir arch=$2
  dir="$(apt_downloads)/apt/$1-$2"
  shift 2
  "$@" -o Dir::Etc::SourceList="$dir/sources.list" -o Dir::Etc::SourceParts=/dev/null \
    -o Dir::State::Lists="$dir/lists" -o Dir::Cache::Archives="$dir/archives" -o Dir::Cache::pkgcache= \
    -o Dir::Cache::srcpkgcache= -o APT::Architecture="$arch" -o APT::Architectures="$arch" -o Acquire::Languages=none
}

# Parts that run side by side share the folder: each suite's lists, and each package, are
# fetched under a lock of their own, once.
apt_locked() {  # LOCK_FILE COMMAND...
  local lock=$1 status=0 apt_lock_fd
  shift
  mkdir -p "$(dirname "$lock")"
  exec {apt_lock_fd}>"$lock"
  flock "$apt_lock_fd"
  "$@" || status=$?
  exec {apt_lock_fd}>&-
  return "$status"
}

apt_update() {  # SUITE ARCH
  apt_locked "$(apt_downloads)/apt/$1-$2.lock" apt_update_unlocked "$1" "$2"
}

apt_update_unlocked() {  # SUITE ARCH
  local dir
  dir="$(apt_downloads)/apt/$1-$2"
  [ -z "$(find "$dir/updated" -mmin -360 2>/dev/null)" ] || return 0
  mkdir -p "$dir/lists/partial" "$dir/archives/partial"
  chmod 755 "$(apt_downloads)" "$(apt_downloads)/apt"  # apt fetches as its own user, _apt
  echo "deb [signed-by=$apt_keyring] $apt_mirror $1 main" >"$dir/sources.list"
  if id _apt >/dev/null 2>&1; then chown _apt "$dir/lists/partial" "$dir/archives/partial"; fi
  apt_for "$1" "$2" apt-get update -qq || return 1
  touch "$dir/updated"
}

apt_fetch() {  # SUITE ARCH DIRECTORY PACKAGE...: the packages' .deb files, downloaded into DIRECTORY
  local suite=$1 arch=$2 into=$3 package
  shift 3
  for package in "$@"; do
    apt_locked "$(apt_downloads)/debs/$suite-$arch/$package.lock" apt_fetch_one "$suite" "$arch" "$into" "$package" ||
      return 1
  done
}

apt_fetch_one() {  # SUITE ARCH DIRECTORY PACKAGE: from the folder of downloads, fetched into it first
  local suite=$1 arch=$2 into=$3 package=$4 kept
  kept="$(apt_downloads)/debs/$suite-$arch/$package"
  mkdir -p "$into"
  if ! ls "$kept"/*.deb >/dev/null 2>&1; then
    mkdir -p "$kept.partial"
    if id _apt >/dev/null 2>&1; then chown _apt "$kept.partial"; fi
    (cd "$kept.partial" && apt_for "$suite" "$arch" apt-get download -qq "$package" 2>/dev/null) || return 1
    rm -rf "$kept"
    mv "$kept.partial" "$kept" || return 1
  fi
  apt_take "$kept" "$into"
}

# A part's copy of a kept download is a second name of the same file where it can be (the parts
# only read the files, or remove their own names of them): the packages of the hosts alone come to
# 1.5 GB, which each part that used them copied, the fetching ahead once more.
apt_take() {  # KEPT DIRECTORY: every .deb of KEPT into DIRECTORY
  local deb
  for deb in "$1"/*.deb; do
    ln -f "$deb" "$2/" 2>/dev/null || cp "$deb" "$2/" || return 1
  done
}

apt_kernel_package() {  # SUITE ARCH: the package behind linux-image-ARCH
  apt_for "$1" "$2" apt-cache depends "linux-image-$2" | awk '/Depends: linux-image-/ { print $2; exit }'
}

# The mirror lacks a few files that its index names (404). apt_fetch_newest fetches PACKAGE as
# apt_fetch does and, when the index's file is missing, the newest earlier revision that the
# mirror holds: a stable update's +debNNuN or a backport's ~bpoNN+N counted down, or a kernel's patch level counted down
# (in its name too). It says on standard error which file it took instead. DIRECTORY then holds
# one .deb of the package.
apt_fetch_newest() {  # SUITE ARCH DIRECTORY PACKAGE
  local kept
  kept="$(apt_downloads)/debs/$1-$2/$4"
  apt_locked "$kept.lock" apt_fetch_newest_unlocked "$@" || return 1
  # What was taken instead is said each time the package is asked for.
  [ ! -s "$kept.instead" ] || cat "$kept.instead" >&2
}

apt_fetch_newest_unlocked() {  # SUITE ARCH DIRECTORY PACKAGE
  local suite=$1 arch=$2 into=$3 package=$4 kept
  kept="$(apt_downloads)/debs/$suite-$arch/$package"
  apt_fetch_one "$suite" "$arch" "$into" "$package" && return 0
  local filename version
  filename=$(apt_for "$suite" "$arch" apt-cache show "$package" 2>/dev/null | awk '/^Filename: / { print $2; exit }')
  version=$(apt_for "$suite" "$arch" apt-cache show "$package" 2>/dev/null | awk '/^Version: / { print $2; exit }')
  [ -n "$filename" ] || { echo "$0: $suite has no $package for $arch" >&2; return 1; }
  local candidates=() number stem
  version=${version#*:}  # a file's name holds no epoch
  # A stable update's +debNNuN, or a backport's ~bpoNN+N, counted down.
  if [[ $version =~ ^(.*(\+deb[0-9]+u|~bpo[0-9]+\+))([0-9]+)$ ]]; then
    stem=${BASH_REMATCH[1]}
    for ((number = BASH_REMATCH[3] - 1; number >= 0; number--)); do
      candidates+=("${filename/"$version"/"$stem$number"}")
    done
  elif [[ $package =~ ^linux-image-([0-9]+\.[0-9]+)\.([0-9]+) ]]; then
    local series=${BASH_REMATCH[1]} patch=${BASH_REMATCH[2]}
    for ((number = patch - 1; number >= 0 && number > patch - 40; number--)); do
      candidates+=("${filename//"$series.$patch"/"$series.$number"}")
    done
  fi
  local candidate
  for candidate in "${candidates[@]}"; do
    mkdir -p "$kept.partial"
    if /usr/lib/apt/apt-helper download-file "$apt_mirror$candidate" "$kept.partial/${candidate##*/}" >/dev/null 2>&1; then
      echo "$0: $package $version ($arch) is in $suite's index but not on the mirror; took ${candidate##*/} instead" \
        >"$kept.instead"
      rm -rf "$kept"
      mv "$kept.partial" "$kept" && apt_take "$kept" "$into"
      return
    fi
    rm -f "$kept.partial/${candidate##*/}"
  done
  echo "$0: no revision of $package for $arch downloads from the mirror" >&2
  return 1
}
