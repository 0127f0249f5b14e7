#include "bundle/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <map>
#include <sstream>

#include "container/auto_select.h"
#include "container/backends.h"
#include "container/compress_run.h"
#include "container/constants.h"
#include "container/decompress.h"
#include "container/framed.h"
#include "container/framing.h"
#include "container/integrity.h"
#include "container/output_sink.h"
#include "container/pack.h"
#include "container/registry.h"
#include "container/report.h"
#include "container/stream_directory.h"
#include "core/entropy.h"
#include "core/errors.h"
#include "core/byte_source.h"
#include "core/files.h"
#include "core/input_watch.h"
#include "core/program.h"
#include "core/sha256.h"
#include "core/text.h"
#include "core/utf8.h"
#include "core/varint.h"

namespace kz9_bundle {
namespace {

using base::KZ9Error;

using Fd = base::UniqueFd;

// Reads exactly `length` bytes at `offset` (fewer only at end of file).
Bytes pread_bytes(int fd, uint64_t offset, uint64_t length, const std::string& path) {
  Bytes out;
  out.resize(length);
  uint64_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) base::raise_errno(errno, path);
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
  }
  out.resize(got);
  return out;
}

[[noreturn]] void unsafe(const std::string& name) { throw KZ9Error("unsafe entry path " + quoted_name(name)); }

const std::string& need_text(const Json& rec, const char* key) {
  auto it = rec.find(key);
  if (it == rec.end()) throw base::KeyError(key);
  if (!it->is_string()) throw KZ9Error(std::string("bundle manifest: '") + key + "' is not a string");
  return it->get_ref<const std::string&>();
}

uint64_t need_count(const Json& rec, const char* key) {
  auto it = rec.find(key);
  if (it == rec.end()) throw base::KeyError(key);
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  throw KZ9Error(std::string("bundle manifest: '") + key + "' is not a count");
}

// What one extraction made: the folders it created (parents first) and the
// files it wrote where none stood, as absolute paths with the identity of
// the file put there. A failed extraction takes back every file it made
// and the folders it created: nothing that stood before, and nothing
// another process put there since (a file of another identity stays, and
// so does a folder that is not empty).
struct Made {
  struct File {
    std::string path;
    dev_t dev;
    ino_t ino;
  };
  std::vector<std::string> dirs;
  std::vector<File> files;

  void take_back() const {
    for (auto f = files.rbegin(); f != files.rend(); ++f) {
      struct stat st;
      if (::lstat(f->path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == f->dev && st.st_ino == f->ino)
        ::unlink(f->path.c_str());
    }
    for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) ::rmdir(d->c_str());  // only when empty
  }
};

// abspath, with a leading "//" (which the path rules keep, and which this
// system treats as "/") folded to one separator, so that every destination
// and prefix starts with exactly one.
std::string absolute(const std::string& path) {
  std::string p = base::abspath(path);
  if (p.rfind("//", 0) == 0) p.erase(0, 1);
  return p;
}

// Creates `dir` and its missing ancestors, noting each one made in `made`;
// an existing directory (or a link to one) is no error, anything else
// standing there is.
void make_dirs(const std::string& dir, Made& made) {
  if (dir.empty()) return;
  if (::mkdir(dir.c_str(), 0777) == 0) {
    made.dirs.push_back(absolute(dir));
    return;
  }
  int err = errno;
  if (err == ENOENT) {
    std::string parent = base::dir_name(dir);
    if (parent != dir && parent != ".") {
      make_dirs(parent, made);
      if (::mkdir(dir.c_str(), 0777) == 0) {
        made.dirs.push_back(absolute(dir));
        return;
      }
      err = errno;
    }
  }
  struct stat st;
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  base::raise_errno(err, dir);
}

// Opens (making it when missing, noted in `made` as `shown_path`) the
// directory `comp` inside `dirfd` without following a link; a link or
// non-directory there is unsafe.
int open_subdir(int dirfd, const std::string& comp, const std::string& name, const std::string& shown_path,
                Made& made) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::openat(dirfd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == ELOOP || errno == ENOTDIR) unsafe(name);
    if (errno != ENOENT) base::raise_errno(errno, shown_path);
    if (::mkdirat(dirfd, comp.c_str(), 0777) == 0)
      made.dirs.push_back(shown_path);
    else if (errno != EEXIST)
      base::raise_errno(errno, shown_path);
  }
  unsafe(name);
}

