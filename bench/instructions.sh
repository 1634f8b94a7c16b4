#!/usr/bin/env bash
# Counts for one run of each executable named, each given as LABEL=PATH, with an empty
# environment (the C library start-up reads all of it, so counts would follow the caller's):
# - on the real CPU, by single-stepping under ptrace ($STEPCOUNT): instructions, CPUIDs, system
#   calls. These are the figures of the path the processor really takes.
# - under valgrind's callgrind: instructions on valgrind's simulated CPU, which answers CPUID
#   itself, so the start-up takes other branches there (its cache-size detection, for one); kept
#   beside the real count because callgrind_annotate can say which function the instructions
#   are in.
# - and the sizes.
set -euo pipefail
[ $# -gt 0 ] && [ -n "${STEPCOUNT:-}" ] || { echo "usage: STEPCOUNT=PATH instructions.sh LABEL=PATH..." >&2; exit 2; }
printf '%-8s %12s %6s %9s %12s %10s %9s %7s %7s\n' executable instructions cpuid syscalls callgrind file_bytes \
  text data bss
for pair in "$@"; do
  label=${pair%%=*} path=${pair#*=}
  read -r steps cpuids syscalls < <("$STEPCOUNT" "$path")
  log=$(env -i "$(command -v valgrind)" --tool=callgrind --callgrind-out-file=/dev/null "$path" 2>&1 >/dev/null || true)
  count=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' <<<"$log")
  [ -n "$count" ] || { echo "no instruction count for $path" >&2; exit 1; }
  read -r text data bss _ < <(size "$path" | tail -n 1)
  printf '%-8s %12s %6s %9s %12s %10s %9s %7s %7s\n' "$label" "$steps" "$cpuids" "$syscalls" "$count" \
    "$(stat -c %s "$path")" "$text" "$data" "$bss"
done
