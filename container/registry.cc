/*
 * Holds the codec table and answers questions from it: by domain name, by id, by stream name or by
 * the id byte of a file. The lookups scan the table and return a pointer to a row or null, and
 * make_codec and the yes/no helpers build on them. is_queryable_kz9 chains kz9_codec_id to the id
 * lookup, so a file that cannot be read and an id without a row both end as false. _read_head
 * stands apart: it raises its I/O errors where the id probe returns nothing.
 */
#include "container/registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "codecs/sshlog/lossless_ssh.h"
#include "codecs/ndjson_derive/shred_derive_json.h"
#include "codecs/jsondoc/jsondoc.h"
#include "codecs/embed/lossless_embed.h"
#include "codecs/autolog/autolog_codec.h"
#include "codecs/vcf/lossless_vcf.h"
#include "codecs/osmxml_columns/columnar_osm.h"
#include "codecs/csv/columnar_delimited.h"
#include "codecs/qcsv/queryable_columnar.h"
#include "codecs/qndjson/queryable_json.h"
#include "codecs/qndjson_multi/multi_template_json.h"
#include "codecs/dicom/dicom_codec.h"
#include "core/process.h"

namespace kz9 {

namespace {

// The sshd templates an installed prefix carries (share/kz9/templates),
// taken when no template file is named; an empty name asks for none.
const std::optional<std::string>& default_ssh_templates() {
  // Looked up once, on the first call, and kept for the life of the process.
  static const std::optional<std::string> path = base::installed_data("templates/sshd_templates.csv");
  return path;
}

}  // namespace

// The table is a function-local static because CODEC_ID and ID_DOMAIN read it while globals are
// still being initialised; building it on first use makes it ready for them. It is never changed
// afterwards, so row pointers handed out by find_codec stay valid. Rows name just the fields that
// differ from the defaults in CodecRow, in declaration order, and their factories capture nothing,
// as a plain function pointer requires.
const std::vector<CodecRow>& codec_table() {
  // One row per codec, in id order. Domains built with options read them
  // from `o`; the `options` column names the ones they take.
  static const std::vector<CodecRow> table = {
      {.id = 0, .domain = "ssh", .streamable = true, .options = OPT_TEMPLATES,
       .factory = [](const MakeCodecOptions& o) -> CodecPtr {
         // The test is for presence, not content: an empty template_csv is passed on as given and
         // does not fall back to the installed templates.
         return std::make_unique<sshlog_codec::LosslessSSH>(o.template_csv ? o.template_csv : default_ssh_templates());
       },
       .family = "log", .auto_marker = "sshd[",
       .streams = {"meta", "templates", "flags", "months", "days", "times", "hosts", "pids", "template_ids", "vars",
                   "rawmsgs", "verbatim"}},
      {.id = 1, .domain = "json", .streamable = true,
       .factory = [](const MakeCodecOptions&) -> CodecPtr { return std::make_unique<ndjson_derive_codec::ShredDeriveJSON>(); },
       .family = "ndjson",
       .streams = {"meta", "flags", "tape", "keyvocab", "rules", "value_index", "values", "verbatim"}},
      {.id = 2, .domain = "osm",
       .factory = [](const MakeCodecOptions&) -> CodecPtr { return std::make_unique<osmxml_columns_codec::ColumnarOSM>(); },
       .streams = {"meta", "opcodes", "tag_keys", "roles", "verbatim", "n_*", "w_*", "r_*"}},
      {.id = 3, .domain = "log", .streamable = true,
       .factory = [](const MakeCodecOptions&) -> CodecPtr { return std::make_unique<autolog_codec::AutologCodec>(); },
       .family = "log", .streams = {"meta", "templates", "flags", "tids", "vars", "verbatim"}},
      {.id = 4, .domain = "columnar", .streamable = true, .options = OPT_DELIMITER | OPT_QUOTE_AWARE,
       .factory = [](const MakeCodecOptions& o) -> CodecPtr { return std::make_unique<csv_codec::ColumnarDelimited>(o.delimiter, o.quote_aware); },
       .family = "table", .streams = {"meta", "verbatim", "cr", "layout", "g#", "g#.vocab", "g#.scale", "g#.exc"}},
      {.id = 5, .domain = "vcf", .streamable = true,
       .factory = [](const MakeCodecOptions&) -> CodecPtr { return std::make_unique<vcf_codec::LosslessVCF>(); },
       .family = "vcf",
       .streams = {"meta", "flags", "chrom", "pos", "id", "ref", "alt", "qual", "filter", "info", "format", "gt",
                   "verbatim"}},
      {.id = 6, .domain = "jsondoc",
       .factory = [](const MakeCodecOptions&) -> CodecPtr { return std::make_unique<jsondoc_codec::JSONDoc>(); },
       .family = "ndjson", .streams = {"meta", "struct", "keys", "columns", "strings", "nfmt", "nval", "nlit", "ws"}},
      {.id = 7, .domain = "qcolumnar", .queryable = true, .keeps_queryable = true, .bounded_encode = true,
       .options = OPT_DELIMITER | OPT_QUOTE_AWARE | OPT_ROW_GROUP | OPT_BLOOM | OPT_BLOCK_BACKEND,
       .factory = [](const MakeCodecOptions& o) -> CodecPtr {
         // The arguments go by position, and bloom and quote_aware are both bool, so swapping them
         // would still compile. The block backend is not among them; make_codec sets it
         // afterwards.
         return std::make_unique<qcsv_codec::QueryableColumnar>(o.delimiter, o.row_group, o.bloom, o.quote_aware);
       },
       .family = "table", .streams = {"meta", "verbatim", "cr", "ends", "index", "bloom", "blocks"}},
      {.id = 8, .domain = "qjson", .queryable = true, .keeps_queryable = true, .bounded_encode = true,
       .options = OPT_ROW_GROUP | OPT_BLOCK_BACKEND,
       .factory = [](const MakeCodecOptions& o) -> CodecPtr { return std::make_unique<qndjson_codec::QueryableJSON>(o.row_group); },
       .family = "ndjson", .auto_query_only = true,
       .streams = {"meta", "template", "paths", "row_modes", "verbatim", "index", "blocks"}},
      {.id = 9, .domain = "dicom",
       .factory = [](const MakeCodecOptions&) -> CodecPtr { return std::make_unique<dicom_codec::DicomCodec>(); },
       .family = "dicom", .streams = {"meta", "raw", "pre", "suf", "pix"}},
      {.id = 10, .domain = "embed",
       .factory = [](const MakeCodecOptions&) -> CodecPtr { return std::make_unique<embed_codec::LosslessEmbed>(); },
       .family = "embed", .streams = {"meta", "raw", "header", "p#", "tail"}},
      {.id = 11, .domain = "qjson2", .keeps_queryable = true, .options = OPT_ROW_GROUP | OPT_BLOCK_BACKEND,
       .factory = [](const MakeCodecOptions& o) -> CodecPtr {
         // This row sets keeps_queryable but not queryable, so keeps_queryable("qjson2") is true
         // while is_queryable_kz9 is false for a file with id 11.
         return std::make_unique<qndjson_multi_codec::MultiTemplateJSON>(o.row_group);
       },
       .streams = {"meta", "line_map", "verbatim", "t#:meta", "t#:template", "t#:paths", "t#:row_modes", "t#:verbatim",
                   "t#:index", "t#:blocks"}},
  };
  return table;
}

// Matches the whole name against each pattern from left to right, without backtracking. For
// "g#.vocab", the name "g12.vocab" passes: "g" matches, "#" takes "12" and the rest matches
// literally.
bool writes_stream(const CodecRow& row, std::string_view name) {
  auto fits = [name](std::string_view pattern) {
    size_t at = 0;
    for (size_t p = 0; p < pattern.size(); ++p) {
      // A final "*" needs at least one character, so "n_*" accepts "n_x" but not "n_". Elsewhere
      // in a pattern "*" is an ordinary character.
      if (pattern[p] == '*' && p + 1 == pattern.size()) return at < name.size();
      if (pattern[p] == '#') {
        // Takes the longest run of digits, leading zeros included, so a pattern with a literal
        // digit right after "#" could never match.
        const size_t from = at;
        while (at < name.size() && name[at] >= '0' && name[at] <= '9') ++at;
        // No digit was found, as when "p" is tested against "p#".
        if (at == from) return false;
      } else if (at >= name.size() || name[at++] != pattern[p]) {
        // The length is tested before name[at] is read, so a name shorter than the pattern fails
        // here without reading past its end.
        return false;
      }
    }
    // Leftover characters mean no match: "metadata" does not fit "meta".
    return at == name.size();
  };
  return std::any_of(row.streams.begin(), row.streams.end(), fits);
}

const CodecRow* find_codec(std::string_view domain) {
  for (const CodecRow& row : codec_table())
    if (row.domain == domain) return &row;
  return nullptr;
}

const CodecRow* find_codec(int id) {
  for (const CodecRow& row : codec_table())
    if (row.id == id) return &row;
  return nullptr;
}

bool keeps_queryable(std::string_view domain) {
  const CodecRow* row = find_codec(domain);
  return row && row->keeps_queryable;
}

std::set<std::string, std::less<>> streamable_domains() {
  std::set<std::string, std::less<>> out;
  for (const CodecRow& row : codec_table())
    if (row.streamable) out.insert(row.domain);
  return out;
}

bool is_streamable(std::string_view domain) {
  const CodecRow* row = find_codec(domain);
  return row && row->streamable;
}

// Tells an unknown name from a known one that has no factory, and lets whatever the factory throws
// pass through.
CodecPtr make_codec(const std::string& domain, const MakeCodecOptions& options) {
  const CodecRow* row = find_codec(domain);
  if (!row) throw base::ValueError("unknown domain: " + domain);
  if (!row->factory) throw base::NotImplementedError("the " + domain + " codec is not available in this build");
  CodecPtr codec = row->factory(options);
  // Set only for rows that declare the option; other codecs keep the block_backend they were
  // constructed with.
  if (row->options & OPT_BLOCK_BACKEND) codec->block_backend = options.block_backend;
  return codec;
}

std::optional<int> kz9_codec_id(const std::string& path) {
  // Non-blocking, so a FIFO without a writer is "not a container" instead
  // of a hang; regular files read as usual.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  // Four bytes of magic and one byte of codec id.
  unsigned char head[5];
  size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until five have arrived, the
  // file ends or an error other than an interruption occurs.
  while (got < sizeof head) {
    ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file, or a read error (a directory gives EISDIR)
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got < sizeof head) return std::nullopt;
  BytesView magic(reinterpret_cast<const char*>(head), 4);
  if (!is_magic(magic)) return std::nullopt;
  // The array is unsigned, so a byte of 0xff gives 255 and not a negative id.
  return static_cast<int>(head[4]);
}

bool is_queryable_kz9(const std::string& path) {
  auto id = kz9_codec_id(path);
  if (!id) return false;
  const CodecRow* row = find_codec(*id);
  // Ids 12 and 255 have no row, so bundles and raw containers answer false here.
  return row && row->queryable;
}

Bytes _read_head(const std::string& path, size_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    base::raise_errno(errno, path);
  }
  Bytes out;
  // n is a ceiling and the file may be far smaller, so the buffer starts at no more than 1 MiB and
  // grows as data arrives. For n of 3 MiB and a large enough file it goes 1, 2, then 3 MiB, the
  // last step capped by n.
  out.resize(std::min<size_t>(n, 1 << 20));
  size_t got = 0;
  while (got < n) {
    if (got == out.size()) out.resize(std::min(n, out.size() * 2));
    ssize_t r = ::read(fd, out.data() + got, out.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // Saved before close(), which may overwrite errno.
      int err = errno;
      ::close(fd);
      base::raise_errno(err, path);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  // Drops the unread part of the buffer when the file ended before n bytes.
  out.resize(got);
  return out;
}

}  // namespace kz9
