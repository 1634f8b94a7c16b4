# Sourced by make-root, check-kernels, check-hosts and survey-runners, which CI runs side by side:
# install_missing PACKAGE... installs those of the host's Debian packages that are not installed.
# Two parts that both find a tool missing would otherwise race for apt's lock, and the loser fail
# ("Could not get lock /var/lib/apt/lists/lock"): they take turns on a lock of this project's,
# and apt waits for its own locks, held by anyone else, rather than giving up at once.
install_missing() {
  local missing=() package
  for package in "$@"; do
    [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" = installed ] || missing+=("$package")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  (
    flock 9
    local wait_for_lock=(-o DPkg::Lock::Timeout=900)
    # Whoever held the lock before may have installed them meanwhile.
    local still=() package
    for package in "${missing[@]}"; do
      [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" = installed ] || still+=("$package")
    done
    [ ${#still[@]} -gt 0 ] || exit 0
    apt-get "${wait_for_lock[@]}" update -qq &&
      apt-get "${wait_for_lock[@]}" install -y -qq --no-install-recommends "${still[@]}" >/dev/null
  ) 9>/run/lock/prog-install-missing.lock
}