// The inner container of entry `i`, named `name`: a damaged or missing
// stream is reported as the entry's file, not as the stream's own name.
Bytes entry_bytes(const Bundle& bundle, size_t i, const std::string& name) {
  const std::string stream = "e" + std::to_string(i);
  try {
    return bundle.entry(i);
  } catch (const KZ9Error& e) {
    if (e.what() == kz9::stream_damage_text(stream))
      throw KZ9Error("entry " + quoted_name(name) + " is damaged: its stored bytes do not match their checksum");
    throw KZ9Error("entry " + quoted_name(name) + " is damaged: " + e.what());
  } catch (const base::KeyError&) {
    throw KZ9Error("entry " + quoted_name(name) + " is missing from the bundle");
  }
}

// The container's decode of one inner container held in memory, with the
// record of its report lines.
struct InnerDecode {
  Bytes data;
  kz9::DecompressResult report;
};

InnerDecode decode_inner(BytesView inner, const std::string& dest) {
  InnerDecode d;
  d.data = kz9::decompress_bytes(inner);  // checks the inner trailer
  auto split = kz9::_split_integrity(inner);
  const int id = base::byte_at(split.core, 4);
  d.report.output = dest;
  d.report.has_digest = split.expected.has_value();
  d.report.size = d.data.size();
  if (kz9::is_framed_magic(split.core.substr(0, 4))) {
    d.report.form = kz9::DecompressForm::kFramed;
    d.report.label = kz9::ID_DOMAIN.at(id);
  } else {
    d.report.label = id == kz9::RAW_ID ? "raw" : kz9::ID_DOMAIN.at(id);
  }
  return d;
}

// SHA-256 (hex) of a file's bytes read back through `fd`, from the start.
std::string hash_back(int fd, const std::string& path) {
  if (::lseek(fd, 0, SEEK_SET) < 0) base::raise_errno(errno, path);
  return base::sha256_fd(fd, path);
}

}  // namespace

// ---- names ------------------------------------------------------------------

std::string shown(const std::string& name) {
  // The quoted form without its quotes: a line feed or an escape in a name
  // is shown as \xNN, so no name breaks its line or forges another.
  const std::string quoted = base::quoted_name(name);
  return quoted.substr(1, quoted.size() - 2);
}

std::string quoted_name(const std::string& name) {
  // The quoted form writes an undecodable byte as the escape of its lone
  // surrogate, \udcNN; names show such a byte as \xNN instead. A literal
  // backslash is always doubled, so an escape starts at an odd backslash.
  const std::string lit = base::text_literal(name);
  std::string out;
  out.reserve(lit.size());
  for (size_t i = 0; i < lit.size(); ++i) {
    if (lit[i] != '\\' || i + 1 >= lit.size()) {
      out += lit[i];
      continue;
    }
    if (lit.compare(i + 1, 3, "udc") == 0 && i + 5 < lit.size()) {
      out += "\\x";
      out.append(lit, i + 4, 2);
      i += 5;
    } else {
      out.append(lit, i, 2);
      ++i;
    }
  }
  return out;
}

std::string entry_name(const std::string& src) {
  std::string rel = base::relpath(src);
  if (rel.rfind("../", 0) == 0) return base::base_name(src);
  return rel;
}

// ---- creation ---------------------------------------------------------------

Json create(const std::string& out_path, const std::vector<std::string>& inputs, bool quiet) {
  return create_with(kz9::registry_codec_factory(), out_path, inputs, quiet);
}

