#!/usr/bin/env bash
# Installs the distribution packages the build needs. As root it installs what is
# missing with apt-get; otherwise it lists what is missing and fails.
set -euo pipefail
packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev
          libbenchmark-dev libboost-dev libbz2-dev bzip2 zlib1g-dev libsqlite3-dev sqlite3
          libssl-dev openssl libsodium-dev libasio-dev nlohmann-json3-dev libcpp-httplib-dev libpq-dev postgresql
          chromium)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -eq 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || apt-get update
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: missing packages: ${missing[*]}" >&2
  echo "setup: run as root, or: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
