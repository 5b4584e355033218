#!/usr/bin/env bash
# Checks which names the built code defines.
#
#   check_names.sh --core NAMES LIB...   every C-linkage global of the static libraries LIB either
#                                        carries a unit prefix (oviptv_, ovplp_, velmora_) or is
#                                        listed in NAMES; everything else must be static or in a
#                                        namespace, and every C++ definition is in a unit's
#                                        namespace
#   check_names.sh --so SO TEST_ONLY     none of the functions in TEST_ONLY (reachable only from
#                                        tests and harnesses) is in the plug-in; exits 77 when the
#                                        plug-in carries no symbol table to look in
set -u
command -v nm >/dev/null || { echo "nm not found"; exit 1; }
names() { grep -v '^#' "$1" | awk '{print $1}' | sed '/^$/d' | sort -u; }
case "${1:-}" in
  --core)
    [ $# -ge 3 ] || exit 2
    list=$2; shift 2
    # Sanitizers define names of their own beside instrumented globals (__odr_asan.x, ...).
    stray=$(nm -g --defined-only "$@" | awk 'NF == 3 {print $3}' | grep -v '^_Z' |
            grep -v -E '^_*(odr_asan|asan|sancov|ubsan|tsan)' |
            grep -v -E '^(oviptv_|ovplp_|velmora_|OVIPTV_)' | sort -u | comm -23 - <(names "$list"))
    if [ -n "$stray" ]; then
      echo "globals with C linkage and no unit prefix, not on $list (make them static or put them in a namespace):"
      echo "$stray"; exit 1
    fi
    # C++ definitions (weak template and inline copies aside) live in a unit's namespace.
    loose=$(nm -g --defined-only "$@" | awk 'NF == 3 && $2 ~ /^[TDBR]$/ && $3 ~ /^_Z/ {print $3}' |
            grep -v -E '^_ZN(6oviptv|5ovplp|7velmora)' | sort -u)
    if [ -n "$loose" ]; then
      echo "C++ globals outside the units' namespaces (oviptv, ovplp, velmora):"
      printf '%s\n' "$loose" | { c++filt 2>/dev/null || cat; }; exit 1
    fi
    echo "ok: every unprefixed C-linkage global is on $list; every C++ global is in a unit's namespace" ;;
  --so)
    [ $# -eq 3 ] || exit 2
    syms=$(nm "$2" 2>/dev/null | awk '{print $NF}' | sort -u)
    if [ -z "$syms" ]; then echo "SKIPPED: $2 has no symbol table"; exit 77; fi
    found=$(comm -12 <(printf '%s\n' "$syms") <(names "$3"))
    if [ -n "$found" ]; then echo "test-only code shipped in $2:"; echo "$found"; exit 1; fi
    echo "ok: none of $(names "$3" | wc -l) test-only functions is in the plug-in" ;;
  *) echo "usage: $0 --core NAMES LIB... | --so SO TEST_ONLY" >&2; exit 2 ;;
esac
