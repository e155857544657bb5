#!/usr/bin/env bash
# Runs a small CTest project whose tests end the ways a sanitizer build's tests end, and
# checks that scripts/sanitizer-breakdowns picks out the tracer's breakdowns alone.
#   sanitizer_breakdowns_test.sh SOURCE_DIR SCRATCH_DIR
set -euo pipefail
source=$1 scratch=$2
classify=$source/scripts/sanitizer-breakdowns
fail() { echo "FAILED: $*" >&2; exit 1; }

rm -rf "$scratch"
mkdir -p "$scratch/cases"
tracer='Tracer caught signal 11: addr=0x0 pc=0x7f12 sp=0x7f34
==4242==LeakSanitizer has encountered a fatal error.
==4242==HINT: For debugging, try setting environment variable LSAN_OPTIONS=verbosity=1:log_threads=1
==4242==HINT: LeakSanitizer does not work under ptrace (strace, gdb, etc)'
passed='[ RUN      ] Case.Runs
[       OK ] Case.Runs (3 ms)
[  PASSED  ] 1 test.'
leak='==4242==ERROR: LeakSanitizer: detected memory leaks

Direct leak of 64 byte(s) in 1 object(s) allocated from:
    #0 0x4a1b in malloc'
# name: what the test prints before it fails
declare -A cases=(
  [breakdown]="$passed
$tracer"
  [breakdown_without_hints]="$passed
Tracer caught signal 7: addr=0x1 pc=0x2 sp=0x3
==77==LeakSanitizer has encountered a fatal error."
  [leak_then_breakdown]="$passed
$leak
$tracer"
  [failed_assertion_then_breakdown]="[  FAILED  ] Case.Runs (3 ms)
$tracer"
  [breakdown_not_at_the_end]="$tracer
and then something else"
  [plain_failure]="$passed
exit status 1"
)
{
  echo 'cmake_minimum_required(VERSION 3.16)'
  echo 'project(cases NONE)'
  echo 'enable_testing()'
  for name in "${!cases[@]}" passes; do
    status=1
    [ "$name" = passes ] && status=0
    printf "cat <<'END'\n%s\nEND\nexit %d\n" "${cases[$name]:-$passed}" "$status" >"$scratch/cases/$name.sh"
    echo "add_test(NAME $name COMMAND sh \"$scratch/cases/$name.sh\")"
  done
} >"$scratch/CMakeLists.txt"
cmake -S "$scratch" -B "$scratch/build" >/dev/null

check() {  # check REGEX EXPECTED_LINES EXPECTED_STATUS
  ctest --test-dir "$scratch/build" -R "$1" --output-junit "$scratch/junit.xml" >/dev/null 2>&1 || true
  local got status=0
  got=$("$classify" "$scratch/junit.xml") || status=$?
  got=$(printf '%s' "$got" | sort | paste -sd' ')
  [ "$got" = "$2" ] || fail "$1: printed '$got', not '$2'"
  [ "$status" = "$3" ] || fail "$1: exit status $status, not $3"
}

# Breakdowns alone, among passing tests: each named, and worth running again.
check '^(breakdown|breakdown_without_hints|passes)$' 'breakdown breakdown_without_hints' 0
# A breakdown beside a real failure: the run fails as it is.
check '^(breakdown|plain_failure)$' 'breakdown' 1
# A leak report, a failed assertion or more output after the tracer: real failures.
for name in leak_then_breakdown failed_assertion_then_breakdown breakdown_not_at_the_end plain_failure; do
  check "^$name\$" '' 1
done
# Nothing failed: nothing to run again.
check '^passes$' '' 1
# A file that is not there.
status=0
"$classify" "$scratch/missing.xml" 2>/dev/null || status=$?
[ "$status" = 2 ] || fail "a missing file gave exit status $status, not 2"
echo "the classifier picks out LeakSanitizer's breakdowns and nothing else"
