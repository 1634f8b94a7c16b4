#!/usr/bin/env bash
# The smallest RLIMIT_DATA and RLIMIT_STACK, in KiB, under which each executable named (as
# LABEL=PATH) still does what it does without limits: the same bytes on a pipe, the same exit
# status, nothing on standard error. Empty environment, argv[0] the path as given; a larger
# environment or name needs more stack. Found by bisection, so it assumes that a run that works
# under a limit also works under any larger one.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: limits.sh LABEL=PATH..." >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs PATH under the given prlimit options; leaves output, standard error and status in $work.
run_limited() {
  local path=$1
  shift
  # In a subshell, so that bash's own "Segmentation fault" notice goes nowhere.
  (
    status=0
    env -i prlimit "$@" "$path" 2>"$work/err" | cat >"$work/out" || status=${PIPESTATUS[0]}
    echo "$status" >"$work/status"
  ) 2>/dev/null
}

keeps_contract() {
  run_limited "$@"
  cmp -s "$work/out" "$work/reference.out" && cmp -s "$work/status" "$work/reference.status" && [ ! -s "$work/err" ]
}

smallest_kib() {  # resource path
  local low=0 high=65536 middle  # in KiB; `low` fails or is 0, `high` keeps the contract
  keeps_contract "$2" "--$1=$((high * 1024))" || { echo "more than $high"; return; }
  while ((high - low > 1)); do
    middle=$(((low + high) / 2))
    if keeps_contract "$2" "--$1=$((middle * 1024))"; then high=$middle; else low=$middle; fi
  done
  echo "$high"
}

printf '%-8s %16s %17s %s\n' executable data_limit_kib stack_limit_kib "below the data limit"
for pair in "$@"; do
  label=${pair%%=*} path=${pair#*=}
  run_limited "$path"
  mv "$work/out" "$work/reference.out"
  mv "$work/status" "$work/reference.status"
  data=$(smallest_kib data "$path")
  stack=$(smallest_kib stack "$path")
  run_limited "$path" "--data=$(((data - 1) * 1024))"
  printf '%-8s %16s %17s %s\n' "$label" "$data" "$stack" "status $(cat "$work/status") (128+N: signal N), $(wc -c <"$work/out") bytes out"
done
