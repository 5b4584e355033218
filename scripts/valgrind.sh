#!/usr/bin/env bash
# Memcheck over the test executables of a plain Debug build (no sanitizer): any memory error
# or any definite or indirect leak fails the run, and so does a failing test.
#
#   scripts/valgrind.sh [--all] [build-dir]     (build-dir defaults to build-valgrind)
#
# Without --all the few executables that take minutes under valgrind are left out (the model
# and property tests that run thousands of generated cases); OVIPTV_VALGRIND_TESTS="a b ..."
# names the executables to run instead.
set -euo pipefail
cd "$(dirname "$0")/.."

all=0
if [ "${1:-}" = "--all" ]; then
  all=1
  shift
fi
build=${1:-build-valgrind}
slow="test_oviptv_index_model test_ovplp_model test_oviptv_util test_oviptv_index host_conformance_list host_conformance_fetch"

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
failed=()
start=$(date +%s)
for t in $tests; do
  if [ "$all" = 0 ] && [ -z "${OVIPTV_VALGRIND_TESTS:-}" ] && [[ " $slow " == *" $t "* ]]; then
    continue
  fi
  log="$build/valgrind-$t.log"
  t0=$(date +%s)
  set +e
  (cd "$build/tests" && valgrind --error-exitcode=$memcheck_rc --leak-check=full \
     --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
     --track-origins=yes --num-callers=30 --quiet "./$t") >"$log" 2>&1
  rc=$?
  set -e
  t1=$(date +%s)
  case $rc in
    0) verdict=ok ;;
    "$memcheck_rc") verdict="MEMCHECK ERRORS"; failed+=("$t") ;;
    *) verdict="TEST FAILED (rc $rc)"; failed+=("$t") ;;
  esac
  printf '%-34s %4ss  %s\n' "$t" "$((t1 - t0))" "$verdict"
done
printf 'valgrind: %ss in all, %d failing\n' "$(( $(date +%s) - start ))" "${#failed[@]}"
if [ "${#failed[@]}" -gt 0 ]; then
  for t in "${failed[@]}"; do echo "log: $build/valgrind-$t.log"; done
  exit 1
fi
