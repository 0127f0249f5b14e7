#include "apps/page/page.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string_view>

#include "apps/page/documents.h"
#include "apps/page_block/kz9_block.h"
#include "apps/page/sniff.h"
#include "codecs/qcsv/queryable_columnar.h"
#include "container/auto_select.h"
#include "container/compress_run.h"
#include "container/decompress.h"
#include "container/framing.h"
#include "container/registry.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/input_watch.h"
#include "core/lines.h"
#include "core/program.h"
#include "core/sha256.h"
#include "core/text.h"
#include "core/utf8.h"
#include "query/block_codec.h"
#include "readers/kz9_reader.h"

namespace kz9_page {
namespace {

// Removes a temporary file when the scope ends, however it ends.
class FileGuard {
 public:
  explicit FileGuard(std::string path = {}) : path_(std::move(path)) {}
  ~FileGuard() {
    if (!path_.empty()) base::remove_temp_file(path_);
  }
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;
  void set(std::string path) { path_ = std::move(path); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string strip_space(const std::string& s) {
  return base::encode_utf8(base::strip_unicode_space(base::decode_utf8_strict(base::utf8_replace(s))));
}

// `s` as one word of a POSIX shell command: as it is when it holds only
// characters no shell treats specially, else between apostrophes.
std::string shell_word(const std::string& s) {
  const bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("._-+/@%,:=", c) != nullptr;
  });
  if (plain) return s;
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Why the page's decoder cannot open `blob` (its own open test, run
// natively), or null when it can.
const char* decoder_refusal(base::BytesView blob) {
  return kz9_block::open_test(reinterpret_cast<const uint8_t*>(blob.data()), blob.size());
}

// An archive given as the input that the page's decoder cannot open is
// refused with the commands that make a copy it opens: decoded, then
// compressed again for queries with the zstd profile, then made a page.
void check_given_archive_opens(const std::string& src, const std::string& out_html, base::BytesView blob) {
  const char* why = decoder_refusal(blob);
  if (!why) return;
  const std::string copy = (src.ends_with(".kz9") ? src.substr(0, src.size() - 4) : src) + ".zstd.kz9";
  throw base::RuntimeError(base::base_name(src) + " cannot be opened by the page's decoder (" + why +
                           "); make a zstd-profile copy and a page of it: kz9 decompress " + shell_word(src) +
                           " - | kz9 compress auto - " + shell_word(copy) +
                           " --optimize query --keep-queryable --backend zstd --block-backend zstd && kz9 page " +
                           shell_word(copy) + " " + shell_word(out_html));
}

// Damage in an archive given as the input, found as `kz9 query` finds it:
// its directory, meta and index, then every block the page decodes (all
// but xz ones) against its checksum and its group's rows, so that the page
// tells damage in the words every reader gives it. In an archive of
// checked blocks an unchecked method byte (the older xz one among them) is
// damage, as every reader tells it, not an xz block. Raises that damage;
// an archive no reader queries passes (the page's decoder refuses it in
// its own words), but for the raw form, refused in the readers' words,
// which name the option that keeps the queryable encoding. Run where the
// page's decoder or the proof finds fault with the archive.
void check_as_query_reads(const std::string& src) {
  std::unique_ptr<kz9_readers::KZ9Reader> reader;
  try {
    reader = std::make_unique<kz9_readers::KZ9Reader>(src);
  } catch (const base::NotQueryable&) {
    if (kz9::kz9_codec_id(src) == kz9::RAW_ID) throw;
    return;
  }
  const kz9::MetaRecord& meta = reader->meta();
  const std::string damaged = "the " + reader->kind() + " rows do not decode";
  for (uint64_t g = 0; g < meta.nrg; ++g)
    for (uint64_t c = 0; c < meta.ncols; ++c) {
      base::decoding(damaged, [&] {
        const kz9::IndexEntry& e = reader->entries().at(g * meta.ncols + c);
        const base::Bytes block = reader->read_block(e.off, e.clen);
        const uint8_t method = block.empty() ? 0 : static_cast<uint8_t>(block[0]);
        const bool xz = method == base::BLOCK_LZMA2 || method == base::BLOCK_TYPED_LZMA2 ||
                        (method == base::BLOCK_LZMA2_UNCHECKED && !meta.checked_blocks);
        if (xz) return;  // refused by the page's decoder, never decoded there
        const base::Bytes payload = kz9_query::_block_payload(block, g, c, meta.checked_blocks);
        kz9_query::check_group_rows(meta, g, c, base::count_byte(payload, '\n') + 1);
      });
    }
}

// The archive the builder made itself opens in the page, or no page is
// written.
void check_decoder_opens(const std::string& name, base::BytesView blob) {
  if (const char* why = decoder_refusal(blob))
    throw base::RuntimeError("the page's decoder cannot open the archive made of " + name + " (" + why + ")");
}

// Compresses `input` into a temporary archive and returns its bytes; the
// archive file is removed on every path, and its errors name `page`.
// `identity` is the input's when the builder first opened it (none for a
// private file of its own).
base::Bytes compress_to_blob(const kz9::CodecFactory& factory, const std::string& domain, const std::string& input,
                             const std::string& delimiter, bool first_row_header, const std::string& page,
                             const std::optional<base::FileIdentity>& identity) {
  FileGuard tmp(base::create_temp_file("kz9page_", ".kz9"));
  kz9::CompressOptions o;
  o.input_identity = identity;
  o.delimiter = delimiter;
  o.quiet = true;
  o.keep_queryable = true;
  o.backend = kz9::B_ZSTD;
  o.block_backend = "zstd";
  o.shown_output = page;
  // The builder decides by its own sniffing whether a table's first line
  // holds labels, so the table codec never guesses; with `first_row_header`
  // that line is stored as the header (decoding gives it back, searches
  // never see it as a row).
  kz9::CompressInput in;
  in.path = input;
  kz9::run_compress(kz9::table_header_factory(factory, first_row_header), domain, std::move(in), tmp.path(), o);
  return base::read_file(tmp.path());
}

// The archive offered for download beside a document's page: the
// document's own bytes, whole, which `kz9 decompress` gives back.
base::Bytes original_blob(const kz9::CodecFactory& factory, const std::string& document, const std::string& page,
                          const std::optional<base::FileIdentity>& identity) {
  FileGuard tmp(base::create_temp_file("kz9page_", ".kz9"));
  std::string domain = "log";
  try {
    domain = kz9::auto_select_with(factory, document, "size").domain;
  } catch (const base::Error&) {
    // no structure found: the generic codec, or the raw fallback it gives way to
  }
  kz9::CompressOptions o;
  o.quiet = true;
  o.shown_output = page;
  o.input_identity = identity;
  kz9::CompressInput in;
  in.path = document;
  kz9::run_compress(factory, domain, std::move(in), tmp.path(), o);
  return base::read_file(tmp.path());
}

// Domains of JSON lines: their first line is a record, never labels.
bool json_lines(const std::string& domain) {
  return domain == "json" || domain == "qjson" || domain == "qjson2" || domain == "jsondoc";
}

// ---- the page file ------------------------------------------------------------

// Buffered writes to the page's temporary file.
class PageWriter {
 public:
  explicit PageWriter(base::TempFile& file) : file_(file) { buf_.reserve(kBuf); }
  void put(std::string_view s) {
    if (buf_.size() + s.size() > kBuf) flush();
    if (s.size() >= kBuf) {
      file_.write(s);
      return;
    }
    buf_.append(s);
  }
  // Standard Base64 (RFC 4648, "=" padding, one line), encoded in chunks.
  void put_base64(base::BytesView data) {
    constexpr size_t kIn = 3 * 65536;
    std::string out(4 * (kIn / 3) + 1, '\0');
    for (size_t at = 0; at < data.size(); at += kIn) {
      const size_t n = std::min(kIn, data.size() - at);
      const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(data.data() + at), static_cast<int>(n));
      put(std::string_view(out.data(), static_cast<size_t>(len)));
    }
  }
  void flush() {
    if (!buf_.empty()) file_.write(buf_);
    buf_.clear();
  }

