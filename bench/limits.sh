#!/usr/bin/env bash
# The smallest RLIMIT_DATA, RLIMIT_STACK and RLIMIT_AS, in KiB, under which each executable named (as
# LABEL=PATH) still does what it does without limits: the same bytes on a pipe, the same exit
# status, nothing on standard error. Empty environment, argv[0] the path as given; a larger
# environment or name needs more stack. Found by bisection, so it assumes that a run that works
# under a limit also works under any larger one. TRIALS runs per limit (default 30).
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
    env -i "${launch[@]}" prlimit "$@" "$path" 2>"$work/err" | cat >"$work/out" || status=${PIPESTATUS[0]}
    echo "$status" >"$work/status"
  ) 2>/dev/null
}

# Address-space randomisation moves the start of the stack down by up to 8 KiB from run to run,
# and with it how much of a stack limit is left. So each limit is found twice: without
# randomisation (setarch -R: one run decides), and with it, where a limit counts only when every
# one of $TRIALS runs keeps to it (a sample, so it can still fall short of the worst case).
TRIALS=${TRIALS:-30}
launch=()
trials=1
keeps_contract() {
  local trial
  for ((trial = 0; trial < trials; ++trial)); do
    run_limited "$@"
    cmp -s "$work/out" "$work/reference.out" && cmp -s "$work/status" "$work/reference.status" &&
      [ ! -s "$work/err" ] || return 1
  done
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

printf '%-8s %10s %10s %10s %12s %12s %12s  %s\n' executable data_kib stack_kib as_kib data_kib_rnd \
  stack_kib_rnd as_kib_rnd "one KiB below the data limit"
for pair in "$@"; do
  label=${pair%%=*} path=${pair#*=}
  launch=() trials=1
  run_limited "$path"
  mv "$work/out" "$work/reference.out"
  mv "$work/status" "$work/reference.status"
  launch=(setarch -R) trials=1
  data=$(smallest_kib data "$path")
  stack=$(smallest_kib stack "$path")
  address_space=$(smallest_kib as "$path")
  run_limited "$path" "--data=$(((data - 1) * 1024))"
  below="status $(cat "$work/status") (128+N: signal N), $(wc -c <"$work/out") bytes out"
  launch=() trials=$TRIALS
  data_random=$(smallest_kib data "$path")
  stack_random=$(smallest_kib stack "$path")
  address_space_random=$(smallest_kib as "$path")
  printf '%-8s %10s %10s %10s %12s %12s %12s  %s\n' "$label" "$data" "$stack" "$address_space" "$data_random" \
    "$stack_random" "$address_space_random" "$below"
done
