#!/usr/bin/env bash
# Fuzzes the dicom decoder and encode round trips for a bounded time, each
# from a copy of its saved corpus (scripts/fuzz.sh).
#   FUZZ_SECONDS (default 20), FUZZ_BUILD (default build-fuzz-dicom)
cd "$(dirname "$0")/../../.."
FUZZ_SECONDS=${FUZZ_SECONDS:-20} FUZZ_BUILD=${FUZZ_BUILD:-build-fuzz-dicom} FUZZ_TIMEOUT=20 \
  exec scripts/fuzz.sh dicom_decode_fuzz:codecs/dicom/fuzz/corpus/decode \
  dicom_roundtrip_fuzz:codecs/dicom/fuzz/corpus/roundtrip
