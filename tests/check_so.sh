#!/usr/bin/env bash
# Checks the built plug-in: exactly the expected exports, each at @@OVIPTV_1.0; only the C
# library and the loader library in DT_NEEDED; every imported symbol on the allowlist of C
# library functions that Android's libc offers at API level 28.
set -u
so=$1 expected=$2 allow=$3
fail=0
command -v readelf >/dev/null || { echo "readelf not found"; exit 1; }

defined=$(readelf --dyn-syms --wide "$so" | awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") && $4 != "SECTION" && $8 != "" {print $8}')
exported=$(printf '%s\n' "$defined" | grep -v '^OVIPTV_1\.0$' | sed 's/@.*//' | sort -u)
want=$(grep -v '^#' "$expected" | sed '/^$/d' | sort -u)
if [ "$exported" != "$want" ]; then
  echo "exports differ from $expected:"; diff <(printf '%s\n' "$want") <(printf '%s\n' "$exported"); fail=1
fi
bad_ver=$(printf '%s\n' "$defined" | grep -v '^OVIPTV_1\.0$' | grep -v '@@OVIPTV_1\.0$')
if [ -n "$bad_ver" ]; then echo "exports without @@OVIPTV_1.0:"; echo "$bad_ver"; fail=1; fi

needed=$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for lib in $needed; do
  case "$lib" in
    libc.so*|libdl.so*|libpthread.so*|libm.so*|ld-linux*) ;;
    *) echo "unexpected DT_NEEDED: $lib"; fail=1 ;;
  esac
done

imports=$(readelf --dyn-syms --wide "$so" | awk '$7 == "UND" && $8 != "" {print $8}' | sed 's/@.*//' | sort -u)
allowed=$(grep -v '^#' "$allow" | awk '{print $1}' | sed '/^$/d' | sort -u)
extra=$(comm -23 <(printf '%s\n' "$imports") <(printf '%s\n' "$allowed"))
# Weak hooks the toolchain may leave undefined without needing them.
extra=$(printf '%s\n' "$extra" | grep -v -E '^(__gmon_start__|_ITM_deregisterTMCloneTable|_ITM_registerTMCloneTable|__cxa_finalize)$' | sed '/^$/d')
if [ -n "$extra" ]; then echo "imports outside $allow:"; echo "$extra"; fail=1; fi

[ $fail -eq 0 ] && echo "ok: $(printf '%s\n' "$exported" | wc -l) exports at OVIPTV_1.0; DT_NEEDED: $(echo $needed)"
exit $fail