Json create_with(const kz9::CodecFactory& factory, const std::string& out_path, const std::vector<std::string>& inputs,
                 bool quiet) {
  // Before any work: the bundle never replaces one of its own inputs,
  // however the paths are spelt, and its folder takes a new file.
  for (const std::string& src : inputs) base::refuse_same_file(src, out_path);
  base::check_output_folder(out_path);
  // The bundle is streamed into a temporary file beside `out_path` and
  // renamed over it only when every entry succeeded; memory holds one
  // entry at a time.
  base::TempFile out(base::temp_dir_for(out_path), ".tmp", out_path);
  // With "-" as `out_path` the bundle alone goes to standard output.
  std::ostream& say = kz9::progress_stream(out_path);
  Bytes head(kz9::MAGIC);
  head.push_back(static_cast<char>(BUNDLE_ID));
  head += kz9::stream_count_head(inputs.size() + 1);
  out.write(head);
  uint64_t written = head.size();

  Json manifest = Json::array();
  std::map<std::string, std::pair<std::string, std::string>> seen;  // entry name -> (sha256, input)
  uint64_t total = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string& src = inputs[i];
    struct stat st;
    if (::stat(src.c_str(), &st) != 0) base::raise_errno(errno, src);
    if (!S_ISREG(st.st_mode)) throw base::FileNotFoundError(quoted_name(src) + " is not a file: a bundle holds files");
    const std::string name = entry_name(src);
    // The entry is the file as it was when first looked at: the codec's
    // choice reads it, then the compress, which refuses a file changed
    // since (its size and digest are then those of the bytes archived).
    const base::InputWatch watch(src);

    kz9::Selection sel;
    try {
      sel = kz9::auto_select_with(factory, src, "query");
    } catch (const std::exception&) {  // a refused proof is no exception and passes
      sel = {"log", std::string(",")};
    }
    kz9::CompressOptions opts;
    opts.delimiter = sel.delimiter && !sel.delimiter->empty() ? *sel.delimiter : ",";
    opts.quiet = true;
    opts.keep_queryable = kz9::keeps_queryable(sel.domain);
    opts.shown_output = out_path;  // the entry's container is a private file of the bundle's
    opts.input_identity = watch.identity();
    Bytes inner;
    uint64_t size = 0;
    {
      base::TempFile tmp(base::temp_dir(), ".kz9");  // the compress renames its container over it
      kz9::CompressInput in;
      in.path = src;
      size = kz9::run_compress(factory, sel.domain, std::move(in), tmp.path(), opts).original;
      inner = base::read_file(tmp.path());
    }  // the temporary container goes here, also on failure
    // The compress's integrity trailer holds the digest of what it read.
    const auto split = kz9::_split_integrity(inner);
    if (!split.expected) throw base::ValueError("the container of " + quoted_name(src) + " has no integrity trailer");
    const std::string sha = base::hex(*split.expected);
    auto [it, fresh] = seen.emplace(name, std::make_pair(sha, src));
    if (!fresh && it->second.first != sha)
      throw base::ValueError("inputs " + quoted_name(it->second.second) + " and " + quoted_name(src) +
                             " have the same entry name " + quoted_name(name) + " but different contents");

    const std::string stream = "e" + std::to_string(i);
    const Bytes rec_head = kz9::record_head(stream, kz9::B_STORED, inner);
    out.write(rec_head);
    out.write(inner);
    written += rec_head.size() + inner.size();
    total += size;

    Json rec = Json::object();
    rec["name"] = name;
    rec["size"] = size;
    rec["sha256"] = sha;
    rec["codec"] = sel.domain;
    rec["kz9_bytes"] = static_cast<uint64_t>(inner.size());
    manifest.push_back(std::move(rec));
    if (!quiet)
      say << "  + " << shown(name) << ": " << base::group_u(size) << " -> " << base::group_u(inner.size())
                << " B (" << sel.domain << ")" << std::endl;
  }

  // The manifest record is pack's own (xz, preset 9) without its stream
  // count, which the head already holds.
  base::StreamSet last;
  last.set("manifest", base::dump_json(manifest, base::kSpacedJson));
  const Bytes packed = kz9::pack(last).blob;
  const BytesView record = BytesView(packed).substr(kz9::stream_count_head(1).size());
  out.write(record);
  written += record.size();
  // Standard output that lost an entry's line stops the run before the
  // bundle is published, so that a failed run changes nothing; once it is
  // published, a lost summary line says it was.
  if (!quiet) base::flush_stdout();
  out.commit(out_path);
  if (!quiet) {
    try {
      say << "bundle: " << inputs.size() << " entries, " << base::group_u(total) << " -> " << base::group_u(written)
          << " B" << std::endl;
      base::flush_stdout();
    } catch (const base::StdoutLost& e) {
      throw base::StdoutLost(e.err(), "the bundle " + quoted_name(out_path) + " was written");
    }
  }
  return manifest;
}

