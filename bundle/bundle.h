// Bundle container: many files in one container file, each entry the
// complete inner container that the verified compress pipeline wrote for
// one input, listed in a JSON manifest.
//
//   0    4  MAGIC (4B 5A 39 04; 02 before stream sets carried checksums)
//   4    1  BUNDLE_ID (0x0C)
//   5       packed stream set (container/pack.h) of N + 1 streams:
//             "e0" .. "e<N-1>"  backend B_STORED, body = inner container
//                               (with its own integrity trailer)
//             "manifest"        backend B_XZ (preset 9), body = xz of the
//                               manifest text; always last
//
// No trailer of its own: the last bytes are the manifest's xz footer
// ("YZ"). The manifest text is one line of ASCII JSON, ", " and ": "
// separators, one record per entry in entry order:
//
//   [{"name": "logs/auth.log", "size": 1234, "sha256": "<64 hex>",
//     "codec": "ssh", "kz9_bytes": 456}]
//
// A name byte that is not UTF-8 travels as \udcXX; wherever a name is
// shown it appears as \xNN. See docs/bundle.md for byte examples.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "container/proof_gate.h"
#include "core/bytes.h"
#include "core/files.h"
#include "core/json.h"

namespace kz9_bundle {

using base::Bytes;
using base::BytesView;
using base::Json;

// The codec byte of a bundle.
inline constexpr int BUNDLE_ID = 12;

// ---- creation ---------------------------------------------------------------

// Compresses every input (codec chosen by auto_select under "query",
// "log" with "," when that fails) into an inner container and writes the
// bundle to `out_path` through a temporary file beside it, renamed into
// place when complete: any failure leaves an existing `out_path` as it was
// and no temporary file. Prints "  + " per entry and the "bundle: "
// summary unless `quiet`: standard output that lost a line raises
// base::StdoutLost before the bundle is published, or after it, saying
// "the bundle '<out_path>' was written" first. Returns the manifest
// records.
// Errors: ValueError "input and output are the same file: '<input>'"
// when `out_path` is one of the inputs (base::refuse_same_file) and the
// errors of base::check_output_folder, before anything is read or
// written; FileNotFoundError(src) for an input that is no
// regular file; ValueError when two inputs give the same entry name with
// different contents; base::InputChanged "'<input>' changed while it was
// read" for an input changed from its first read to the end of its
// compress (core/input_watch.h); compress's own errors; the proof gate's
// base::ProofRefused passes.
Json create(const std::string& out_path, const std::vector<std::string>& inputs, bool quiet = false);

// The same with the codec objects built by `factory` (tests).
Json create_with(const kz9::CodecFactory& factory, const std::string& out_path,
                 const std::vector<std::string>& inputs, bool quiet = false);

// The entry name of an input: its path relative to the current directory
// ("/" separators), or its base name when that climbs out of it.
std::string entry_name(const std::string& src);

// ---- reading ----------------------------------------------------------------

// Where one stream of the packed set lies in the bundle file.
struct StreamRef {
  int backend = 0;              // backend id byte
  uint64_t offset = 0;          // first body byte, from the start of the file
  uint64_t length = 0;          // body length
  std::optional<uint32_t> crc;  // the body's CRC-32 (a bundle of the checked form)
};

// An open bundle: its manifest and the position of every stream. Only the
// stream headers and the manifest body are read; entry bodies are read
// when asked for.
class Bundle {
 public:
  // The framing is checked first, as every command checks it
  // (container/framing.h): a file cut short raises base::CutShort ("it
  // ends inside its stream directory", ...), a damaged head or directory
  // or bytes after the last stream base::FramingDamage ("unknown codec id
  // N", "trailing bytes after the container", ...), a file that is no
  // archive at all base::NotKZ9File.
  // Errors besides: the OS error of opening `path` (a folder: "<quoted
  // path> is a folder, not an archive"); KZ9Error "<quoted path> is not a
  // KZ-9 bundle" (of the no-container kind: another kind of file, not a
  // damaged bundle); KeyError "manifest"; the manifest's backend and JSON
  // errors; KZ9Error for a manifest that is not a list of objects.
  explicit Bundle(const std::string& path);
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  const Json& manifest() const { return manifest_; }
  // The decoded bytes of the stream "e<i>"; KeyError "e<i>" when absent.
  Bytes entry(size_t i) const;

 private:
  Bytes read_at(uint64_t offset, uint64_t length) const;
  // The body of a stream, checked against its CRC-32 when it has one.
  Bytes read_body(const std::string& name, const StreamRef& ref) const;

