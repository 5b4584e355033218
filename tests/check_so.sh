#!/usr/bin/env bash
# Checks a built plug-in: exactly the expected exports, each at @@OVIPTV_1.0; only the C library
# and the loader library in DT_NEEDED; every imported symbol on the allowlist of functions that
# Android's libc offers at API level 28.
#
#   check_so.sh --android SO EXPORTS ALLOWLIST            artifact linked against bionic
#   check_so.sh --linux SO EXPORTS ALLOWLIST GLIBC_LIST   artifact linked against glibc, which may
#                                                         also import GLIBC_LIST's spellings
set -u
usage() { echo "usage: $0 --android SO EXPORTS ALLOWLIST | --linux SO EXPORTS ALLOWLIST GLIBC_LIST" >&2; exit 2; }
target=${1:-}
case "$target" in
  --android) [ $# -eq 4 ] || usage ;;
  --linux) [ $# -eq 5 ] || usage ;;
  *) usage ;;
esac
so=$2 expected=$3 allow=$4 glibc=${5:-}
fail=0
command -v readelf >/dev/null || { echo "readelf not found"; exit 1; }
[ -f "$so" ] || { echo "no such file: $so"; exit 1; }
names() { grep -v '^#' "$1" | awk '{print $1}' | sed '/^$/d' | sort -u; }

defined=$(readelf --dyn-syms --wide "$so" | awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") && $4 != "SECTION" && $8 != "" {print $8}')
exported=$(printf '%s\n' "$defined" | grep -v '^OVIPTV_1\.0$' | sed 's/@.*//' | sort -u)
want=$(names "$expected")
if [ "$exported" != "$want" ]; then
  echo "exports differ from $expected:"; diff <(printf '%s\n' "$want") <(printf '%s\n' "$exported"); fail=1
fi
bad_ver=$(printf '%s\n' "$defined" | grep -v '^OVIPTV_1\.0$' | grep -v '@@OVIPTV_1\.0$')
if [ -n "$bad_ver" ]; then echo "exports without @@OVIPTV_1.0:"; echo "$bad_ver"; fail=1; fi

needed=$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for lib in $needed; do
  case "$target:$lib" in
    --android:libc.so|--android:libdl.so) ;;
    # glibc before 2.34 keeps the mutexes in libpthread, its part of the C library.
    --linux:libc.so.*|--linux:libdl.so.*|--linux:libpthread.so.*) ;;
    *) echo "unexpected DT_NEEDED: $lib"; fail=1 ;;
  esac
done

# Full RELRO: bound at load, the relocated table read-only afterwards.
readelf -d "$so" | grep -q -E '\(FLAGS\).*BIND_NOW' && readelf -lW "$so" | grep -q GNU_RELRO ||
  { echo "not linked with full RELRO (-z relro -z now)"; fail=1; }

allowed=$(names "$allow")
if [ "$target" = --linux ]; then
  # Each glibc spelling must stand for a name that is itself allowed.
  orphans=$(grep -v '^#' "$glibc" | awk 'NF == 2 {print $2}' | sort -u | comm -23 - <(printf '%s\n' "$allowed"))
  if [ -n "$orphans" ] || grep -v '^#' "$glibc" | awk 'NF && NF != 2 {bad=1} END {exit !bad}'; then
    echo "$glibc: every line must be 'glibc-name bionic-name' with the bionic name on $allow"
    [ -n "$orphans" ] && echo "$orphans"
    fail=1
  fi
  allowed=$(printf '%s\n%s\n' "$allowed" "$(names "$glibc")" | sort -u)
fi
imports=$(readelf --dyn-syms --wide "$so" | awk '$7 == "UND" && $8 != "" {print $8}' | sed 's/@.*//' | sort -u)
extra=$(comm -23 <(printf '%s\n' "$imports") <(printf '%s\n' "$allowed"))
# Weak hooks glibc's start files leave undefined without needing them.
extra=$(printf '%s\n' "$extra" | grep -v -E '^(__gmon_start__|_ITM_deregisterTMCloneTable|_ITM_registerTMCloneTable|__cxa_finalize)$' | sed '/^$/d')
if [ -n "$extra" ]; then echo "imports outside the allowlist:"; echo "$extra"; fail=1; fi

[ $fail -eq 0 ] && echo "ok (${target#--}): $(printf '%s\n' "$exported" | wc -l) exports at OVIPTV_1.0; DT_NEEDED: $(echo $needed); $(printf '%s\n' "$imports" | sed '/^$/d' | wc -l) imports on the allowlist"
exit $fail