 private:
  static constexpr size_t kBuf = 1 << 20;
  base::TempFile& file_;
  std::string buf_;
};

// The template cut at its placeholders, once: text, placeholder, text, ...
struct TemplatePiece {
  std::string_view text;  // literal text before the placeholder
  int slot;               // index into kSlots, or -1 for the tail
};

constexpr std::array<std::string_view, 11> kSlots = {
    "__NAME__",     "__TITLE__",       "__SUBTITLE__",    "__COLS__",          "__SITE__",           "__DATA_B64__",
    "__WASM_B64__", "/*__GLUE__*/",    "__DATA_SHA256__", "__ORIGINAL_B64__", "__ORIGINAL_SHA256__"};
enum Slot { kName, kTitle, kSubtitle, kCols, kSite, kData, kWasm, kGlue, kSha, kOriginal, kOriginalSha };

const std::vector<TemplatePiece>& template_pieces() {
  static const std::vector<TemplatePiece> pieces = [] {
    std::vector<TemplatePiece> out;
    std::string_view t = TEMPLATE();
    size_t from = 0;
    for (;;) {
      size_t best = std::string_view::npos;
      int which = -1;
      for (size_t k = 0; k < kSlots.size(); ++k) {
        size_t at = t.find(kSlots[k], from);
        if (at < best) best = at, which = static_cast<int>(k);
      }
      if (which < 0) {
        out.push_back({t.substr(from), -1});
        break;
      }
      out.push_back({t.substr(from, best - from), which});
      from = best + kSlots[static_cast<size_t>(which)].size();
    }
    return out;
  }();
  return pieces;
}

std::string read_loader(const std::string& path) {
  const base::Bytes raw = base::read_file(path);
  std::string js;
  js.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      js += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      js += raw[i];
    }
  }
  std::string lower = js;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.find("</script") != std::string::npos)
    throw base::RuntimeError("the decoder loader " + path + " holds \"</script\" and cannot be embedded in a page");
  return js;
}