  std::string path_;
  base::UniqueFd fd_;  // closed also when the constructor refuses the file
  uint64_t size_ = 0;
  std::vector<std::pair<std::string, StreamRef>> streams_;  // in order; a repeated name keeps its last body
  Json manifest_;
};

// Opens the bundle at `path` (see Bundle): its manifest and where each
// stream lies.
Bundle _open(const std::string& path);

// The manifest records of the bundle at `path`, exactly as decoded.
// KZ9Error "unsafe entry path <quoted name>" for a record whose name no
// extraction would write (it leaves the folder, is empty or ".", holds NUL),
// as extract words it; KeyError "name" for a record without one.
Json list_entries(const std::string& path);

// Writes the chosen records (all when `entry` is absent, else every record
// named `entry`) under `outdir` (created with its parents) and returns the
// destination paths in manifest order. Each entry is proven twice: its
// inner trailer must equal the record's sha256 before anything is written,
// the decode must match that trailer, and the written file is read back and
// hashed. Prints the container's decode and integrity lines per entry, and
// "  = " lines unless `quiet`, all of them once every entry is in place: a
// failed extraction prints none.
// Refused before anything is made or decoded: ValueError "input and
// output are the same file: '<path>'" when a chosen entry's destination
// is the bundle itself (base::refuse_same_file); PermissionError "cannot
// extract into '<outdir>': the folder is not writable".
// Errors (the call stops and takes back every file it made where none
// stood and every folder it created, so a failed extraction leaves nothing
// it made; a file it replaced keeps its new, verified content):
// KZ9Error "unsafe entry path <quoted name>" for a name that leaves
// `outdir`, holds NUL, meets a link or non-directory below `outdir`, or
// whose destination exists and is not a regular file; KZ9Error "entry
// <quoted name> failed manifest sha256" (also "... failed manifest
// kz9_bytes" or "... failed manifest size" when the record's sizes are not
// the entry's), "entry <quoted name> is damaged:
// ..." (its stored bytes) or "... is missing from the bundle"; KZ9Error
// for a nested bundle or a name already written with other content; the
// container's decode errors; KeyError "no entry named <quoted entry>".
std::vector<std::string> extract(const std::string& path, const std::string& outdir = ".",
                                 const std::optional<std::string>& entry = std::nullopt, bool quiet = false);

// The destination of an entry by text alone: `outdir` joined with `name`,
// made absolute and normal. None when the result does not lie strictly
// below `outdir` or the name holds NUL.
std::optional<std::string> destination(const std::string& outdir, const std::string& name);

// ---- verification and subsets ----------------------------------------------

// Extracts every entry into a private temporary directory (removed
// afterwards): (true, "<N> entries byte-exact") or (false, the message of
// the failure). The container's lines name each entry as "check of
// <name>"; neither they nor the message name the temporary directory.
// Only a failure to create the directory is raised.
std::pair<bool, std::string> verify(const std::string& path);

// verify's outcome with what a failure says of the file: `damaged` when
// the bundle's own bytes are at fault (its stream directory, its manifest,
// an entry, an entry name that leaves the folder), not when the file is
// missing, unreadable or no bundle at all, nor when the check could not
// write its private copies.
struct Verification {
  bool ok = false;
  std::string details;
  bool damaged = false;
  // A failure as a line names the file: for damage, the words every command
  // gives it ("'<path>' is damaged: <details>", "'<path>' is cut short:
  // <details>"); otherwise the details, which name it already.
  std::string verdict;
};
Verification verification(const std::string& path);

// A selection item: a manifest position (negative counts from the end) or
// an entry name.
using Selector = std::variant<int64_t, std::string>;

// Extracts the chosen entries and creates a new bundle of them at
// `out_path` (which may be `in_path`); returns the chosen names.
// IndexError for a position out of range (before anything is made).
std::vector<std::string> subset(const std::string& in_path, const std::string& out_path,
                                const std::vector<Selector>& sel, bool quiet = false);

// ---- wiring -----------------------------------------------------------------

// Installs extract as the container's bundle extractor, so decompress of a
// bundle writes its entries into the output directory.
void install_extractor();

// A name as lines show it (list, extract, verify, create): the quoted form
// of names (base::quoted_name) without its quotes, undecodable bytes and
// control characters as \xNN, so that a name never breaks its line.
std::string shown(const std::string& name);
// The quoted form of a name for messages, undecodable bytes as \xNN.
std::string quoted_name(const std::string& name);

// The kz9_bundle program: create, list, extract, verify. Returns the
// process status.
int main_program(const std::vector<std::string>& argv);

}  // namespace kz9_bundle
