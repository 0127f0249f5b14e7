#include "container/registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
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

namespace kz9 {
namespace {

using Factory = CodecPtr (*)(const MakeCodecOptions&);

// The codecs bound at start-up: all of them are part of the program.
//
// To register a codec: include its header above and add ONE line to the
// table below,
//   {"domain", [](const MakeCodecOptions& o) -> CodecPtr { return std::make_unique<ns::Class>(...); }},
// building the object as the registry table says (e.g. ColumnarDelimited
// from o.delimiter and o.quote_aware), then add the codec's library to the
// target_link_libraries line of container/CMakeLists.txt. make_codec sets
// block_backend itself for "qcolumnar", "qjson" and "qjson2". The domains
// bound on first use ("qjson2", "dicom", "embed") go into
// first_use_factory() below instead.
const std::map<std::string, Factory, std::less<>>& linked_factories() {
  static const std::map<std::string, Factory, std::less<>> table = {
      {"ssh", [](const MakeCodecOptions& o) -> CodecPtr { return std::make_unique<sshlog_codec::LosslessSSH>(o.template_csv); }},
      {"json", [](const MakeCodecOptions&) -> CodecPtr { return std::make_unique<ndjson_derive_codec::ShredDeriveJSON>(); }},
      {"jsondoc", [](const MakeCodecOptions&) -> CodecPtr { return std::make_unique<jsondoc_codec::JSONDoc>(); }},
      {"log", [](const MakeCodecOptions&) -> CodecPtr { return std::make_unique<autolog_codec::AutologCodec>(); }},
      {"vcf", [](const MakeCodecOptions&) -> CodecPtr { return std::make_unique<vcf_codec::LosslessVCF>(); }},
      {"osm", [](const MakeCodecOptions&) -> CodecPtr { return std::make_unique<osmxml_columns_codec::ColumnarOSM>(); }},
      {"columnar", [](const MakeCodecOptions& o) -> CodecPtr { return std::make_unique<csv_codec::ColumnarDelimited>(o.delimiter, o.quote_aware); }},
      {"qcolumnar", [](const MakeCodecOptions& o) -> CodecPtr { return std::make_unique<qcsv_codec::QueryableColumnar>(o.delimiter, o.row_group, o.bloom, o.quote_aware); }},
      {"qjson", [](const MakeCodecOptions& o) -> CodecPtr { return std::make_unique<qndjson_codec::QueryableJSON>(o.row_group); }},
  };
  return table;
}

// Domains whose codec is bound on its first use: the factory is looked up
// when make_codec first asks for the domain, and only a successful binding
// is kept (a failed one is tried again on the next call).
Factory bind_on_first_use(const std::string& domain) {
  static const std::map<std::string, Factory, std::less<>> table = {
      {"embed", [](const MakeCodecOptions&) -> CodecPtr { return std::make_unique<embed_codec::LosslessEmbed>(); }},
      {"qjson2", [](const MakeCodecOptions& o) -> CodecPtr { return std::make_unique<qndjson_multi_codec::MultiTemplateJSON>(o.row_group); }},
  };
  auto it = table.find(domain);
  return it == table.end() ? nullptr : it->second;
}

Factory first_use_factory(const std::string& domain) {
  static std::mutex mu;
  static std::map<std::string, Factory, std::less<>> bound;
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = bound.find(domain); it != bound.end()) return it->second;
  Factory f = bind_on_first_use(domain);
  if (f) bound.emplace(domain, f);
  return f;
}

bool sets_block_backend(std::string_view domain) {
  return domain == "qcolumnar" || domain == "qjson" || domain == "qjson2";
}

bool bound_on_first_use(std::string_view domain) {
  return domain == "qjson2" || domain == "dicom" || domain == "embed";
}

}  // namespace

CodecPtr make_codec(const std::string& domain, const MakeCodecOptions& options) {
  if (!CODEC_ID.contains(domain)) throw base::ValueError("unknown domain: " + domain);
  Factory factory = nullptr;
  if (bound_on_first_use(domain)) {
    factory = first_use_factory(domain);
  } else if (auto it = linked_factories().find(domain); it != linked_factories().end()) {
    factory = it->second;
  }
  if (!factory) throw base::NotImplementedError("the " + domain + " codec is not available in this build");
  CodecPtr codec = factory(options);
  if (sets_block_backend(domain)) codec->block_backend = options.block_backend;
  return codec;
}

std::optional<int> kz9_codec_id(const std::string& path) {
  // Non-blocking, so a FIFO without a writer is "not a container" instead
  // of a hang; regular files read as usual.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  unsigned char head[5];
  size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file, or a read error (a directory gives EISDIR)
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got < sizeof head) return std::nullopt;
  BytesView magic(reinterpret_cast<const char*>(head), 4);
  if (magic != MAGIC && magic != MAGIC_STREAM) return std::nullopt;
  return static_cast<int>(head[4]);
}

bool is_queryable_kz9(const std::string& path) {
  auto id = kz9_codec_id(path);
  return id && (*id == CODEC_ID.at("qcolumnar") || *id == CODEC_ID.at("qjson"));
}

Bytes _read_head(const std::string& path, size_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    base::raise_errno(errno, path);
  }
  Bytes out;
  out.resize(std::min<size_t>(n, 1 << 20));
  size_t got = 0;
  while (got < n) {
    if (got == out.size()) out.resize(std::min(n, out.size() * 2));
    ssize_t r = ::read(fd, out.data() + got, out.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int err = errno;
      ::close(fd);
      base::raise_errno(err, path);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

}  // namespace kz9
