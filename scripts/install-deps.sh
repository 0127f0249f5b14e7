#!/usr/bin/env bash
# Installs every Debian package KZ-9 needs to build, test and benchmark.
# Idempotent: packages already present are skipped, and nothing is printed
# when everything is there.
set -euo pipefail

PACKAGES=(
  # toolchain and build
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev
  # test framework
  libgtest-dev libgmock-dev
  # compression, hashing and general facilities
  liblzma-dev libzstd-dev libssl-dev zlib1g-dev libbz2-dev libbrotli-dev
  nlohmann-json3-dev libcurl4-openssl-dev libicu-dev
  # independent tools the tests cross-check formats with
  xz-utils zstd bzip2 brotli gzip coreutils curl
  # OSM PBF baseline for the OSM codec benchmark
  osmium-tool
  # real peers started by the tests on loopback
  nginx-light
  # genotype tools the VCF tests and benchmark compare with
  bcftools
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
