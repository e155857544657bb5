#!/usr/bin/env bash
# scripts/test's run of a preset's tests, with ctest stood in for: a failure that is only
# LeakSanitizer's breakdown runs once more and passes if the rerun passes; a second
# breakdown, or any other failure, fails.
#   test_reruns_breakdowns_test.sh SOURCE_DIR SCRATCH_DIR
set -euo pipefail
source=$1 scratch=$2
fail() { echo "FAILED: $*" >&2; exit 1; }
rm -rf "$scratch"
mkdir -p "$scratch/build/fake"
ln -s "$source/scripts" "$scratch/scripts"
cd "$scratch"
jobs=1
# The function itself, as scripts/test defines it.
eval "$(sed -n '/^run_tests() {/,/^}/p' "$source/scripts/test")"
declare -F run_tests >/dev/null || fail "scripts/test defines no run_tests"

breakdown='[  PASSED  ] 1 test.
Tracer caught signal 11: addr=0x0 pc=0x1 sp=0x2
==9==LeakSanitizer has encountered a fatal error.'
assertion='[  FAILED  ] Case.Runs (1 ms)'
# ctest as scripts/test calls it: the first run writes `output` as its one failed test's and
# fails; a rerun (--rerun-failed) ends with status `rerun`.
ctest() {
  calls=$((calls + 1))
  if [[ " $* " == *" --rerun-failed "* ]]; then return "$rerun"; fi
  local junit=${*: -1}
  printf '<?xml version="1.0"?><testsuite><testcase name="Case.Runs" status="fail"><system-out>%s\n</system-out></testcase></testsuite>\n' \
    "$output" >"$junit"
  return 8
}

check() {  # check OUTPUT RERUN_STATUS EXPECTED_STATUS EXPECTED_CALLS
  output=$1 rerun=$2 calls=0
  local status=0
  run_tests fake >"$scratch/log" 2>&1 || status=$?
  [ "$status" -eq 0 ] || status=1
  [ "$status" = "$3" ] || fail "status $status, not $3: $(cat "$scratch/log")"
  [ "$calls" = "$4" ] || fail "$calls runs of ctest, not $4"
}
check "$breakdown" 0 0 2   # a breakdown, then a passing rerun
check "$breakdown" 8 1 2   # the same breakdown twice
check "$assertion" 0 1 1   # a real failure is never run again
grep -q "broke down" "$scratch/log" && fail "a real failure was said to be a breakdown"
check "$breakdown" 0 0 2
grep -q "Case.Runs" "$scratch/log" || fail "the log does not name the test run once more"
echo "a breakdown runs once more; a second one, or a real failure, fails"
