#!/usr/bin/env bash
# Installs the distribution packages the build needs. As root it installs what is
# missing with apt-get; otherwise it lists what is missing and fails.
set -euo pipefail
packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev
          libbenchmark-dev libboost-dev libbz2-dev bzip2 zlib1g-dev libisal-dev libsqlite3-dev sqlite3
          libssl-dev openssl libsodium-dev libasio-dev nlohmann-json3-dev libcpp-httplib-dev libpq-dev postgresql
          chromium prometheus nodejs)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Some nodejs builds carry npm themselves; the distribution's npm only where none is.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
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
fi
# The OTLP export's test decodes with the protobuf definitions of OpenTelemetry's own
# JavaScript packages (pinned), kept under build/ beside the build trees.
here=$(cd "$(dirname "$0")/.." && pwd)
otlp_decoder="$here/build/npm-otlp"
if [ ! -f "$otlp_decoder/node_modules/@opentelemetry/otlp-transformer/build/src/generated/root.js" ]; then
  echo "setup: installing the OTLP decoder's npm packages into $otlp_decoder"
  mkdir -p "$otlp_decoder"
  npm install --prefix "$otlp_decoder" --no-audit --no-fund --ignore-scripts --silent \
    @opentelemetry/otlp-transformer@0.203.0 protobufjs@7.5.3 long@5.3.2
fi
