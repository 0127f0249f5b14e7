#include "apps/media/cli.h"

#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <string>

#include "apps/media/build.h"
#include "apps/media/ops.h"
#include "apps/media/queries.h"
#include "core/args/args.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"

namespace kz9_media {
namespace {

// The most frames a build takes from a video.
constexpr int64_t kBuildFrameLimit = 120;

const char kOps[] = "build|info|query|get|clip|export|redact|verify ...";
const char kQueryKinds[] = "query kinds: time t0 t1 | motion [z] | cuts | similar i";

// Each operation's words and what it does, for the help.
struct OpHelp {
  const char* op;
  const char* words;
  std::string what;
};
const OpHelp kOpHelp[] = {
    {"build", "VIDEO OUT.kz9 [STEP]",
     "every STEP-th frame of a video (at most " + std::to_string(kBuildFrameLimit) + ") as PNG packets"},
    {"info", "CONTAINER", "frame count, rate, duration, resolution and size"},
    {"query", "CONTAINER time T0 T1 | motion [Z] | cuts | similar I", "frame positions, from the index alone"},
    {"get", "CONTAINER I [OUT.png]", "one frame, checked against its digest"},
    {"clip", "CONTAINER OUT.kz9 I,J,...", "the listed frames as a new, verified container"},
    {"export", "CONTAINER OUT.gif I,J,...", "the listed frames as an animated GIF"},
    {"redact", "CONTAINER OUT.kz9 I,J,...", "a copy with the listed frames made black"},
    {"verify", "CONTAINER", "every payload against its digest (status 2 when one differs)"},
};

bool is_help(const std::string& word) { return word == "-h" || word == "--help"; }

// The help of the whole command line (op none) or of one operation.
std::string help_text(const std::string& prog, const OpHelp* op) {
  if (op)
    return "usage: " + prog + " " + op->op + " " + op->words + "\n\n" + op->what +
           "\n\nWords after the last one above are ignored.\n";
  std::string h = "usage: " + prog + " " + kOps +
                  "\n\nThe media frame container: frames behind an index of times, digests and perceptual "
                  "features.\n\n";
  for (const OpHelp& o : kOpHelp) h += "  " + prog + " " + o.op + " " + o.words + "\n      " + o.what + "\n";
  return h + "\nWords after an operation's last are ignored.\n";
}

// The number words of the operations, named as the help names them, with
// the values a run can use: a frame step of 1 or more, frame numbers from
// 0 (counted from the first frame; the index's own count bounds them from
// above), finite times and thresholds.
using kz9_args::ArgKind;
const kz9_args::ArgSpec kStep{.name = "STEP", .kind = ArgKind::Int, .def = {}, .min = 1};
const kz9_args::ArgSpec kFrame{.name = "I", .kind = ArgKind::Int, .def = {}, .min = 0};
const kz9_args::ArgSpec kListItem{.name = "I,J,...", .kind = ArgKind::Int, .def = {}, .min = 0};
const kz9_args::ArgSpec kStart{.name = "T0", .kind = ArgKind::Real, .def = {}};
const kz9_args::ArgSpec kEnd{.name = "T1", .kind = ArgKind::Real, .def = {}};
const kz9_args::ArgSpec kThreshold{.name = "Z", .kind = ArgKind::Real, .def = {}};

// A number word the operation cannot take, in the argument parser's words
// ("argument I: must not be negative, got -1").
struct Refused {
  std::string words;
};

// The number `text` as the argument `arg` reads it; Refused when `arg` does not take it.
kz9_args::ArgValue number(const kz9_args::ArgSpec& arg, const std::string& text) {
  kz9_args::NumberRead r = kz9_args::read_number(arg, text);
  if (!r.refusal.empty()) throw Refused{std::move(r.refusal)};
  return r.value;
}
int64_t integer(const kz9_args::ArgSpec& arg, const std::string& text) { return std::get<int64_t>(number(arg, text)); }
double real(const kz9_args::ArgSpec& arg, const std::string& text) { return std::get<double>(number(arg, text)); }

// "1,2,3": every item a frame number; an empty item is refused.
std::vector<int64_t> parse_index_list(const std::string& text) {
  std::vector<int64_t> out;
  size_t pos = 0;
  while (true) {
    const size_t comma = text.find(',', pos);
    out.push_back(integer(kListItem, text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

// Refuses words `a` that stop before the last of `names` (the help's names
// of the words from the first on): a missing word is a usage error, named
// with every other missing one as the argument parser names them. Words
// past them are ignored.
void require(const std::vector<std::string>& a, std::initializer_list<const char*> names) {
  std::string missing;
  size_t k = 0;
  for (const char* name : names)
    if (k++ >= a.size()) missing += (missing.empty() ? "" : ", ") + std::string(name);
  if (!missing.empty()) throw Refused{"the following arguments are required: " + missing};
}

// Kilobytes (1000 bytes), no decimals, ties to even.
std::string kilobytes(uint64_t bytes) { return base::fixed(static_cast<double>(bytes) / 1000.0, 0); }

std::string list_text(const std::vector<size_t>& v) {
  std::string s = "[";
  for (size_t k = 0; k < v.size(); ++k) s += (k ? ", " : "") + std::to_string(v[k]);
  return s + "]";
}

// With "-" as the output the file goes to standard output: the run's line
// then goes to standard error.
std::ostream& report_for(const std::string& dest, std::ostream& out, std::ostream& err) {
  return dest == "-" ? err : out;
}

// A container, frame or GIF is no text for a terminal: refused (status 2)
// before anything is read, as compress refuses an archive.
bool refuse_terminal(const std::string& dest, const std::string& prog, const std::string& op, const char* what,
                     std::ostream& err) {
  if (!base::is_terminal_output(dest)) return false;
  err << "error: " << base::terminal_refusal(what, prog + " " + op + " ... - > out") << "\n";
  return true;
}

// Runs operation `op` (one of kOpHelp's, or refused) on its words `a`.
int run_op(const std::string& op, const std::vector<std::string>& a, std::ostream& out, std::ostream& err,
           const std::string& prog) {
  if (op == "build") {
    require(a, {"VIDEO", "OUT.kz9"});
    const std::string& video = a[0];
    const std::string& dest = a[1];
    const int64_t every = a.size() > 2 ? integer(kStep, a[2]) : 1;
    if (refuse_terminal(dest, prog, op, "the container", err)) return 2;
    refuse_output(video, dest);
    const VideoFrames v = open_video(video, kBuildFrameLimit, every);
    const BuildResult r = build(v.frames, dest, v.fps);
    std::ostream& report = report_for(dest, out, err);
    report << "built " << r.frames << " frames -> " << base::display_name(dest) << " (" << kilobytes(r.bytes) << " KB)\n";
    if (v.capped())
      report << "note: a build keeps at most " << kBuildFrameLimit << " frames; later frames of " << base::display_name(video)
          << " were left out\n";
    return 0;
  }
  if (op == "info") {
    require(a, {"CONTAINER"});
    const MediaInfo m = info(a[0]);
    out << "{'frames': " << m.frames << ", 'fps': " << base::float_repr(m.fps)
        << ", 'duration_s': " << (m.duration_s ? base::float_repr(*m.duration_s) : "0")
        << ", 'resolution': " << base::text_literal(m.resolution) << ", 'bytes': " << m.bytes << "}\n";
    return 0;
  }
  if (op == "verify") {
    require(a, {"CONTAINER"});
    const VerifyResult v = verify(a[0]);
    out << "verify: ok=" << (v.ok ? "True" : "False");
    if (v.first_bad) out << ", tampered_frame=" << *v.first_bad;
    out << "\n";
    return v.ok ? 0 : 2;
  }
  if (op == "get") {
    require(a, {"CONTAINER", "I"});
    const std::string& container = a[0];
    const std::string& number = a[1];
    const int64_t i = integer(kFrame, number);
    const std::optional<std::string> dest = a.size() > 2 ? std::optional<std::string>(a[2]) : std::nullopt;
    if (dest && refuse_terminal(*dest, prog, op, "the frame", err)) return 2;
    const auto [frame, sha] = get(container, i, dest);
    report_for(dest.value_or(""), out, err) << "frame " << base::display_name(number) << " -> " << (dest ? base::display_name(*dest) : "(in-memory)") << "  sha256=" << sha.substr(0, 16)
        << "\xE2\x80\xA6\n";
    return 0;
  }
  if (op == "query") {
    require(a, {"CONTAINER", "time|motion|cuts|similar"});
    const std::string& container = a[0];
    const std::string& kind = a[1];
    if (kind != "time" && kind != "motion" && kind != "cuts" && kind != "similar") {
      err << kQueryKinds << "\n";
      return 2;
    }
    std::vector<size_t> result;
    if (kind == "time") {
      require(a, {"CONTAINER", "time", "T0", "T1"});
      const double t0 = real(kStart, a[2]), t1 = real(kEnd, a[3]);
      result = query_time(container, t0, t1);
    } else if (kind == "motion") {
      result = query_motion(container, a.size() > 2 ? real(kThreshold, a[2]) : 1.0);
    } else if (kind == "cuts") {
      result = scene_cuts(container);
    } else {
      require(a, {"CONTAINER", "similar", "I"});
      for (const auto& [pos, dist] : query_similar(container, integer(kFrame, a[2])))
        result.push_back(pos);
    }
    out << list_text(result) << "\n";
    return 0;
  }
  if (op == "clip" || op == "export" || op == "redact") {
    require(a, {"CONTAINER", op == "export" ? "OUT.gif" : "OUT.kz9", "I,J,..."});
    const std::string& container = a[0];
    const std::string& dest = a[1];
    const std::vector<int64_t> indices = parse_index_list(a[2]);
    if (refuse_terminal(dest, prog, op, op == "export" ? "the GIF" : "the container", err)) return 2;
    std::ostream& report = report_for(dest, out, err);
    if (op == "clip") {
      const ClipResult r = clip(container, indices, dest);
      report << "clip " << indices.size() << " frames -> " << base::display_name(dest) << " (" << kilobytes(r.bytes) << " KB, verified)\n";
    } else if (op == "export") {
      export_gif(container, indices, dest);
      report << "exported -> " << base::display_name(dest) << "\n";
    } else {
      const RedactResult r = redact(container, indices, dest);
      report << "redacted " << r.redacted << " frames -> " << base::display_name(dest) << "\n";
    }
    return 0;
  }
  err << "unknown media op: " << base::display_name(op) << "\n";
  return 2;
}

}  // namespace

int cli(const std::vector<std::string>& argv) { return cli(argv, std::cout, std::cerr); }

int cli(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err, const std::string& prog) {
  if (argv.empty()) {
    err << "usage: " << prog << " " << kOps << "\n";
    return 2;
  }
  const std::string& op = argv[0];
  const std::vector<std::string> a(argv.begin() + 1, argv.end());
  // -h or --help in place of the operation, or as its first word.
  if (is_help(op)) {
    out << help_text(prog, nullptr);
    return 0;
  }
  for (const OpHelp& o : kOpHelp) {
    if (op == o.op && !a.empty() && is_help(a[0])) {
      out << help_text(prog, &o);
      return 0;
    }
  }
  try {
    return run_op(op, a, out, err, prog);
  } catch (const Refused& r) {
    // Before any file is opened: the operation's usage line and the
    // refusal, as the argument parser refuses a value.
    for (const OpHelp& o : kOpHelp)
      if (op == o.op) err << "usage: " << prog << " " << o.op << " " << o.words << "\n";
    err << prog << " " << op << ": error: " << r.words << "\n";
    return 2;
  }
}

}  // namespace kz9_media
