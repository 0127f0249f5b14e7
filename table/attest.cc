/*
 * Checks an appendable table against its own manifest and reduces the result to a report with one
 * root hash. attest() reads all segment records first, then runs the contents, history and
 * optional bytes layers over that list, each adding a check and and-ing its result into the
 * verdict. The root hash is taken from the manifest's recorded values, so it can be computed even
 * when layers fail. render_page and rfc3161_timestamp work from the finished report or its hash,
 * and run_program calls them only after the verdict has been printed.
 */
#include "table/attest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "container/decompress.h"
#include "container/integrity.h"
#include "core/program.h"
#include "core/args/args.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/sha256.h"
#include "core/text.h"
#include "table/manifest_access.h"
#include "table/table.h"

namespace kz9_attest {
namespace {

using base::Json;

// Passed as the request's max_body; a reply cut at this size raises and is not saved.
constexpr size_t kMaxReply = size_t{16} << 20;     // a time-stamp reply is a few KiB

// The directory joined with a file name, as a path join does.
std::string join(const std::string& dir, const std::string& name) {
  // An empty directory must not turn a relative name into "/name", which would point at the file
  // system root.
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// "['a', 'b']": the failing files in manifest order.
std::string failure_list(const std::vector<std::string>& names) {
  std::string s = "[";
  // Each name goes through text_literal, so quotes or odd bytes in a manifest cannot blur where
  // one name ends; an empty list gives "[]".
  for (size_t i = 0; i < names.size(); ++i) s += (i ? ", " : "") + base::text_literal(names[i]);
  return s + "]";
}

// A segment file as attestation finds it: its SHA-256 (streamed) and size,
// or why it has none to give.
struct SegmentFile {
  std::optional<std::string> sha256;  // none: missing, or no regular file
  uint64_t size = 0;
  bool regular = true;  // false: a FIFO, device or socket stands there
};

// Reads the segment at `path`. A FIFO or device is never read (nor opened
// in a way that waits for a writer): it is no segment. A directory and any
// other failure to read it raise.
SegmentFile hash_segment(const std::string& path) {
  SegmentFile f;
  // O_NONBLOCK makes opening a FIFO for reading return at once instead of waiting for a writer,
  // and O_NOCTTY keeps a terminal device from becoming the controlling terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a finding, not an error: f goes back without a digest but with regular
    // still true, so it is reported as a mismatch and not as a special file.
    if (errno == ENOENT || errno == ENOTDIR) return f;
    base::raise_errno(errno, path);
  }
  const base::UniqueFd held(fd);
  struct stat st {};
  // Looks at the open descriptor rather than the path, so the type test and the hash concern the
  // same file even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) base::raise_errno(errno, path);
  // Opening a directory read-only succeeds, so this case needs its own test to raise.
  if (S_ISDIR(st.st_mode)) base::raise_errno(EISDIR, path);
  if (!S_ISREG(st.st_mode)) {
    f.regular = false;
    return f;
  }
  f.sha256 = base::sha256_fd(fd, path);
  f.size = static_cast<uint64_t>(st.st_size);
  return f;
}

// True when the file ends in an integrity trailer. Only the tail is read:
// presence is decided by the last bytes alone.
bool has_trailer(const std::string& path) {
  // Here, unlike in hash_segment, a file that cannot be opened or read just has no trailer; the
  // bytes layer then lists the segment as failed and goes on to the next.
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Takes the whole file when it is shorter than a trailer, which keeps the read offset below from
  // going negative; the size test at the end then refuses it.
  const size_t n = static_cast<size_t>(std::min<off_t>(st.st_size, static_cast<off_t>(kz9::INTEG_LEN)));
  std::string tail(n, '\0');
  size_t got = 0;
  while (got < n) {
    // The offset counts back from the end by what is still wanted: with a size of 1000, n of 36
    // and 10 bytes got, it reads 26 bytes at offset 974.
    ssize_t r = ::pread(fd.get(), tail.data() + got, n - got, st.st_size - static_cast<off_t>(n - got));
    if (r < 0 && errno == EINTR) continue;
    // Zero means the file became shorter after fstat; without this exit the loop would never end.
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  // A file shorter than a trailer has none; otherwise the tail decides.
  return st.st_size >= static_cast<off_t>(kz9::INTEG_LEN) &&
         kz9::_split_integrity(base::BytesView(tail.data(), tail.size())).expected.has_value();
}

// Decodes one segment into a private temporary file; the lines of the
// decoded text when the decoder finished (its trailer check included),
// none when it failed.
std::optional<uint64_t> decoded_lines(const std::string& path, const std::string& tmpdir) {
  // The temporary file reserves a private path; its descriptor is closed at once because the
  // decoder is handed the path, not the descriptor.
  base::TempFile out(tmpdir, "");
  out.close();
  std::optional<uint64_t> lines;
  try {
    kz9::decompress(path, out.path(), "check of " + base::base_name(path));  // lines name the segment
    lines = kz9_table::_count_rows(out.path());
  } catch (...) {
    // Clears the count so that a failed decode can never pass as a line count; the caller sees
    // only that the segment failed.
    lines.reset();  // any failure of the decoder, an exit request included
  }
  // Deletes the decoded text after success and failure alike. A file already gone is accepted, but
  // any other failure raises, so decoded data is not left behind unnoticed.
  if (::unlink(out.path().c_str()) != 0 && errno != ENOENT) base::raise_errno(errno, out.path());
  out.remove();
  return lines;
}

// One line, sorted keys, ", " and ": ", everything outside ASCII escaped.
std::string root_text(const Json& chain_head, const Json& hashes) {
  // Takes Json values rather than strings so that attest can pass the recorded members just as the
  // manifest has them, a sha256 that is no string included.
  Json o = Json::object();
  o["chain_head"] = chain_head;
  o["segments"] = hashes;
  // The separators, escaping and key order are part of the hashed bytes: changing any of them
  // changes the root hash of every table.
  base::JsonForm form{-1, ", ", ": ", true};
  form.sort_keys = true;
  return base::dump_json(o, form);
}

// Text for the page: undecodable bytes as \xNN, then HTML-escaped.
std::string page_text(const std::string& s) { return base::html_escape(base::display_name(s)); }

struct StatusLook {
  const char* word;
  const char* colour;
};
// Maps the three states of a check to its word and colour; no value means the layer was not run,
// which is neither a pass nor a failure.
StatusLook look(const std::optional<bool>& status) {
  if (!status) return {"NOT CHECKED", "#9a6700"};
  return *status ? StatusLook{"VERIFIED", "#2da44e"} : StatusLook{"FAILED", "#cf222e"};
}

// Turns two digits into one byte, so "4f" gives 4 * 16 + 15 = 79. It accepts any even length; the
// 32-byte rule is enforced later by _build_tsq.
base::Bytes from_hex(const std::string& text) {
  if (text.size() % 2 != 0) throw base::ValueError("root hash is not hexadecimal text: odd length " + std::to_string(text.size()));
  base::Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = base::hex_value(text[i]), lo = base::hex_value(text[i + 1]);
    // When both digits of a pair are bad, the error names the position of the first.
    if (hi < 0 || lo < 0)
      throw base::ValueError("root hash is not hexadecimal text: non-hexadecimal digit at position " +
                             std::to_string(hi < 0 ? i : i + 1));
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace

std::string root_hash_text(const std::string& chain_head, const std::vector<std::string>& segment_hashes) {
  return root_text(Json(chain_head), Json(segment_hashes));
}

// Damage to segments or history becomes a failed check in the report, while a directory or
// manifest that cannot be read as a table raises and yields no report at all.
AttestationReport attest(const std::string& table_dir, bool deep) {
  // Attesting never creates a table: the directory must be there, and it
  // is a table only when it holds a manifest. Without one every layer
  // would pass vacuously and an empty verdict would read as verified.
  struct stat st {};
  if (::stat(table_dir.c_str(), &st) != 0) base::raise_errno(errno, table_dir);
  if (!S_ISDIR(st.st_mode)) base::raise_errno(ENOTDIR, table_dir);
  const std::string manifest_path = join(table_dir, kz9_table::MANIFEST);
  if (::stat(manifest_path.c_str(), &st) != 0) {
    // Only an absent manifest means "not a table"; another failure, such as a denied permission,
    // raises as itself with the manifest's path.
    if (errno != ENOENT) base::raise_errno(errno, manifest_path);
    throw base::FileNotFoundError("not a table: " + base::text_literal(table_dir) + " holds no " +
                                  kz9_table::MANIFEST);
  }

  // The manifest, segments and events references, and the record pointers kept in Seg, all point
  // into this object, so it has to outlive every layer below.
  kz9_table::AppendableTable table(table_dir);
  const Json& manifest = table.manifest();
  const kz9_table::ManifestAccess& m = table.manifest_access();
  const Json& segments = m.array_of(m.member(manifest, "segments"), "segments");
  const Json& events = m.events_of(manifest);

  AttestationReport r;
  // Starts as true and can only be turned off. A skipped bytes layer leaves it alone, so a run
  // without deep can still end as verified.
  r.verdict = true;
  // Every record's fields are read up front: a record without them is no
  // table this attestation can speak for.
  struct Seg {
    std::string file;
    std::string sha256;
    bool named;         // a segment name the table would join to its directory
    const Json* record;
  };
  std::vector<Seg> segs;
  Json recorded = Json::array();
  for (const Json& rec : segments) {
    const std::string& file = m.text_of(m.member(rec, "file"), "file");
    const Json& sha = m.member(rec, "sha256");
    r.rows += m.int_of(m.member(rec, "rows"), "rows");
    recorded.push_back(sha);
    // A sha256 that is not a string becomes an empty one here, which the contents layer refuses to
    // match, while recorded keeps the original value for the root hash.
    segs.push_back(
        {file, sha.is_string() ? sha.get<std::string>() : std::string(), kz9_table::is_segment_name(file), &rec});
  }
  r.segments = static_cast<int64_t>(segs.size());
  r.events = static_cast<int64_t>(events.size());

  // Contents: each file is the one recorded, its digest and its size.
  std::vector<std::string> mismatched, differ;
  for (size_t i = 0; i < segs.size(); ++i) {
    const Seg& s = segs[i];
    bool pass = false;
    if (s.named) {
      // Reached only for a proper segment name, so a manifest entry such as "../x" is never joined
      // to the directory and opened; it stays a mismatch.
      const SegmentFile f = hash_segment(join(table_dir, s.file));
      pass = f.sha256 && !s.sha256.empty() && *f.sha256 == s.sha256;
      // A special file shows up twice, here with its reason and below among the mismatches, since
      // it has no digest to compare.
      if (!f.regular) differ.push_back(kz9_table::record_label(i, s.file) + ": not a regular file");
      // The size is compared only once the digest agrees; for a file with other contents the
      // mismatch already says enough.
      if (pass)
        for (std::string& fault : kz9_table::record_file_faults(i, *s.record, f.size))
          differ.push_back(std::move(fault));
    }
    if (!pass) mismatched.push_back(s.file);
  }
  {
    AttestationCheck c{"contents", mismatched.empty() && differ.empty(),
                       std::to_string(segs.size()) + " segment(s) re-hashed against the manifest"};
    if (!mismatched.empty()) c.detail += "; MISMATCH: " + failure_list(mismatched);
    if (!differ.empty()) c.detail += "; RECORDS DIFFER: " + kz9_table::fault_list(differ);
    r.verdict = r.verdict && *c.status;
    r.checks.push_back(std::move(c));
  }

  // History: the log must recompute, and the segment list must be the
  // one its events made, record by record.
  {
    // Both questions are asked because each catches what the other misses: an edited event breaks
    // the chain, while a swapped segment record leaves the chain whole but differs from what the
    // events made.
    const bool recomputes = table.chain_recomputes();
    const std::vector<std::string> faults = table.history_faults();
    const bool ok = recomputes && faults.empty();
    AttestationCheck c{"history", ok,
                       "hash chain recomputed across " + std::to_string(events.size()) +
                           " event(s) (appends/compactions)"};
    if (!recomputes) c.detail += " -- CHAIN BROKEN";
    if (!faults.empty()) c.detail += "; NOT THE HISTORY'S SEGMENTS: " + kz9_table::fault_list(faults);
    r.verdict = r.verdict && ok;
    r.checks.push_back(std::move(c));
  }

  // Bytes.
  if (!deep) {
    // The empty status marks the layer as not run and the verdict stays as it was.
    r.checks.push_back({"bytes", std::nullopt,
                        "NOT CHECKED (run with --deep to decompress and re-verify every segment byte-for-byte)"});
  } else {
    // On POSIX systems this follows TMPDIR, so the caller can choose where the decoded text is
    // written for a while.
    const std::string tmpdir = std::filesystem::temp_directory_path().string();
    std::vector<std::string> failed, differ;
    for (size_t i = 0; i < segs.size(); ++i) {
      const Seg& s = segs[i];
      const std::string path = join(table_dir, s.file);
      std::optional<uint64_t> lines;
      // The order matters: the name is tested before the file is touched, and the trailer before
      // decoding, because a decode without a trailer would prove nothing.
      if (s.named && has_trailer(path)) lines = decoded_lines(path, tmpdir);
      // A bad name, a missing trailer and a failed decode all end here, and the row recount is
      // skipped because there is no line count to compare.
      if (!lines) {
        failed.push_back(s.file);
        continue;
      }
      // The decoded text recounted against the record's rows.
      for (std::string& f : kz9_table::record_file_faults(i, *s.record, std::nullopt, lines))
        differ.push_back(std::move(f));
    }
    AttestationCheck c{"bytes", failed.empty() && differ.empty(),
                       std::to_string(segs.size()) +
                           " segment(s) decompressed; embedded SHA-256 trailer verified decode == original"};
    if (!failed.empty()) c.detail += "; FAILED: " + failure_list(failed);
    if (!differ.empty()) c.detail += "; RECORDS DIFFER: " + kz9_table::fault_list(differ);
    r.verdict = r.verdict && *c.status;
    r.checks.push_back(std::move(c));
  }

  // Root hash.
  Json head = "genesis";
  // Without events the head stays "genesis", so an empty table still has a well-defined root hash.
  if (!events.empty()) head = m.member(events.back(), "chain");
  // Uses the recorded digests and not those just computed, so editing a segment file fails the
  // contents layer but leaves this value alone. The directory and the time stay out of it, so a
  // moved table keeps its hash.
  r.root_hash = base::sha256_hex(root_text(head, recorded));
  r.dir = base::abspath(table_dir);
  r.at = kz9_table::utc_now();
  return r;
}

std::string render_page(const AttestationReport& report) {
  std::string rows;
  for (const AttestationCheck& c : report.checks) {
    // The word and colour are constants and go in as they are; the layer and detail can carry
    // manifest text and must pass through page_text.
    StatusLook l = look(c.status);
    rows += "<tr><td>" + page_text(c.layer) + "</td><td style='color:" + l.colour + "'>" + l.word + "</td><td>" +
            page_text(c.detail) + "</td></tr>";
  }
  const char* verdict_colour = report.verdict ? "#2da44e" : "#cf222e";
  const char* verdict_text = report.verdict ? "ALL CHECKS VERIFIED" : "VERIFICATION FAILED";
  std::string page;
  page.reserve(2048 + rows.size() + report.dir.size());
  page += "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>KZ-9 attestation</title>\n"
          "<style>body{font:14px/1.6 system-ui,sans-serif;max-width:760px;margin:2rem auto;color:#1b2733}\n"
          "table{border-collapse:collapse;width:100%}td,th{border:1px solid #d4dde5;padding:.4rem .6rem;"
          "text-align:left}\n.v{font-size:1.3rem;font-weight:700;color:";
  // The verdict's colour is written into the style sheet's .v rule, not onto the paragraph.
  page += verdict_colour;
  page += "}\ncode{background:#f2f7fb;padding:.1rem .3rem}</style></head><body>\n"
          "<h1>KZ-9 archive attestation</h1>\n<p class=\"v\">";
  page += verdict_text;
  page += "</p>\n<p><b>";
  page += page_text(report.dir);
  page += "</b> \u2014 ";
  page += std::to_string(report.segments);
  page += " segment(s), ";
  page += base::group(report.rows);
  page += " rows,\n";
  page += std::to_string(report.events);
  page += " history event(s), generated ";
  page += page_text(report.at);
  page += " (UTC).</p>\n<table><tr><th>layer</th><th>status</th><th>what was checked</th></tr>";
  page += rows;
  page += "</table>\n<p>Root hash (segment hashes + chain head): <code>";
  page += page_text(report.root_hash);
  page += "</code><br>\nTimestamp/sign this value externally (RFC 3161, sigstore) for third-party\n"
          "non-repudiation; this report is reproducible evidence, not a signature.</p>\n</body></html>";
  return page;
}

void render(const AttestationReport& report, const std::string& path) {
  // The page is built in full before anything is written, and the atomic write replaces an earlier
  // report as a whole.
  const std::string page = render_page(report);
  // "-" is a file of that name here, not standard output.
  base::write_file_atomic(path == "-" ? "./-" : path, page, base::Durability::kDurable);
}

base::Bytes _build_tsq(base::BytesView digest32) {
  // The prefix is constant and fits a 32-byte digest only, giving 24 + 32 + 3 = 59 bytes; another
  // length would produce a malformed request.
  if (digest32.size() != 32)
    throw base::ValueError("a SHA-256 digest has 32 bytes, not " + std::to_string(digest32.size()));
  static constexpr unsigned char kPrefix[] = {0x30, 0x39, 0x02, 0x01, 0x01, 0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                              0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  static constexpr unsigned char kCertReq[] = {0x01, 0x01, 0xff};
  // The size is passed explicitly because the prefix contains a zero byte, at which a plain C
  // string would end.
  base::Bytes q(reinterpret_cast<const char*>(kPrefix), sizeof kPrefix);
  q.append(digest32.data(), digest32.size());
  q.append(reinterpret_cast<const char*>(kCertReq), sizeof kCertReq);
  return q;
}

bool tsr_sane(base::BytesView reply, base::BytesView digest32) {
  // Comes first so that reading reply[0] and taking the first 12 bytes below need no length tests
  // of their own.
  if (reply.size() <= 200) return false;
  if (static_cast<unsigned char>(reply[0]) != 0x30) return false;
  if (reply.find(digest32) == base::BytesView::npos) return false;
  // All three bytes must lie inside the window, so the pattern may start at offset 9 at the
  // latest. Its length is given because it ends in a zero byte.
  return reply.substr(0, 12).find(base::BytesView("\x02\x01\x00", 3)) != base::BytesView::npos;
}

TsaSettings tsa_settings_from_env() {
  TsaSettings s;
  const char* url = std::getenv("KZ9_TSA_URL");
  // An empty variable counts as unset, so the address cannot be blanked by accident.
  s.url = url && *url ? url : kDefaultTsaUrl;
  const char* ca = std::getenv("KZ9_TSA_CA_FILE");
  s.ca_file = ca ? ca : "";
  return s;
}

std::pair<bool, uint64_t> rfc3161_timestamp(const std::string& root_hash_hex, const std::string& out_path,
                                            const TsaSettings& tsa) {
  // The hash text and the endpoint are both checked before any connection is opened, so bad input
  // sends nothing.
  const base::Bytes digest = from_hex(root_hash_hex);
  const base::Bytes request = _build_tsq(digest);
  // The redacted form is what goes into error messages; the request itself uses the full URL.
  const std::string shown = base::redact_url(tsa.url);
  // The token is only worth its TLS: the endpoint must be https.
  auto origin = base::url_origin(tsa.url);
  if (!origin || origin->scheme != "https") throw base::ValueError(shown + ": the time-stamping endpoint must be an https URL");

  base::HttpClientOptions opts;
  // Rounds milliseconds up to whole seconds, at least one: 1500 gives (1500 + 999) / 1000 = 2, and
  // 0 gives 1. The exact limit is set separately in timeout_ms.
  const long secs = static_cast<long>(std::max<int64_t>(1, (tsa.timeout.count() + 999) / 1000));
  opts.connect_timeout = secs;
  opts.read_timeout = secs;
  base::HttpRequest req;
  req.method = "POST";
  req.url = tsa.url;
  req.headers = {{"Content-Type", "application/timestamp-query"}};
  req.body = request;
  req.max_body = kMaxReply;
  req.timeout_ms = static_cast<long>(tsa.timeout.count());
  req.ca_file = tsa.ca_file;
  const base::HttpReply reply = base::http_request(req, opts);
  // This covers transport failures only, sorted into error kinds; a completed exchange with a bad
  // HTTP status is handled after it.
  if (!reply.ok()) {
    const std::string why = shown + ": " + reply.error;
    if (reply.result == CURLE_OPERATION_TIMEDOUT) throw base::TimeoutError(why);
    if (reply.result == CURLE_COULDNT_CONNECT) throw base::ConnectionRefusedError(why);
    if (reply.body_cut)
      throw base::OSError(shown + ": reply larger than " + std::to_string(kMaxReply) + " bytes");
    throw base::OSError(why);
  }
  const long status = reply.status;
  if (status < 200 || status > 299) throw base::OSError(shown + ": HTTP Error " + std::to_string(status));

  const std::string& body = reply.body;
  // A reply that fails the checks is still saved unchanged, and the flag tells the caller not to
  // take it for a granted token.
  const bool ok = tsr_sane(body, digest);
  base::write_file_atomic(out_path == "-" ? "./-" : out_path, body, base::Durability::kDurable);
  return {ok, body.size()};
}

int run_program(const std::vector<std::string>& argv) {
  using kz9_args::ArgKind;
  kz9_args::Grammar g;
  g.prog = "kz9_attest";
  g.args = {
      {"table_dir", ArgKind::Positional, std::monostate{}, {}},
      {"--deep", ArgKind::Flag, false, {}},
      {"--report", ArgKind::Text, std::monostate{}, {}},
      {"--timestamp", ArgKind::Flag, false, {}, "get an RFC 3161 token for the root hash from a public TSA"},
  };
  return base::run_program([&]() -> int {
    kz9_args::Args a = kz9_args::parse_args(g, argv);
    AttestationReport r = attest(a.text("table_dir"), a.flag("deep"));
    for (const AttestationCheck& c : r.checks) {
      // The words are padded to eleven characters so that the layer names line up.
      const char* word = !c.status ? "NOT CHECKED" : *c.status ? "VERIFIED   " : "FAILED     ";
      std::cout << word << " " << c.layer << ": " << c.detail << "\n";
    }
    // Flushed before the report and the time stamp are tried, so the verdict is already out if
    // either of them fails.
    std::cout << "\nroot hash: " << r.root_hash << "\nverdict: " << (r.verdict ? "ALL CHECKS VERIFIED" : "VERIFICATION FAILED")
              << "\n"
              << std::flush;
    const std::string report = a.text("report");
    if (!report.empty()) {
      // A report that cannot be written raises out of the lambda, so no time stamp is requested
      // after it.
      render(r, report);
      std::cout << "report: " << report << "\n" << std::flush;
    }
    if (a.flag("timestamp")) {
      // The suffix is added to the whole report name: a.html gives a.html.tsr, and no report gives
      // attestation.tsr.
      const std::string token = (report.empty() ? std::string("attestation") : report) + ".tsr";
      try {
        auto [ok, n] = rfc3161_timestamp(r.root_hash, token, tsa_settings_from_env());
        std::cout << "RFC 3161 token: " << token << " (" << n << " B, digest embedded + granted: "
                  << (ok ? "True" : "False") << ")\n";
        std::cout << "verify: openssl ts -verify -digest " << r.root_hash << " -in " << token
                  << " -CAfile <TSA chain>\n";
      } catch (const base::Error& e) {
        // Caught here so that an unreachable authority cannot change the exit status, which stays
        // with the verdict.
        std::cout << "timestamp FAILED (" << e.kind() << ": " << e.what() << ") -- attestation itself unaffected\n";
      } catch (const std::exception& e) {
        std::cout << "timestamp FAILED (Exception: " << e.what() << ") -- attestation itself unaffected\n";
      }
      std::cout << std::flush;
    }
    return r.verdict ? 0 : 1;
  });
}

}  // namespace kz9_attest
