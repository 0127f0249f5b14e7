// Table attestation: checks an appendable table in three layers and derives
// a root hash that binds the recorded segment hashes to the head of the
// event chain.
//
//   contents  every segment file hashed again against the manifest's
//             sha256, and its size against the record's bytes
//   history   the event hash chain recomputed from "genesis", and the
//             segment list compared record by record with the one the
//             events made when replayed (AppendableTable::history_faults)
//   bytes     (deep only) every segment decoded in full; its embedded
//             SHA-256 trailer proves decode == original, and the lines of
//             the decoded text are the record's rows. A segment without a
//             trailer fails: nothing would have been proven.
//
// Every difference of a record names the record and the field.
//
// A manifest `file` that is not a segment name (seg_<digits>.kz9) fails the
// contents and bytes layers and is never opened.
//
// Root hash: SHA-256 of {"chain_head": <last chain or "genesis">,
// "segments": [<recorded sha256>, ...]} written with sorted keys, ", " and
// ": ", non-ASCII as \uXXXX.
//
// The HTML report (render) and the RFC 3161 time-stamp request live here
// too; kz9_attest is their command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.h"

namespace kz9_attest {

struct AttestationCheck {
  std::string layer;          // "contents", "history" or "bytes"
  std::optional<bool> status; // passed / failed; none: not checked
  std::string detail;         // what was checked, and what failed
};

struct AttestationReport {
  std::string dir;        // the table directory, absolute and normalised
  std::string at;         // UTC time the record was assembled
  int64_t segments = 0;   // segment records in the manifest
  int64_t rows = 0;       // sum of their `rows`
  int64_t events = 0;     // event records
  std::vector<AttestationCheck> checks;  // contents, history, bytes
  std::string root_hash;  // 64 lower-case hex digits
  bool verdict = false;   // every layer that was checked passed
};

// The text the root hash is taken of, for the recorded segment hashes and
// chain head.
std::string root_hash_text(const std::string& chain_head, const std::vector<std::string>& segment_hashes);

// Attests the table in `table_dir`, which must be an existing directory
// holding the table's manifest: any other directory is no table, and
// raises FileNotFoundError naming it (nothing could be attested). Deep mode decodes every segment through the container decoder, whose
// progress lines go to standard output. Raises for a table that cannot be
// read as one (see the layers above for what is reported instead).
AttestationReport attest(const std::string& table_dir, bool deep = false);

// The self-contained HTML page of a report; every inserted text is
// HTML-escaped, undecodable bytes shown as \xNN.
std::string render_page(const AttestationReport& report);
// Writes render_page(report) to `path`, replacing the file whole.
void render(const AttestationReport& report, const std::string& path);

// ---- RFC 3161 ----

// The 59-byte DER TimeStampReq for a SHA-256 digest: version 1, the
// message imprint, certReq TRUE; no policy, nonce or extensions. Raises
// ValueError for a digest of any other length.
base::Bytes _build_tsq(base::BytesView digest32);

// The four structural checks of a reply: longer than 200 bytes, starts
// with a SEQUENCE tag, holds the digest, and PKIStatus granted (02 01 00)
// within its first 12 bytes.
bool tsr_sane(base::BytesView reply, base::BytesView digest32);

struct TsaSettings {
  std::string url;      // the time-stamping endpoint (https)
  std::string ca_file;  // PEM file of CAs for its certificate; "" = the system store
  std::chrono::milliseconds timeout{kTsaTimeout};

  static constexpr std::chrono::milliseconds kTsaTimeout{std::chrono::seconds(30)};
};

// The public endpoint used unless KZ9_TSA_URL names another.
inline constexpr const char* kDefaultTsaUrl = "https://freetsa.org/tsr";

// Settings from the environment: KZ9_TSA_URL (default kDefaultTsaUrl) and
// KZ9_TSA_CA_FILE (default the system store).
TsaSettings tsa_settings_from_env();

// POSTs the request for `root_hash_hex` to the TSA (TLS always verified),
// writes the reply body unchanged to `out_path` and returns (sanity checks
// hold, reply size). Raises for a bad hex text, no connection, a TLS
// failure, an HTTP error status or a time-out; then no file is written.
std::pair<bool, uint64_t> rfc3161_timestamp(const std::string& root_hash_hex, const std::string& out_path,
                                            const TsaSettings& tsa);

// The command line: kz9_attest table_dir [--deep] [--report FILE]
// [--timestamp]. Returns the exit status.
int run_program(const std::vector<std::string>& argv);

}  // namespace kz9_attest
