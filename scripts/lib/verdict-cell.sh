# Sourced by check-matrix and check-hosts: verdict_cell LINE turns one build's verdict line of
# prog-conformance (with its build's label or without) into a table's cell: "holds", "BROKEN" or
# "nothing judged" or "no verdict, the checker failed", then the counts and why cases were skipped.
verdict_cell() {
  local line=$1 word counts
  case $line in
    *"the contract holds under "*) word=holds ;;
    *"the contract holds but for its known failures under "*) word="holds but for known failures" ;;
    *"the contract is BROKEN under "*) word=BROKEN ;;
    *"nothing was judged under "*) word="nothing judged" ;;
    *"no verdict, for the checker failed in "*) word="no verdict, the checker failed" ;;
    "") echo "no verdict"; return ;;
    *) echo "no verdict: $line"; return ;;
  esac
  counts=$(echo "$line" | grep -oE '[0-9]+ cases judged(, [0-9]+ failed( \([^)]*\))?)?(, [0-9]+ failed as expected)?(, [0-9]+ not judged for the checker.s own fault)?, [0-9]+ skipped( \([^)]*\))?' | tail -n 1)
  echo "$word: ${counts/ cases judged/ judged}"
}
