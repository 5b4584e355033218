#!/usr/bin/env bash
# Holds the import allowlist to bionic: every name on it must be exported to apps at API level 28
# or lower by the Android kit's stub libc or libdl. Exit 77 (skipped) without the kit.
set -u
kit=$1 allow=$2
vers=("$kit/stub/libc.ver" "$kit/stub/libdl.ver")
for v in "${vers[@]}"; do
  [ -f "$v" ] || { echo "skipped: no Android kit at $kit"; exit 77; }
done
missing=$(comm -23 <(grep -v '^#' "$allow" | awk '{print $1}' | sed '/^$/d' | sort -u) \
                   <(sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\);.*/\1/p' "${vers[@]}" | sort -u))
if [ -n "$missing" ]; then
  echo "on $allow but not exported by bionic at API <= 28:"; echo "$missing"; exit 1
fi
echo "ok: $(grep -v '^#' "$allow" | awk 'NF' | wc -l) names on $allow, all in bionic at API <= 28"