std::string stem(const std::string& file_name) { return base::splitext(file_name).first; }

}  // namespace

bool opens_in_page(base::BytesView archive) { return decoder_refusal(archive) == nullptr; }

const std::string& HERE() {
  static const std::string here = [] {
    std::string buf(PATH_MAX, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0) return base::abspath(".");
    buf.resize(static_cast<size_t>(n));
    return base::dir_name(base::normpath(buf));
  }();
  return here;
}

// The decoder files lie beside the program in the build tree
// (bin/demo/wasm/) and in the prefix's share/kz9/demo/wasm/ once installed.
BuildEnv default_env() {
  const std::string installed = base::normpath(HERE() + "/../share/kz9");
  const bool beside = base::path_exists(HERE() + "/demo/wasm");
  return BuildEnv{!beside && base::path_exists(installed + "/demo/wasm") ? installed : HERE(),
                  kz9::registry_codec_factory()};
}

std::string page_json(const base::Json& value) {
  static constexpr base::JsonForm kPageJson{-1, ", ", ": ", true, true};
  return base::dump_json(value, kPageJson);
}

std::string title_from_name(const std::string& file_name, const std::string& fallback) {
  std::string t = stem(file_name);
  std::replace(t.begin(), t.end(), '_', ' ');
  std::replace(t.begin(), t.end(), '-', ' ');
  t = strip_space(t);
  return t.empty() ? fallback : t;
}

