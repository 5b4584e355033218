#!/usr/bin/env bash
# Builds the plug-in for Android x86-64 at API level 28 with the stand-in kit kept beside the
# checkout (../shared/android-api28), then checks the artifact as so_exports checks the Linux one.
# Nothing built here runs: this tells whether the library compiles against bionic's headers and
# LLVM 16's libc++ headers and links against what bionic gives apps at API 28. Extra configure
# options come in OVIPTV_CMAKE_FLAGS (CI passes -DOVIPTV_WERROR=ON).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$top/build-android"}
kit="$top/../shared/android-api28"
if [ ! -f "$kit/toolchain.cmake" ]; then
  echo "android: skipped, no kit at ../shared/android-api28 beside this checkout"
  exit 0
fi
kit=$(cd "$kit" && pwd)
for tool in clang-16 clang++-16 ld.lld-16 readelf; do
  command -v "$tool" >/dev/null || { echo "android: $tool not found (run scripts/deps.sh)" >&2; exit 1; }
done
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$kit/toolchain.cmake" \
  -DOVIPTV_BUILD_TESTS=OFF -DOVIPTV_BUILD_TOOLS=OFF ${OVIPTV_CMAKE_FLAGS:-} >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}"
so="$build/libvelmora-orvanta-iptv-m3u-source-client.so"
bash "$top/tests/check_allowlist.sh" "$kit" "$top/tests/imports_allowlist.txt"
bash "$top/tests/check_so.sh" --android "$so" "$top/tests/exports.txt" "$top/tests/imports_allowlist.txt"
