#!/usr/bin/env bash
# Fetches yyjson's upstream source (yyjson.c, yyjson.h) into third_party/yyjson/ through apt's
# source-package machinery, using the mirror of the system's own apt configuration but the next
# Debian release's source index. Idempotent: does nothing when the files are already present.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dest=${1:-"$top/third_party/yyjson"}
if [ -f "$dest/yyjson.c" ] && [ -f "$dest/yyjson.h" ]; then
  exit 0
fi
src_conf=/etc/apt/sources.list.d/debian.sources
[ -f "$src_conf" ] || { echo "fetch-yyjson: $src_conf not found" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/parts" "$work/lists/partial" "$work/cache/archives/partial" "$work/dl"
# First stanza of the system's sources, turned into a deb-src entry for the next release.
awk 'BEGIN{RS=""; ORS="\n\n"} NR==1{print; exit}' "$src_conf" |
  sed -e 's/^Types:.*/Types: deb-src/' -e 's/^Suites:.*/Suites: trixie/' >"$work/parts/yyjson.sources"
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
