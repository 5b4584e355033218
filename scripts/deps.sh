#!/usr/bin/env bash
# Installs, idempotently, everything the build, the tests and the tools need: Debian packages
# (only those missing) and yyjson's source (scripts/fetch-yyjson.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
pkgs=(cmake ninja-build g++ clang libclang-rt-14-dev llvm binutils libgtest-dev libgmock-dev
      libbenchmark-dev libcurl4-openssl-dev nginx-light openssl python3 valgrind gnuplot-nox
      ca-certificates xz-utils)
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
