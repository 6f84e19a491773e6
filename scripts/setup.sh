#!/usr/bin/env bash
# Usage: scripts/setup.sh [demo]
# Installs what a fresh Debian machine lacks for building and testing (with "demo":
# only what the demo and the examples need). Only Debian packages, through apt-get as
# root or with sudo; nothing is installed when everything is already there.
set -euo pipefail
if [ "${1:-}" = "demo" ]; then
  packages=(cmake make g++ libcjson-dev)
else
  packages=(cmake make g++ googletest libgtest-dev libgmock-dev libbenchmark-dev libcjson-dev
            dpkg-dev g++-mingw-w64-x86-64-posix wine64 wine python3 pkg-config iproute2)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