// ---- reading ----------------------------------------------------------------

namespace {

// Serves byte ranges of the stream headers from a window of the file, so
// that walking thousands of headers costs a few reads.
class HeaderWindow {
 public:
  HeaderWindow(int fd, uint64_t size, const std::string& path) : fd_(fd), size_(size), path_(path) {}

  // Up to `n` bytes at `pos` (fewer at the end of the file).
  BytesView view(uint64_t pos, uint64_t n) {
    if (pos >= size_) return {};
    n = std::min(n, size_ - pos);
    if (pos < start_ || pos + n > start_ + buf_.size()) {
      buf_ = pread_bytes(fd_, pos, std::min(std::max<uint64_t>(n, 1 << 16), size_ - pos), path_);
      start_ = pos;
    }
    return BytesView(buf_).substr(pos - start_, n);
  }

  base::Varint varint(uint64_t& pos) {
    BytesView w = view(pos, 10);
    auto [value, next] = base::decode_varint(w, 0);
    pos += next;
    return value;
  }

 private:
  int fd_;
  uint64_t size_;
  const std::string& path_;
  Bytes buf_;
  uint64_t start_ = 0;
};

}  // namespace

Bundle::Bundle(const std::string& path) : path_(path) {
  // Non-blocking, so a FIFO without a writer is refused instead of a hang.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) base::raise_errno(errno, path);
  fd_.reset(fd);
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) base::raise_errno(errno, path);
  if (S_ISDIR(st.st_mode)) base::raise_folder_not_archive(path);
  // Another kind of file is told apart from a damaged bundle.
  const std::string not_bundle = quoted_name(path) + " is not a KZ-9 bundle";
  if (!S_ISREG(st.st_mode)) throw kz9::NotAContainer(not_bundle);
  size_ = static_cast<uint64_t>(st.st_size);
  // The framing first, as every command checks it: a file cut short, a
  // damaged head or directory, or bytes after the last stream get the one
  // verdict they get wherever they are read.
  kz9::check_framing(base::FileSource(fd_.get(), size_));
  HeaderWindow w(fd_.get(), size_, path_);
  BytesView head = w.view(0, 5);
  // A sound head of another kind (a codec's container, a framed or media
  // container) or no KZ-9 head at all is another kind of file.
  if (head.size() < 5 || !kz9::is_whole_magic(head.substr(0, 4)) || base::byte_at(head, 4) != BUNDLE_ID)
    throw kz9::NotAContainer(not_bundle);
  const bool checked = kz9::is_checked_magic(head.substr(0, 4));

  // The stream directory, read the way unpack reads it (same checks, same
  // texts), with every body skipped by its length and checked when read.
  // Each checksum of the directory is checked before what it covers is used.
  auto check_part = [&](uint64_t from, uint64_t at, uint64_t record, uint64_t count) {
    BytesView part = w.view(from, at + 4 - from);
    if (part.size() != at + 4 - from) throw KZ9Error("truncated stream header");
    if (base::crc32_of(part.substr(0, at - from)) != kz9::read_le32(part, at - from))
      throw KZ9Error(kz9::directory_damage_text(record, count));
  };
  uint64_t pos = 5;
  const base::Varint count = w.varint(pos);
  if (checked) {
    check_part(5, pos, 0, 0);
    pos += 4;
  }
  if (count > size_) throw KZ9Error("stream count exceeds input size");
  std::map<std::string, size_t> index;
  for (base::Varint k = 0; k < count; ++k) {
    const uint64_t record_at = pos;
    const base::Varint name_len = w.varint(pos);
    if (pos + name_len > size_) throw KZ9Error("stream name out of range");
    std::string name(w.view(pos, static_cast<uint64_t>(name_len)));
    pos += static_cast<uint64_t>(name_len);
    if (pos >= size_) throw KZ9Error("truncated stream header");
    StreamRef ref;
    ref.backend = base::byte_at(w.view(pos, 1), 0);
    ++pos;
    const base::Varint body_len = w.varint(pos);
    if (checked) {
      check_part(record_at, pos + 4, static_cast<uint64_t>(k) + 1, static_cast<uint64_t>(count));
      ref.crc = kz9::read_le32(w.view(pos, 4));
      pos += 8;
    }
    if (!base::is_valid_utf8(name)) (void)base::decode_utf8_strict(name);  // raises
    if (pos + body_len > size_) throw KZ9Error("stream body out of range");
    ref.offset = pos;
    ref.length = static_cast<uint64_t>(body_len);
    pos += ref.length;
    auto [it, fresh] = index.emplace(name, streams_.size());
    if (fresh)
      streams_.emplace_back(std::move(name), ref);
    else
      streams_[it->second].second = ref;  // a repeated name keeps its first place and its last body
  }

  auto m = std::find_if(streams_.begin(), streams_.end(), [](const auto& s) { return s.first == "manifest"; });
  if (m == streams_.end()) throw base::KeyError("manifest");
  const Bytes text = base::_backend_decompress(read_body(m->first, m->second), m->second.backend);
  manifest_ = base::parse_json(text);
  bool records = manifest_.is_array();
  for (const Json& r : manifest_)
    if (!records || !r.is_object()) records = false;
  if (!records) throw KZ9Error("bundle manifest is not a list of records");
}

