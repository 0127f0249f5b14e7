#!/usr/bin/env bash
# Installs every Debian package KZ-9 needs to build, test and benchmark,
# then the npm packages of the root package.json exactly as
# package-lock.json pins them (npm ci, no package's install script runs).
# Idempotent: packages already present are skipped, and nothing is printed
# when everything is there.
#
#   scripts/install-deps.sh            everything: build, tests, benchmarks
#   scripts/install-deps.sh --runtime  only what the installed programs need
#                                      to build and run (the toolchain, the
#                                      libraries they link, and the npm
#                                      packages the build takes: DuckDB and
#                                      zstd's decoder sources); configure
#                                      with -DKZ9_BUILD_TESTS=OFF then
set -euo pipefail

runtime=false
case "${1:-}" in
  "") ;;
  --runtime) runtime=true ;;
  *)
    echo "usage: scripts/install-deps.sh [--runtime]" >&2
    exit 2
    ;;
esac

# What the installed programs need to build and run.
RUNTIME_PACKAGES=(
  # toolchain and build
  build-essential cmake ninja-build pkg-config
  # compression, hashing and general facilities
  liblzma-dev libzstd-dev libssl-dev nettle-dev zlib1g-dev libbz2-dev libbrotli-dev
  nlohmann-json3-dev libcurl4-openssl-dev libicu-dev
  # the HTTP server facility (Boost.Beast, header-only)
  libboost-dev
  # media container: PNG and GIF coding, video decoding
  libpng-dev libgif-dev libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  # DICOM: the exact image coders
  libopenjp2-7-dev libcharls-dev
  # Arrow IPC/Feather writer: flatbuffers runtime and schema compiler
  libflatbuffers-dev flatbuffers-compiler
  # database archiver: the three client libraries
  libpq-dev libmariadb-dev libsqlite3-dev
  # page builder: PDF text, DOCX (ZIP + XML) readers
  libpoppler-cpp-dev libzip-dev libxml2-dev
  # the searchable page's block decoder, built to wasm32-wasi with clang-14
  clang wasi-libc libc++-14-dev-wasm32 libc++abi-14-dev-wasm32 libclang-rt-14-dev-wasm32 lld-14
)

PACKAGES=(
  # toolchain and build
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev
  # test framework
  libgtest-dev libgmock-dev
  # compression, hashing and general facilities
  liblzma-dev libzstd-dev libssl-dev nettle-dev zlib1g-dev libbz2-dev libbrotli-dev
  nlohmann-json3-dev libcurl4-openssl-dev libicu-dev
  # the HTTP server facility (Boost.Beast, header-only)
  libboost-dev
  # independent tools the tests cross-check formats with
  xz-utils zstd bzip2 brotli gzip coreutils curl
  # the test time-stamping authority and its certificates
  openssl
  # system-call tracing (the durable-publication order test)
  strace
  # a program's peak memory under a test (GNU time)
  time
  # stand-in server programs for the test fixtures
  python3
  # OSM PBF baseline for the OSM codec benchmark
  osmium-tool
  # real peers started by the tests on loopback
  nginx-light
  # HTTP load generator of the server benchmark
  wrk
  # genotype tools the VCF tests and benchmark compare with
  bcftools
  # media container: PNG and GIF coding, video decoding, and the tools the
  # media tests and benchmark cross-check with
  libpng-dev pngcheck libgif-dev libavformat-dev libavcodec-dev libswscale-dev
  libavutil-dev ffmpeg
  # browser and its driver for the JavaScript tests
  chromium chromium-driver
  # DICOM: image coders the codec links, and the tools its tests and
  # benchmark generate fixtures and cross-check payloads with
  libopenjp2-7-dev libcharls-dev libopenjp2-tools dcmtk
  # Arrow IPC/Feather writer: flatbuffers runtime and schema compiler;
  # sqlite3 is the SQL subset's independent oracle
  libflatbuffers-dev flatbuffers-compiler sqlite3
  # bundle: its tests parse the manifest with jq; its benchmark compares with
  # indexed tar.xz and zip
  jq pixz zip
  # database archiver: the three client libraries, and the servers and
  # clients its tests start on loopback and check results with
  libpq-dev libmariadb-dev libsqlite3-dev postgresql mariadb-server mariadb-client
  # page builder: PDF text, DOCX (ZIP + XML) readers, and the tools its tests
  # make document fixtures with
  libpoppler-cpp-dev libzip-dev libxml2-dev img2pdf qpdf python3-reportlab python3-docx
  # the searchable page's block decoder, built to wasm32-wasi with clang-14
  # (its zstd sources come from the pinned npm package zstd-napi)
  wasi-libc libc++-14-dev-wasm32 libc++abi-14-dev-wasm32 libclang-rt-14-dev-wasm32 lld-14
  # S3 clients that the S3 gateway tests drive on loopback (Debian's python3
  # with its botocore also checks the request signer byte for byte)
  awscli s3cmd python3-boto3 python3-botocore
  # XML answers of S3 endpoints (the bucket agent's client)
  libxml2-dev
)
$runtime && PACKAGES=("${RUNTIME_PACKAGES[@]}")
# The machines ship Node.js with its own npm; Debian's npm only where none is.
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -ne 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The npm packages: with --runtime only the dependencies the build takes,
# else the JavaScript test packages too. npm and the tests need Node.js 20
# or newer.
cd "$(dirname "$0")/.."
if ! node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null); then
  echo "install-deps: Node.js is not installed; the build and the JavaScript tests need Node.js 20 or newer" >&2
  exit 1
fi
if [ "$node_major" -lt 20 ]; then
  echo "install-deps: Node.js $(node --version) is too old; the build and the JavaScript tests need Node.js 20 or newer" >&2
  exit 1
fi
# npm ci again only when the lockfile changed since the last install, or
# when the test packages are wanted and the last install left them out.
stamp=node_modules/.kz9-lock.sha256
lock=$(sha256sum package-lock.json | cut -d' ' -f1)
have=$(cat "$stamp" 2>/dev/null || true)
if $runtime; then
  if [ "$have" != "$lock" ] && [ "$have" != "$lock runtime" ]; then
    npm ci --omit=dev --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null
    mkdir -p node_modules
    echo "$lock runtime" >"$stamp"
  fi
elif [ "$have" != "$lock" ]; then
  npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null
  mkdir -p node_modules
  echo "$lock" >"$stamp"
fi

# DuckDB (shared library with Parquet built in, and its one-file C header)
# comes from the root package.json's packages; put both where the compiler
# and the dynamic linker find them.
duck_lib=node_modules/@duckdb/node-bindings-linux-x64/libduckdb.so
duck_h=node_modules/duckdb/src/duckdb/src/include/duckdb.h
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
if ! cmp -s "$duck_lib" /usr/local/lib/libduckdb.so || ! cmp -s "$duck_h" /usr/local/include/duckdb.h; then
  $SUDO install -m 0644 "$duck_lib" /usr/local/lib/libduckdb.so
  $SUDO install -m 0644 "$duck_h" /usr/local/include/duckdb.h
  $SUDO ldconfig
fi
