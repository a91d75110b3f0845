#!/usr/bin/env bash
# scripts/test on a scratch copy of itself with the real presets and a tiny project in place of
# ours (no compiler, so it takes seconds): the developer suite holds a failing test and a failing
# GoogleTest-like executable, the consumer fails to build, the thread-sanitizer suite passes and
# fuzz/run reports a failed target. Every stage runs after the first failure, the summary names
# the failed tests, cases, stage and target and counts them, and the exit status is non-zero; a
# run of the passing stage alone exits 0.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/scripts" "$scratch/tests/consumer" "$scratch/fuzz"
cp "$src/scripts/test" "$scratch/scripts/"
cp "$src/CMakePresets.json" "$scratch/"
printf '#!/bin/sh\necho "setup: all packages present"\n' >"$scratch/scripts/setup"
cat >"$scratch/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(scratch LANGUAGES NONE)
enable_testing()
add_test(NAME passes COMMAND true)
add_test(NAME fails_on_purpose COMMAND false)
# A whole GoogleTest executable as one ctest test, as the Windows build runs them: its failed
# cases, in GoogleTest's closing list, are named after it.
add_test(NAME whole_executable COMMAND sh -c "echo '[  FAILED  ] Cases.Second (3 ms)'; echo '[  FAILED  ] 2 tests, listed below:'; echo '[  FAILED  ] Cases.First'; echo '[  FAILED  ] Cases.Second, where GetParam() = 2'; exit 1")
add_test(NAME crosses_threads COMMAND true)
set_tests_properties(crosses_threads PROPERTIES LABELS tsan)
add_custom_target(tsan_tests)
CMAKE
cat >"$scratch/tests/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(consumer LANGUAGES NONE)
add_custom_target(consumer ALL COMMAND false)
CMAKE
# fuzz/run's report, in its words.
cat >"$scratch/fuzz/run" <<'SH'
#!/bin/sh
echo "fuzz ini: ok, 1200 inputs in 3 s"
echo "fuzz xz: FAILED (build/fuzz/out/xz.log; the input is in build/fuzz/artifacts/)"
echo "fuzz: 50% tests passed, 1 tests failed out of 2"
exit 1
SH
chmod +x "$scratch/scripts/test" "$scratch/scripts/setup" "$scratch/fuzz/run"

fail() {
  echo "FAILED: $1"
  echo "--- scripts/test's output:"
  cat "$scratch/out"
  exit 1
}
# The summary line of a stage, from the end of the output.
stage_line() { sed -n '/^== summary$/,$p' "$scratch/out" | grep -E "^  $1 " || true; }

status=0
"$scratch/scripts/test" dev consumer tsan fuzz >"$scratch/out" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "the exit status is 0 although tests failed"
[ "$(tail -n 1 "$scratch/out")" = "test: 4 passed, 4 failed" ] || fail "the closing line is not 'test: 4 passed, 4 failed'"
[ "$(grep -c '^== \(dev\|consumer\|tsan\|fuzz\)$' "$scratch/out")" -eq 4 ] || fail "not every stage ran"
stage_line dev | grep -qE 'FAILED +4 tests, +2 failed' || fail "the dev line does not say 2 of 4 failed"
stage_line consumer | grep -qE 'FAILED +1 tests, +1 failed' || fail "the consumer's failed build is not one failed test"
stage_line tsan | grep -qE 'passed +1 tests' || fail "the tsan line does not say 1 passed"
stage_line fuzz | grep -qE 'FAILED +2 tests, +1 failed' || fail "the fuzz line does not say 1 of 2 failed"
grep -qE '^  dev: fails_on_purpose \(Failed\)$' "$scratch/out" || fail "the failed test is not named"
grep -qxF '  dev: whole_executable: Cases.First' "$scratch/out" &&
  grep -qxF '  dev: whole_executable: Cases.Second' "$scratch/out" || fail "the executable's failed cases are not named"
grep -qE '^  fuzz: xz$' "$scratch/out" || fail "the failed fuzz target is not named"
grep -qE '^  consumer: the stage itself, exit status [1-9][0-9]* \(its log: build/test/consumer.log\)$' "$scratch/out" ||
  fail "the consumer's failed build is not named"
grep -q 'passes' <(sed -n '/^failed tests:$/,$p' "$scratch/out") && fail "a passing test is named as failed"
[ -s "$scratch/build/test/dev.log" ] || fail "the dev stage's log is not kept"

status=0
"$scratch/scripts/test" tsan >"$scratch/out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "a passing stage alone exits $status"
[ "$(tail -n 1 "$scratch/out")" = "test: 1 passed, 0 failed" ] || fail "the closing line is not 'test: 1 passed, 0 failed'"

status=0
"$scratch/scripts/test" nonsense >"$scratch/out" 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "an unknown stage does not give the usage (exit $status)"
echo "scripts/test: every stage ran, the failures are named and counted"