std::string _headerless_copy(const std::string& src, const std::string& suffix, const std::string& shown) {
  const std::string path = base::create_temp_file("kz9page_", suffix);
  FileGuard guard(path);
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) base::raise_errno(errno, src);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } close_in{in};
  int out = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (out < 0) base::raise_errno(errno, path);
  Closer close_out{out};
  auto put = [&](std::string_view data) { base::write_all(out, data, shown.empty() ? path : shown); };
  std::string carry;  // an unfinished UTF-8 sequence at a chunk's end
  bool dropping = true, after_cr = false;
  std::string chunk(1 << 20, '\0');
  auto emit = [&](std::string_view piece, bool final) {
    std::string text = carry;
    text.append(piece);
    carry.clear();
    size_t cut = text.size();
    if (!final) {
      for (size_t k = 1; k <= 3 && k <= text.size(); ++k) {
        const auto b = static_cast<uint8_t>(text[text.size() - k]);
        if ((b & 0xC0) == 0x80) continue;
        if (b >= 0xC0) {
          const size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
          if (k < need) cut = text.size() - k;
        }
        break;
      }
    }
    carry = text.substr(cut);
    std::string_view body(text.data(), cut);
    if (base::is_valid_utf8(body))
      put(body);
    else
      put(base::utf8_replace(body));
  };
  for (;;) {
    ssize_t n = ::read(in, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      base::raise_errno(errno, src);
    }
    if (n == 0) break;
    std::string_view piece(chunk.data(), static_cast<size_t>(n));
    if (dropping) {
      if (after_cr) {
        if (piece.front() == '\n') piece.remove_prefix(1);
        dropping = false;
      } else {
        const size_t at = piece.find_first_of("\r\n");
        if (at == std::string_view::npos) continue;
        if (piece[at] == '\n') {
          piece.remove_prefix(at + 1);
          dropping = false;
        } else if (at + 1 < piece.size()) {
          piece.remove_prefix(at + (piece[at + 1] == '\n' ? 2 : 1));
          dropping = false;
        } else {
          after_cr = true;  // a CR last in the chunk: an LF may follow
          continue;
        }
      }
    }
    emit(piece, false);
  }
  emit({}, true);
  guard.set({});
  return path;
}

PageResult build(const std::string& src, const std::string& out_html, const std::optional<std::string>& title,
                 const std::optional<std::string>& subtitle) {
  return build_with(default_env(), src, out_html, title, subtitle);
}