Bytes Bundle::read_at(uint64_t offset, uint64_t length) const { return pread_bytes(fd_.get(), offset, length, path_); }

Bytes Bundle::read_body(const std::string& name, const StreamRef& ref) const {
  Bytes body = read_at(ref.offset, ref.length);
  if (ref.crc && base::crc32_of(body) != *ref.crc) throw KZ9Error(kz9::stream_damage_text(name));
  return body;
}

Bytes Bundle::entry(size_t i) const {
  const std::string name = "e" + std::to_string(i);
  for (const auto& [n, ref] : streams_) {
    if (n != name) continue;
    Bytes body = read_body(n, ref);
    if (ref.backend == kz9::B_STORED) return body;
    return base::_backend_decompress(body, ref.backend);
  }
  throw base::KeyError(name);
}

Bundle _open(const std::string& path) { return Bundle(path); }

Json list_entries(const std::string& path) {
  Json manifest = _open(path).manifest();
  // A name no extraction would write is damage of the bundle, told by the
  // listing as extraction tells it.
  for (const Json& rec : manifest)
    if (const std::string& name = need_text(rec, "name"); !destination(".", name)) unsafe(name);
  return manifest;
}

std::optional<std::string> destination(const std::string& outdir, const std::string& name) {
  if (name.find('\0') != std::string::npos) return std::nullopt;
  std::string joined;
  if (!name.empty() && name[0] == '/')
    joined = name;
  else if (outdir.empty())
    joined = name;
  else
    joined = outdir + (outdir.back() == '/' ? "" : "/") + name;
  const std::string dest = absolute(joined);
  std::string prefix = absolute(outdir);
  if (prefix.back() != '/') prefix += '/';  // the root already ends in one
  if (dest.size() <= prefix.size() || dest.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return dest;
}

namespace {

// extract, with the destinations the lines name: the file written, or
// (`as_check`) "check of " and the entry's name, for a check whose files
// are thrown away. The lines go to `lines`.
std::vector<std::string> extract_into(const std::string& path, const std::string& outdir,
                                      const std::optional<std::string>& entry, bool quiet, bool as_check,
                                      Made& made, std::ostream& lines);

}  // namespace

std::vector<std::string> extract(const std::string& path, const std::string& outdir,
                                 const std::optional<std::string>& entry, bool quiet) {
  Made made;
  // The lines say what was written: they are shown only once every entry
  // is in place, so a failed extraction, which takes its files back,
  // claims none of them.
  std::ostringstream lines;
  std::vector<std::string> result;
  try {
    result = extract_into(path, outdir, entry, quiet, false, made, lines);
  } catch (...) {
    made.take_back();
    throw;
  }
  std::cout << lines.str() << std::flush;
  return result;
}

namespace {

std::vector<std::string> extract_into(const std::string& path, const std::string& outdir,
                                      const std::optional<std::string>& entry, bool quiet, bool as_check,
                                      Made& made, std::ostream& lines) {
  Bundle bundle = _open(path);
  const Json& manifest = bundle.manifest();
  // Before anything is made or decoded: no entry lands on the bundle
  // itself (an entry of its own name extracted beside it, a hard link to
  // it below the folder), which would replace the file being read.
  for (size_t i = 0; i < manifest.size(); ++i) {
    const std::string& name = need_text(manifest[i], "name");
    if (entry && name != *entry) continue;
    if (const std::optional<std::string> dest = destination(outdir, name)) base::refuse_same_file(path, *dest);
  }
  make_dirs(outdir, made);
  Fd out_fd(::open(outdir.empty() ? "." : outdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (out_fd.get() < 0) base::raise_errno(errno, outdir);
  // A folder that takes no file is refused before the first entry is
  // decoded, in its own name rather than a temporary's.
  if (::faccessat(out_fd.get(), ".", W_OK | X_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EROFS))
    throw base::PermissionError("cannot extract into '" + (outdir.empty() ? std::string(".") : outdir) +
                                "': the folder is not writable");
  std::string prefix = absolute(outdir);
  if (prefix.back() != '/') prefix += '/';

  std::vector<std::string> result;
  std::map<std::string, std::string> done;  // destination -> sha256 written by this call
  for (size_t i = 0; i < manifest.size(); ++i) {
    const Json& rec = manifest[i];
    const std::string& name = need_text(rec, "name");
    if (entry && name != *entry) continue;
    const std::optional<std::string> dest = destination(outdir, name);
    if (!dest) unsafe(name);
    const std::string& sha = need_text(rec, "sha256");
    if (!entry) {
      // Two records that land on one path with different contents would
      // leave only the later file: refuse instead of losing one silently.
      auto it = done.find(*dest);
      if (it != done.end() && it->second != sha)
        throw KZ9Error("entry " + quoted_name(name) + " would replace an earlier entry with different contents");
    }

    // Digest before write: the inner container must carry the very digest
    // the manifest records, and must not be a bundle itself.
    const Bytes inner = entry_bytes(bundle, i, name);
    if (inner.size() >= 5 && kz9::is_whole_magic(BytesView(inner).substr(0, 4)) && base::byte_at(inner, 4) == BUNDLE_ID)
      throw KZ9Error("entry " + quoted_name(name) + " is a bundle inside a bundle");
    auto split = kz9::_split_integrity(inner);
    if (!split.expected || base::hex(*split.expected) != sha)
      throw KZ9Error("entry " + quoted_name(name) + " failed manifest sha256");
    // The record's sizes are what listings show: they must be the entry's.
    if (need_count(rec, "kz9_bytes") != inner.size())
      throw KZ9Error("entry " + quoted_name(name) + " failed manifest kz9_bytes");
    InnerDecode decoded = decode_inner(inner, as_check ? "check of " + shown(name) : shown(*dest));
    if (need_count(rec, "size") != decoded.data.size())
      throw KZ9Error("entry " + quoted_name(name) + " failed manifest size");

    // Walk the components below `outdir` without following links, making
    // the missing directories; the file goes in by rename, never through
    // an existing one.
    const std::string rel = dest->substr(prefix.size());
    int dirfd = ::dup(out_fd.get());
    if (dirfd < 0) base::raise_errno(errno, outdir);
    Fd dir(dirfd);
    size_t start = 0;
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', start)) {
      const std::string comp = rel.substr(start, slash - start);
      int next = open_subdir(dir.get(), comp, name, prefix + rel.substr(0, slash), made);
      dir.reset(next);
      start = slash + 1;
    }
    const std::string leaf = rel.substr(start);
    struct stat st;
    const bool stood = ::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (stood && !S_ISREG(st.st_mode)) unsafe(name);

    // The directory by its descriptor: a link swapped in meanwhile above
    // it changes nothing.
    const std::string via = "/proc/self/fd/" + std::to_string(dir.get());
    // Errors name the file as the user's folder spells it, never the
    // temporary nor the descriptor's path.
    const std::string written = (outdir.empty() || outdir == "." ? "" : outdir + (outdir.back() == '/' ? "" : "/")) + rel;
    base::TempFile tmp(via, ".part", written);
    tmp.write(decoded.data);
    decoded.data = Bytes();
    if (hash_back(tmp.fd(), written) != sha) {
      tmp.remove();
      throw KZ9Error("entry " + quoted_name(name) + " failed manifest sha256");
    }
    struct stat put;
    const bool have_put = ::fstat(tmp.fd(), &put) == 0;
    tmp.commit(via + "/" + leaf);
    if (!stood && have_put) made.files.push_back({*dest, put.st_dev, put.st_ino});
    kz9::print_decompressed(lines, decoded.report);  // the entry is in place
    kz9::print_integrity(lines, decoded.report);
    if (!quiet)
      lines << "  = " << shown(name) << " (" << base::group_u(need_count(rec, "size")) << " B, sha256 verified)"
            << std::endl;
    result.push_back(*dest);
    done[*dest] = sha;
  }
  if (entry && result.empty()) throw base::KeyError("no entry named " + quoted_name(*entry));
  return result;
}

}  // namespace

// ---- verification and subsets ----------------------------------------------

std::pair<bool, std::string> verify(const std::string& path) {
  Verification v = verification(path);
  return {v.ok, std::move(v.details)};
}

namespace {

// What `failure`, met while the bundle at `path` alone was being read and
// checked, says of the file when it says its bytes are damaged (the
// classification every decoding step uses, on a step that reads nothing of
// the user's but the file): the words every command gives the damage.
std::optional<std::string> damage_verdict(const std::string& path, std::exception_ptr failure) {
  try {
    base::rethrow_as_damage("bundle", failure);
  } catch (const base::Error& e) {
    if (base::is_damage(e)) return base::damage_words(path, e);
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

Verification verification(const std::string& path) {
  base::TempDir dir("kz9b");
  // The check's folder is ours alone and thrown away: no line names it.
  auto in_words = [&dir](std::string text) {
    for (const std::string& at : {dir.path() + "/", dir.path()})
      for (size_t p; (p = text.find(at)) != std::string::npos;) text.erase(p, at.size());
    return text;
  };
  // Called while the failure is handled: its words, and the verdict on the
  // file when its bytes are at fault.
  auto failed = [&](std::string details) {
    const std::optional<std::string> verdict = damage_verdict(path, std::current_exception());
    Verification v{false, std::move(details), verdict.has_value(), {}};
    v.verdict = verdict ? in_words(*verdict) : v.details;
    return v;
  };
  try {
    const size_t count = _open(path).manifest().size();
    Made made;
    extract_into(path, dir.path(), std::nullopt, true, true, made, std::cout);
    return {true, std::to_string(count) + " entries byte-exact", false, {}};
  } catch (const base::Error& e) {
    return failed(in_words(e.display()));
  } catch (const std::exception& e) {
    return failed(in_words(e.what()));
  }
}

std::vector<std::string> subset(const std::string& in_path, const std::string& out_path,
                                const std::vector<Selector>& sel, bool quiet) {
  const Json manifest = list_entries(in_path);
  const int64_t n = static_cast<int64_t>(manifest.size());
  std::vector<std::string> chosen;
  for (const Selector& s : sel) {
    if (const auto* pos = std::get_if<int64_t>(&s)) {
      if (*pos < -n || *pos >= n)
        throw base::IndexError("bundle position " + std::to_string(*pos) + " out of range (" + std::to_string(n) +
                               " entries)");
      chosen.push_back(need_text(manifest[static_cast<size_t>(*pos < 0 ? *pos + n : *pos)], "name"));
    } else {
      chosen.push_back(std::get<std::string>(s));
    }
  }
  base::TempDir dir("kz9");
  std::vector<std::string> paths;
  for (const std::string& name : chosen) {
    extract(in_path, dir.path(), name, true);
    paths.push_back(dir.path() + "/" + name);
  }
  create(out_path, paths, quiet);
  return chosen;
}

void install_extractor() {
  kz9::set_bundle_extractor([](const std::string& path, const std::string& outdir) {
    return extract(path, outdir).size();
  });
}

}  // namespace kz9_bundle
