#!/usr/bin/env bash
# User-mode instruction counts (callgrind: the same figure on every run of the same binary) and
# sizes of the executables named, each given as LABEL=PATH. The environment is emptied because
# the C library start-up reads all of it, and the count would follow the caller's environment.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: instructions.sh LABEL=PATH..." >&2; exit 2; }
printf '%-8s %12s %10s %9s %7s %7s\n' executable instructions file_bytes text data bss
for pair in "$@"; do
  label=${pair%%=*} path=${pair#*=}
  log=$(env -i "$(command -v valgrind)" --tool=callgrind --callgrind-out-file=/dev/null "$path" 2>&1 >/dev/null || true)
  count=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' <<<"$log")
  [ -n "$count" ] || { echo "no instruction count for $path" >&2; exit 1; }
  read -r text data bss _ < <(size "$path" | tail -n 1)
  printf '%-8s %12s %10s %9s %7s %7s\n' "$label" "$count" "$(stat -c %s "$path")" "$text" "$data" "$bss"
done
