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

# Sourced by survey-runners too: causes_cell LOG [EXPECT] reads the checker's whole log of one run
# and prints the causes of the cases that failed, each with its count, most first (the checker's
# own order among equal counts), joined by "; ", or "none". A cause the checker did not see names
# its cases, as does a case that passed though expected to fail. EXPECT, the known failures the run
# was given, marks each failure it does not name "new: ".
causes_cell() {
  local log=$1 expect=${2:-}
  awk -v marked="$([ -n "$expect" ] && echo 1 || echo 0)" '
    /^\[ RUN      \] / { name = $4; first = ""; next }
    /^\[ +(OK|SKIPPED|ERROR) +\] / { name = ""; next }
    name != "" && first == "" && NF > 0 && !/^\[/ { first = $0 }
    /^\[  (FAILED  |XFAIL   )\] .* \([0-9]+ ms\)$/ && name != "" {
      known = $0 ~ /^\[  XFAIL/
      cause = first
      sub(/^cause: /, "", cause)
      if (cause ~ /^passed though expected to fail/) cause = "passed though expected to fail"
      if (cause == "") cause = "cause not seen"
      key = (marked && !known ? "new: " : "") cause
      if (!(key in count)) order[++kinds] = key
      count[key]++
      short = name
      sub(/^.*\//, "", short)
      if (cause ~ /^cause not seen/ || cause == "passed though expected to fail")
        cases[key] = cases[key] (cases[key] == "" ? "" : ", ") short
      name = ""
    }
    END {
      if (kinds == 0) { print "none"; exit }
      for (i = 2; i <= kinds; i++) {  # most first, stable among equal counts
        key = order[i]
        for (j = i - 1; j >= 1 && count[order[j]] < count[key]; j--) order[j + 1] = order[j]
        order[j + 1] = key
      }
      for (i = 1; i <= kinds; i++) {
        key = order[i]
        printf "%s%s (%d%s)", (i > 1 ? "; " : ""), key, count[key], (key in cases ? ": " cases[key] : "")
      }
      print ""
    }' "$log"
}

# console_report CONSOLE LABEL REPORT: the JUnit report a machine's init showed on its console
# after the run LABEL (tests/kernels/init.cpp), written to REPORT; fails when the console holds
# none whole.
console_report() {
  if awk -v begins="check-kernels: report $2 begins" -v ends="check-kernels: report $2 ends" '
    $0 == begins { inside = 1; next }
    $0 == ends { whole = 1; exit }
    inside && index($0, "check-kernels: report| ") == 1 { print substr($0, 24) }
    END { exit whole ? 0 : 1 }' "$1" >"$3.part"; then
    mv "$3.part" "$3"
  else
    rm -f "$3.part"
    return 1
  fi
}

# root_release ROOT: the release of the Debian root as the cells name it, from its
# /etc/debian_version ("Debian 12"; "unstable", whose file says "forky/sid"); nothing when ROOT
# holds no Debian.
root_release() {
  [ -e "$1/etc/debian_version" ] || return 0
  case $(cat "$1/etc/debian_version") in
    */sid) echo unstable ;;
    *) echo "Debian $(cut -d. -f1 "$1/etc/debian_version")" ;;
  esac
}

# release_name SUITE: the release as the cells name it ("Debian 12", "unstable",
# "bookworm-backports"); release_order NAME: its place among the columns, the older first.
release_name() {
  case $1 in
    bullseye) echo "Debian 11" ;;
    bookworm | here) echo "Debian 12" ;;
    trixie) echo "Debian 13" ;;
    forky) echo "Debian 14" ;;
    sid | unstable) echo unstable ;;
    *) echo "$1" ;;
  esac
}
release_order() {
  case $1 in
    "Debian "*) echo $((${1#Debian } * 10)) ;;
    bullseye-backports) echo 115 ;;
    bookworm-backports) echo 125 ;;
    trixie-backports) echo 135 ;;
    *) echo 990 ;;
  esac
}

# Shares of a matrix, for a CI that spreads one over several machines: share K of N holds the
# cells whose place in the script's own list, counted from 0, leaves K - 1 when divided by N, so
# that the same N gives the same shares on any machine. shard_check SCRIPT K/N says what is wrong
# with a share given, on one line; in_shard K/N INDEX holds when the cell is the share's.
shard_check() {
  if ! [[ $2 =~ ^([1-9][0-9]*)/([1-9][0-9]*)$ ]] || [ "${BASH_REMATCH[1]}" -gt "${BASH_REMATCH[2]}" ]; then
    echo "$1: --shard takes K/N, a share K of N shares with 1 <= K <= N, not '$2'" >&2
    return 1
  fi
}
in_shard() {
  local share=${1%/*} shares=${1#*/}
  [ $(($2 % shares)) -eq $((share - 1)) ]
}
