#include "codecs/sshlog/lossless_ssh.h"

#include <cstring>

#include "codecs/sshlog/varint.h"
#include "codecs/decode_out.h"
#include "core/arriving_stream.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/lines.h"
#include "core/varint.h"

namespace sshlog_codec {

namespace {

enum LineKind : char { KIND_VERBATIM = 0, KIND_RAW = 1, KIND_TEMPLATED = 2 };

// A text stream being written: entries joined with 0x0A.
class EntryWriter {
 public:
  // Starts a new entry and returns the buffer to append its bytes to.
  Bytes& begin_entry() {
    if (any_) data_ += '\n';
    any_ = true;
    return data_;
  }
  void add(BytesView entry) { begin_entry().append(entry); }
  void reserve(size_t n) { data_.reserve(n); }
  Bytes take() { return std::move(data_); }

 private:
  Bytes data_;
  bool any_ = false;  // an entry was written (an empty one included)
};

// A text stream being read runs out with this error (an empty stream holds
// one empty entry).
constexpr const char* kEntriesUsedUp = "a stream holds fewer entries than the lines need";

// Decimal digits of a decoded varint (which may exceed 64 bits).
void append_decimal(base::DecodedOutput& out, base::Varint v) {
  char buf[40];
  size_t n = 0;
  if (v <= UINT64_MAX) {
    uint64_t w = static_cast<uint64_t>(v);
    do {
      buf[n++] = static_cast<char>('0' + w % 10);
      w /= 10;
    } while (w);
  } else {
    do {
      buf[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
      v /= 10;
    } while (v);
  }
  char* at = out.extend(n);
  while (n) *at++ = buf[--n];
}

bool has_nul(BytesView s) { return !s.empty() && std::memchr(s.data(), 0, s.size()) != nullptr; }

}  // namespace

LosslessSSH::LosslessSSH(std::optional<std::string> template_csv) {
  if (template_csv && !template_csv->empty()) library_ = TemplateLibrary(load_templates(*template_csv));
}

kz9::EncodeResult LosslessSSH::encode_bytes(BytesView input) {
  const base::SplitLines in = input_lines(input);
  kz9::LinesResult r = encode_lines(in.lines, in.trailing_nl);
  return kz9::EncodeResult{std::move(r.streams), std::move(r.stats), std::nullopt};
}

kz9::LinesResult LosslessSSH::encode_lines(const std::vector<BytesView>& lines, bool trailing_nl) {
  const size_t n = lines.size();
  Bytes flags, pids, template_ids;
  EntryWriter months, days, times, hosts, vars, rawmsgs, verbatim;
  flags.reserve(n);
  months.reserve(n * 4);
  days.reserve(n * 3);
  times.reserve(n * 9);
  uint64_t templated = 0, structured_raw = 0, verbatim_count = 0;
  std::vector<BytesView> found;  // variables of the current line

  for (BytesView line : lines) {
    std::optional<PrefixMatch> pm = match_prefix(line);
    std::optional<uint64_t> pid;
    // The prefix rebuilds exactly only when the pid is written in its
    // canonical decimal form and fits a varint.
    if (pm && !(pm->pid.size() > 1 && pm->pid[0] == '0')) pid = parse_pid(pm->pid);
    std::optional<size_t> tindex;
    if (pid) {
      tindex = library_.match(pm->message, found);
      // Variables are separated by 0x00 in `vars`: one holding 0x00 would
      // not read back, so such a line is kept verbatim.
      if (tindex && has_nul(pm->message)) {
        for (BytesView v : found)
          if (has_nul(v)) pid.reset();
      }
    }
    if (!pid) {
      // A line feed inside a line would split its entry in two on decode.
      if (!line.empty() && std::memchr(line.data(), '\n', line.size()))
        throw base::ValueError("line holds a line feed");
      flags += static_cast<char>(KIND_VERBATIM);
      verbatim.add(line);
      ++verbatim_count;
      continue;
    }
    months.add(pm->month);
    days.add(pm->day);
    times.add(pm->time);
    hosts.add(pm->host);
    base::append_varint(pids, *pid);
    if (tindex) {
      flags += static_cast<char>(KIND_TEMPLATED);
      base::append_varint(template_ids, *tindex);
      Bytes& out = vars.begin_entry();
      for (size_t i = 0; i < found.size(); ++i) {
        if (i) out += '\0';
        out += found[i];
      }
      ++templated;
    } else {
      flags += static_cast<char>(KIND_RAW);
      rawmsgs.add(pm->message);
      ++structured_raw;
    }
  }

  Bytes meta;
  base::append_varint(meta, n);
  meta += static_cast<char>(trailing_nl ? 1 : 0);

  kz9::LinesResult r;
  r.streams.set("meta", std::move(meta));
  r.streams.set("templates", library_.texts_stream());
  r.streams.set("flags", std::move(flags));
  r.streams.set("months", months.take());
  r.streams.set("days", days.take());
  r.streams.set("times", times.take());
  r.streams.set("hosts", hosts.take());
  r.streams.set("pids", std::move(pids));
  r.streams.set("template_ids", std::move(template_ids));
  r.streams.set("vars", vars.take());
  r.streams.set("rawmsgs", rawmsgs.take());
  r.streams.set("verbatim", verbatim.take());
  r.stats.set("lines", base::Value(static_cast<uint64_t>(n)));
  r.stats.set("templated", base::Value(templated));
  r.stats.set("structured_raw", base::Value(structured_raw));
  r.stats.set("verbatim", base::Value(verbatim_count));
  return r;
}

namespace {

void render(TemplateLibrary& library, const base::DecodeStreams& in, kz9::DecodeOut& output) {
  const base::StreamSet& streams = in.whole;
  if (const Bytes* t = streams.find("templates")) library.replace_texts(*t);

  const Bytes& meta = streams.at("meta");
  auto [count, after] = decode_varint(meta, 0);
  if (after >= meta.size()) throw base::IndexError("meta holds no trailing-newline flag");
  const bool trailing_nl = meta[after] == 1;

  const Bytes& flags = streams.at("flags");
  base::EntryCursor months = in.entries("months"), days = in.entries("days"), times = in.entries("times"),
                        hosts = in.entries("hosts"), vars = in.entries("vars"), rawmsgs = in.entries("rawmsgs"),
                        verbatim = in.entries("verbatim");
  const Bytes& pids = streams.at("pids");
  const Bytes& template_ids = streams.at("template_ids");
  size_t pid_pos = 0, tid_pos = 0;

  // Output size estimate: every stored byte once, a fixed prefix cost per
  // structured line and the average template literal per templated line.
  // It is derived from the streams actually present (never from the
  // declared count) and capped at a few times their size, so a hostile
  // stream set cannot make decode reserve much more than it holds.
  if (!in.arriving_name) {
    uint64_t stored = 0;
    for (const auto& kv : streams) stored += kv.second.size();
    const size_t used_flags = count < flags.size() ? static_cast<size_t>(count) : flags.size();
    uint64_t structured = 0, templated = 0;
    for (size_t k = 0; k < used_flags; ++k) {
      structured += flags[k] != KIND_VERBATIM;
      templated += flags[k] == KIND_TEMPLATED;
    }
    const uint64_t estimate =
        stored + used_flags + structured * 40 + templated * library.average_literal_size();
    output.reserve(std::min(estimate, 4 * stored));
  }
  base::DecodedOutput& out = output.cursor();
  std::vector<BytesView> line_vars;

  for (base::Varint i = 0; i < count; ++i) {
    if (i >= flags.size()) throw base::IndexError("flags hold fewer entries than the line count");
    output.line_end();
    if (i) out += '\n';
    const char f = flags[static_cast<size_t>(i)];
    if (f == KIND_VERBATIM) {
      out += verbatim.next(kEntriesUsedUp);
      continue;
    }
    // Each field is copied out before the next cursor is read: an entry
    // is valid only until its cursor moves on.
    out += months.next(kEntriesUsedUp);
    out += ' ';
    out += days.next(kEntriesUsedUp);
    out += ' ';
    out += times.next(kEntriesUsedUp);
    out += ' ';
    out += hosts.next(kEntriesUsedUp);
    auto [pid, next_pid] = decode_varint(pids, pid_pos);
    pid_pos = next_pid;
    out += " sshd[";
    append_decimal(out, pid);
    out += "]: ";
    if (f == KIND_TEMPLATED) {
      auto [tindex, next_tid] = decode_varint(template_ids, tid_pos);
      tid_pos = next_tid;
      BytesView entry = vars.next(kEntriesUsedUp);
      line_vars.clear();
      if (!entry.empty()) {
        size_t start = 0;
        while (true) {
          size_t z = entry.find('\0', start);
          line_vars.push_back(entry.substr(start, z == BytesView::npos ? BytesView::npos : z - start));
          if (z == BytesView::npos) break;
          start = z + 1;
        }
      }
      library.fill(out, tindex, line_vars);
    } else {
      // Kind 1, and any unknown kind, carries its message as it was.
      out += rawmsgs.next(kEntriesUsedUp);
    }
  }
  if (trailing_nl) out += '\n';
}

}  // namespace

Bytes LosslessSSH::decode(const base::StreamSet& streams) {
  kz9::DecodeOut out;
  render(library_, base::DecodeStreams{streams}, out);
  return out.finish();
}

void LosslessSSH::decode_into(const base::StreamSet& streams, const DecodeSink& sink) {
  kz9::DecodeOut out(&sink);
  render(library_, base::DecodeStreams{streams}, out);
  out.finish();
}

void LosslessSSH::decode_arriving(const base::StreamSet& streams, const std::string& name,
                                  base::ArrivingStream& arriving, const DecodeSink& sink) {
  kz9::DecodeOut out(&sink);
  render(library_, base::DecodeStreams{streams, &name, &arriving}, out);
  out.finish();
}

std::optional<TemplateMatch> LosslessSSH::match_template(BytesView msg) const {
  TemplateMatch m;
  std::optional<size_t> i = library_.match(msg, m.vars);
  if (!i) return std::nullopt;
  m.index = *i;
  return m;
}

Bytes LosslessSSH::_fill_template(size_t tindex, const std::vector<BytesView>& vars_) const {
  Bytes out;
  library_.fill(out, tindex, vars_);
  return out;
}

}  // namespace sshlog_codec
