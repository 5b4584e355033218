#!/usr/bin/env bash
# Fetches yyjson's upstream source (yyjson.c, yyjson.h) into third_party/yyjson/ through apt's
# source-package machinery, using the Debian mirror of the system's own apt configuration but the
# next Debian release's source index (yyjson 0.10.0). Reads apt's sources in either layout: deb822
# `*.sources` files or classic one-line `sources.list` entries. Idempotent: does nothing when the
# files are already present.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dest=${1:-"$top/third_party/yyjson"}
if [ -f "$dest/yyjson.c" ] && [ -f "$dest/yyjson.h" ]; then
  exit 0
fi
# Where this system's apt keeps its sources (APT_CONFIG and apt.conf may move them).
eval "$(apt-config shell src_list Dir::Etc::sourcelist/f src_parts Dir::Etc::sourceparts/d)"
src_files=()
[ -f "${src_list:-}" ] && src_files+=("$src_list")
for f in "${src_parts:-/nonexistent}"/*.list "${src_parts:-/nonexistent}"/*.sources; do
  [ -f "$f" ] && src_files+=("$f")
done
[ ${#src_files[@]} -gt 0 ] || { echo "fetch-yyjson: no apt sources found (${src_list:-?}, ${src_parts:-?})" >&2; exit 1; }

# Every enabled binary entry as "URI<TAB>suite<TAB>signed-by", one per suite, in apt's order.
entries() {
  local f
  for f in "$@"; do
    case "$f" in
      *.sources)
        awk 'BEGIN{RS=""; FS="\n"}
             { types=""; uris=""; suites=""; key=""; on=1
               for (i = 1; i <= NF; i++) {
                 line = $i; if (line ~ /^[ \t]*#/ || line ~ /^[ \t]/) continue
                 split(line, kv, ":"); k = tolower(kv[1]); v = substr(line, length(kv[1]) + 2)
                 gsub(/^[ \t]+|[ \t]+$/, "", v)
                 if (k == "types") types = v; else if (k == "uris") uris = v
                 else if (k == "suites") suites = v; else if (k == "signed-by") key = v
                 else if (k == "enabled" && tolower(v) == "no") on = 0 }
               if (!on || (" " types " ") !~ / deb /) next
               split(uris, u, /[ \t]+/); n = split(suites, s, /[ \t]+/)
               for (j = 1; j <= n; j++) printf "%s\t%s\t%s\n", u[1], s[j], key }' "$f" ;;
      *)
        awk '/^[ \t]*deb[ \t]/ {
               sub(/[ \t]*#.*/, ""); opts = ""; line = $0
               if (match(line, /\[[^]]*\]/)) { opts = substr(line, RSTART + 1, RLENGTH - 2); sub(/\[[^]]*\]/, "", line) }
               n = split(line, w, /[ \t]+/); key = ""
               m = split(opts, o, /[ \t]+/)
               for (j = 1; j <= m; j++) if (o[j] ~ /^signed-by=/) key = substr(o[j], 11)
               if (n >= 3) printf "%s\t%s\t%s\n", w[2], w[3], key }' "$f" ;;
    esac
  done
}
# The main archive: a suite that is a bare release name (not -updates, -security or a path), from
# a .../debian mirror if there is one. A key given inline (not a file) is left to apt's defaults.
IFS=$'\t' read -r uri _ key < <(entries "${src_files[@]}" |
  awk -F'\t' '$1 !~ /^cdrom:/ && $2 ~ /^[a-z]+$/ { if ($3 !~ /^\//) $3 = ""; print (($1 ~ /\/debian\/?$/) ? 0 : 1) "\t" NR "\t" $1 "\t" $2 "\t" $3 }' OFS='\t' |
  sort -t$'\t' -k1,1n -k2,2n | cut -f3- | head -n 1) || true
[ -n "${uri:-}" ] || { echo "fetch-yyjson: no Debian release entry in ${src_files[*]}" >&2; exit 1; }

work=$(mktemp -d)
chmod 0755 "$work"  # apt downloads as its own sandbox user, who must reach the lists
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/parts" "$work/lists/partial" "$work/cache/archives/partial" "$work/dl"
{
  echo "Types: deb-src"
  echo "URIs: $uri"
  echo "Suites: trixie"
  echo "Components: main"
  [ -z "${key:-}" ] || echo "Signed-By: $key"
} >"$work/parts/yyjson.sources"
opts=(-o Dir::Etc::sourcelist=/dev/null -o "Dir::Etc::sourceparts=$work/parts"
      -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache")
apt-get "${opts[@]}" update >/dev/null
# Exits non-zero for two missing Debian files; the upstream tarball arrives checksum-checked.
(cd "$work/dl" && apt-get "${opts[@]}" source --download-only yyjson >/dev/null 2>&1) || true
tarball=$(ls "$work"/dl/yyjson_*.orig.tar.* 2>/dev/null | head -n 1)
[ -n "$tarball" ] || { echo "fetch-yyjson: upstream tarball did not arrive" >&2; exit 1; }
mkdir -p "$work/x"
tar -xf "$tarball" -C "$work/x"
c=$(find "$work/x" -path '*/src/yyjson.c' | head -n 1)
h=$(find "$work/x" -path '*/src/yyjson.h' | head -n 1)
[ -n "$c" ] && [ -n "$h" ] || { echo "fetch-yyjson: yyjson sources missing from $tarball" >&2; exit 1; }
mkdir -p "$dest"
cp "$c" "$h" "$dest/"
[ -f "$(dirname "$c")/../LICENSE" ] && cp "$(dirname "$c")/../LICENSE" "$dest/" || true
echo "fetch-yyjson: $(basename "$tarball") -> $dest"
