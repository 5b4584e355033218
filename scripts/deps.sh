#!/usr/bin/env bash
# Installs, idempotently, what a purpose needs: Debian packages (only those missing) and yyjson's
# source (scripts/fetch-yyjson.sh).
#   deps.sh demo   the library and the reference host oviptv
#   deps.sh [test] everything: also the tests, CI's sanitizer, fuzzing, valgrind and Android stages,
#                  benchmarks and the real-player checks
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
purpose=${1:-test}
# xz-utils unpacks yyjson's source tarball; ca-certificates lets apt reach https mirrors.
demo=(cmake ninja-build g++ libcurl4-openssl-dev ca-certificates xz-utils)
# pkgconf and dpkg-dev: the package checks (pkg-config, and cpack's Debian dependency list).
test=(clang libclang-rt-14-dev llvm binutils libgtest-dev libgmock-dev libbenchmark-dev
      nginx-light openssl python3 valgrind gnuplot-nox clang-16 lld-16 libc++-16-dev mpv ffmpeg
      pkgconf dpkg-dev)
case "$purpose" in
  demo) pkgs=("${demo[@]}") ;;
  test) pkgs=("${demo[@]}" "${test[@]}") ;;
  *) echo "usage: $0 [demo|test]" >&2; exit 2 ;;
esac
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "deps: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
"$top/scripts/fetch-yyjson.sh"