PageResult build_with(const BuildEnv& env, const std::string& src_in, const std::string& out_html,
                      const std::optional<std::string>& title_in, const std::optional<std::string>& subtitle_in) {
  // Before any work: the page never replaces its source, and its folder
  // takes a new file.
  base::refuse_same_file(src_in, out_html);
  base::check_output_folder(out_html);
  // An archive given as the input is checked as every command checks one:
  // a cut or damaged one gets the verdict it gets wherever it is read.
  if (src_in.ends_with(".kz9")) kz9::check_file_framing(src_in);
  // The source is read several times (its kind, its labels, the codec's
  // choice, the archive): the archive refuses a file that changed since
  // the first of them.
  const base::InputWatch watch(src_in);
  std::string src = src_in;
  std::optional<std::string> title = title_in, subtitle = subtitle_in;
  std::vector<std::string> cols;
  std::optional<std::vector<std::string>> forced_cols;
  const std::string doc_name = base::base_name(src);
  const std::string ext = lower_extension(src);

  // Kind of input.
  const bool bundle = src.ends_with(".kz9") && kz9::kz9_codec_id(src) == 12;
  const bool document = !bundle && (ext == ".pdf" || ext == ".docx");
  FileGuard tmp_doc;
  // A document is searched as a table of its text; the page's download is
  // an archive of the document itself, so that it gives back the original.
  base::Bytes original;
  if (bundle || document) {
    DocTable table = bundle ? _extract_bundle_documents(src) : _extract_document(src);
    tmp_doc.set(table.first);
    original = bundle ? base::read_file(src)  // an archive already
                      : original_blob(env.factory, src, out_html, watch.identity());
    forced_cols = std::move(table.second);
    if (!title) title = title_from_name(doc_name, bundle ? "Documents" : "Document");
    if (!subtitle)
      subtitle = bundle ? "Full-text search across the documents in " + doc_name + "."
                        : "Full-text search of " + doc_name + " \u2014 every page, in one offline file.";
    src = tmp_doc.path();
  }

  // The archive.
  base::Bytes blob;
  std::string name;
  const bool existing = !forced_cols && src.ends_with(".kz9");
  if (existing) {
    blob = base::read_file(src);
    name = base::base_name(src);
    // Damage the page's decoder or the proof meets is told as `kz9 query`
    // tells it.
    if (decoder_refusal(blob)) check_as_query_reads(src);
    check_given_archive_opens(src, out_html, blob);
    try {
      kz9::decompress_bytes(blob);  // the archive proves itself before it is offered as lossless
    } catch (const base::Error& e) {
      if (base::is_damage(e)) check_as_query_reads(src);
      throw;
    }
  } else if (forced_cols) {
    cols = *forced_cols;
    FileGuard headerless(_headerless_copy(src, ".tsv", out_html));
    blob = compress_to_blob(env.factory, "qcolumnar", headerless.path(), "\t", false, out_html, std::nullopt);
    name = bundle ? doc_name : doc_name + ".kz9";  // the name the download is saved under
  } else {
    kz9::Selection sel = kz9::auto_select_with(env.factory, src, "query");
    std::string d = sel.delimiter && !sel.delimiter->empty() ? *sel.delimiter : ",";
    // Labels are sniffed from delimited text only: a JSON line is a record.
    std::optional<std::vector<std::string>> header;
    if (!json_lines(sel.domain)) header = _sniff_header(src, d);
    bool header_row = false;
    if (header && !header->empty()) {
      // The codec is chosen for the rows without their labels; the archive
      // is still made of the whole file, so that it decodes to it.
      FileGuard headerless(_headerless_copy(src, ".csv", out_html));
      sel = kz9::auto_select_with(env.factory, headerless.path(), "query");
      if (sel.delimiter && !sel.delimiter->empty()) d = *sel.delimiter;
      header_row = sel.domain == "qcolumnar";
      if (header_row) cols = *header;
    }
    if (!kz9::find_codec(sel.domain) || !kz9::find_codec(sel.domain)->queryable || sel.domain == "qjson2")
      throw base::RuntimeError(doc_name + " is not a table the page can search (its content selects the \"" +
                               sel.domain + "\" codec, which is not queryable in a page)");
    try {
      blob = compress_to_blob(env.factory, sel.domain, src, d, header_row, out_html, watch.identity());
    } catch (const base::ValueError& e) {
      // The labels stand on a line that is no row of the table (another
      // field count): the table cannot keep it as its header, so it stays
      // a line of data and the columns go unnamed, as for any table whose
      // first line is data.
      if (!header_row || !std::string_view(e.what()).starts_with(qcsv_codec::FIRST_LINE_NOT_A_ROW)) throw;
      header_row = false;
      cols.clear();
      blob = compress_to_blob(env.factory, sel.domain, src, d, false, out_html, watch.identity());
    }
    name = doc_name + ".kz9";
  }
  if (!tmp_doc.path().empty()) {
    base::remove_temp_file(tmp_doc.path());
    tmp_doc.set({});
  }
  if (!existing) check_decoder_opens(name, blob);

  if (!title) {
    const std::string base = name.ends_with(".kz9") ? name.substr(0, name.size() - 4) : name;
    title = title_from_name(base, "Brightfold Database");
  }

  // Decoder files.
  const std::string wasm_dir = env.here + "/demo/wasm/";
  const std::string wasm_js = read_loader(wasm_dir + "kz9_block.js");
  const base::Bytes wasm_bin = base::read_file(wasm_dir + "kz9_block.wasm");

  // The page, in one pass over the template.
  const std::string digest = base::hex(base::sha256(blob));
  const std::string original_digest = original.empty() ? std::string() : base::hex(base::sha256(original));
  base::Json cols_json = base::Json::array();
  for (const std::string& c : cols) cols_json.push_back(c);
  base::TempFile file(base::temp_dir_for(out_html), ".html.part", out_html);
  {
    PageWriter w(file);
    for (const TemplatePiece& p : template_pieces()) {
      w.put(p.text);
      switch (p.slot) {
        case kName: w.put(page_json(name)); break;
        case kTitle: w.put(page_json(*title)); break;
        case kSubtitle: w.put(page_json(subtitle.value_or(""))); break;
        case kCols: w.put(page_json(cols_json)); break;
        case kSite: w.put(page_json(SITE)); break;
        case kData: w.put_base64(blob); break;
        case kWasm: w.put_base64(wasm_bin); break;
        case kGlue: w.put(wasm_js); break;
        case kSha: w.put(page_json(digest)); break;
        case kOriginal: w.put_base64(original); break;
        case kOriginalSha: w.put(page_json(original_digest)); break;
        default: break;
      }
    }
    w.flush();
  }
  const uint64_t html_bytes = base::file_size(file.path());  // also for a device target, which has no size
  file.commit(out_html);
  return PageResult{blob.size(), html_bytes, name, cols};
}

}  // namespace kz9_page
