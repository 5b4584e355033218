#!/usr/bin/env bash
# Checks an installed tree the way a host developer meets it, outside the source tree:
#
#   check_package.sh --deb FILE.deb [--tool]   unpack the Debian package into a scratch root
#   check_package.sh --prefix DIR [--tool]     a tree made by `cmake --install --prefix DIR`
#
# It builds tests/package/outside_host.c twice against the installed files only, once with the
# pkg-config flags and once with find_package(oviptv), runs both against the installed plug-in,
# and compiles the installed example transport. With --tool it also runs the installed oviptv
# on the installed example playlist and checks that it loads its libcurl module.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mode=${1:?usage: check_package.sh --deb FILE | --prefix DIR [--tool]}
what=${2:?usage: check_package.sh --deb FILE | --prefix DIR [--tool]}
tool=0
[ "${3:-}" = "--tool" ] && tool=1

# Without the tools a host developer needs, the check cannot run: 77 makes ctest show it skipped,
# except where OVIPTV_REQUIRE_TOOLS is set (CI installs them).
missing() {
  [ -z "${OVIPTV_REQUIRE_TOOLS:-}" ] || { echo "check_package: $1 not installed"; exit 1; }
  echo "check_package: $1 not installed: skipped"; exit 77
}
for t in pkg-config cc cmake ninja; do
  command -v "$t" >/dev/null || missing "$t"
done
[ "$mode" != --deb ] || command -v dpkg-deb >/dev/null || missing dpkg-deb

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_package: $*" >&2; exit 1; }

case $mode in
  --deb)
    dpkg-deb -x "$what" "$work/root"
    echo "-- $(basename "$what"): Depends: $(dpkg-deb -f "$what" Depends)"
    prefix=$work/root/usr ;;
  --prefix) prefix=$(cd "$what" && pwd) ;;
  *) fail "unknown mode $mode" ;;
esac

pc=$(find "$prefix" -name oviptv.pc -path '*/pkgconfig/*' | head -n 1)
config=$(find "$prefix" -name oviptvConfig.cmake | head -n 1)
[ -n "$pc" ] || fail "no oviptv.pc under $prefix"
[ -n "$config" ] || fail "no oviptvConfig.cmake under $prefix"
examples=$prefix/share/doc/oviptv/examples
for f in curl_transport.c curl_transport.h playlist.m3u; do
  [ -f "$examples/$f" ] || fail "$examples/$f is not installed"
done

# pkg-config, with nothing but the installed .pc file on its path.
export PKG_CONFIG_PATH= PKG_CONFIG_LIBDIR=$(dirname "$pc")
cflags=$(pkg-config --cflags oviptv)
plugin=$(pkg-config --variable=plugindir oviptv)/$(pkg-config --variable=plugin oviptv)
[ -f "$plugin" ] || fail "pkg-config names $plugin, which is not there"
echo "-- pkg-config: cflags $cflags"
# shellcheck disable=SC2086
cc -std=c99 -Wall -Wextra -pedantic -Werror $cflags -DOVIPTV_PLUGIN="\"$plugin\"" \
  "$here/outside_host.c" -o "$work/host-pc" -ldl
"$work/host-pc" >"$work/pc.out" || { cat "$work/pc.out"; fail "the pkg-config host failed"; }
# shellcheck disable=SC2086
cc -std=c99 -Wall -Wextra -Werror $cflags \
  -c "$examples/curl_transport.c" -o "$work/curl_transport.o"

# find_package, with only the installed prefix to search.
cmake -S "$here" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/outside_host" >"$work/cmake.out" || { cat "$work/cmake.out"; fail "the find_package host failed"; }
cmp -s "$work/pc.out" "$work/cmake.out" || fail "the two hosts printed different answers"
grep -q '^list / -> 0 \[.*"id":"/News"' "$work/pc.out" || { cat "$work/pc.out"; fail "no /News folder"; }
grep -q '^list /News -> 0 \[.*"name":"One"' "$work/pc.out" || { cat "$work/pc.out"; fail "no channel One"; }
cat "$work/pc.out"

if [ "$tool" = 1 ]; then
  [ -x "$prefix/bin/oviptv" ] || fail "$prefix/bin/oviptv is not installed"
  "$prefix/bin/oviptv" tree --offline "$examples/playlist.m3u" >"$work/tree.out" ||
    fail "the installed oviptv failed on the example"
  diff -u "$here/../integration/expected/tree.txt" "$work/tree.out" || fail "tree differs"
  # Port 9 (discard) on loopback refuses: a network error (4) proves the libcurl module
  # loaded; 69 would mean it was not found.
  rc=0
  "$prefix/bin/oviptv" --url http://127.0.0.1:9/tv.m3u list 2>"$work/net.err" >/dev/null || rc=$?
  [ "$rc" = 4 ] || { cat "$work/net.err"; fail "oviptv over the network exited $rc, not 4"; }
  echo "-- installed oviptv: tree of the example as expected; libcurl module loaded"
fi
echo "-- package checks passed"
