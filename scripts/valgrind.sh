#!/usr/bin/env bash
# Memcheck over the test executables of a plain Debug build (no sanitizer): any memory error
# or any definite or indirect leak fails the run, and so does a failing test.
#
#   scripts/valgrind.sh [--all] [build-dir]     (build-dir defaults to build-valgrind)
#
# Without --all the few executables that take minutes under valgrind are left out (the model
# and property tests that run thousands of generated cases, the 16 MiB hostile lists), and so
# are the cases that move tens of MiB through one call (the 64 MiB limits, long hash inputs):
# ASan runs all of them.
# OVIPTV_VALGRIND_TESTS="a b ..." names the executables to run instead. JOBS executables run
# at once.
set -euo pipefail
cd "$(dirname "$0")/.."

all=0
if [ "${1:-}" = "--all" ]; then
  all=1
  shift
fi
build=${1:-build-valgrind}
slow="test_oviptv_index_model test_ovplp_model test_oviptv_util test_oviptv_index host_conformance_list host_conformance_fetch test_oviptv_hostile"
heavy="*SixtyFourMebibyte*:*BodySizeLimit*:*LongInputs*:*EveryLengthUpTo4096*:*OnlyAGoodResponseReplacesAValidator*:*Hostile*Sixteen*:*SixteenMebibyte*"
command -v valgrind >/dev/null || { echo "valgrind not installed" >&2; exit 2; }
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOVIPTV_SANITIZE= \
  -DOVIPTV_BUILD_TOOLS=OFF ${OVIPTV_CMAKE_FLAGS:-} >/dev/null
cmake --build "$build" -j "${JOBS:-4}"

if [ -n "${OVIPTV_VALGRIND_TESTS:-}" ]; then
  tests=$OVIPTV_VALGRIND_TESTS
else
  tests=$(cd "$build/tests" && ls test_* host_* 2>/dev/null | grep -v '\.' || true)
fi

memcheck_rc=99  # what valgrind returns on a finding, told apart from a failing test
run_one() {
  local t=$1 rc t0 verdict
  t0=$(date +%s)
  set +e
  (cd "$build/tests" && GTEST_FILTER="$filter" valgrind --error-exitcode=$memcheck_rc \
     --leak-check=full --errors-for-leak-kinds=definite,indirect \
     --show-leak-kinds=definite,indirect --track-origins=yes --num-callers=30 --quiet \
     "./$t") >"$build/valgrind-$t.log" 2>&1
  rc=$?
  set -e
  case $rc in
    0) verdict=ok ;;
    "$memcheck_rc") verdict="MEMCHECK ERRORS" ;;
    *) verdict="TEST FAILED (rc $rc)" ;;
  esac
  printf '%-34s %4ss  %s\n' "$t" "$(($(date +%s) - t0))" "$verdict"
}
export -f run_one
export build memcheck_rc
filter="*"
[ "$all" = 1 ] || filter="-$heavy"
export filter

run=()
for t in $tests; do
  if [ "$all" = 0 ] && [ -z "${OVIPTV_VALGRIND_TESTS:-}" ] && [[ " $slow " == *" $t "* ]]; then
    continue
  fi
  run+=("$t")
done
start=$(date +%s)
printf '%s\n' "${run[@]}" | xargs -P "${JOBS:-4}" -I{} bash -c 'run_one "$1"' _ {} |
  tee "$build/valgrind-summary.txt"
failed=$(grep -v '  ok$' "$build/valgrind-summary.txt" | awk '{print $1}' || true)
n=0
[ -z "$failed" ] || n=$(echo "$failed" | wc -l)
printf 'valgrind: %ss in all, %d failing\n' "$(( $(date +%s) - start ))" "$n"
if [ "$n" -gt 0 ]; then
  for t in $failed; do echo "log: $build/valgrind-$t.log"; done
  exit 1
fi
