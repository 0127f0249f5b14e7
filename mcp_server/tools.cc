/*
 * Runs the kz9 program as a child for each tool call and turns what it gives into a result text
 * and an error flag. The lambdas made in specs() lead to compress or archive_tool, which refuse a
 * bad path before any child starts: NUL test first, then resolve_path, inside_roots and the checks
 * on the file itself. The resolved path that passed is the one handed to the child, while error
 * texts quote the path as the caller wrote it. run() starts the child and combines its streams,
 * and finish() gives a time-out or cancel its own message. compress also stamps the output before
 * and after the run, to tell whether the run changed it.
 */
#include "mcp_server/tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "container/constants.h"
#include "core/text.h"
#include "core/utf8.h"

namespace kz9_mcp {

namespace {

// getcwd reports ERANGE when the buffer is too small, so the buffer doubles until the name fits.
// On another error the answer is "/", and a relative path is then taken from the root.
std::string current_dir() {
  std::string buf(4096, '\0');
  while (!::getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE) return "/";
    buf.resize(buf.size() * 2);
  }
  // The buffer is longer than the name; building from c_str() stops at the first NUL and drops the
  // padding.
  return std::string(buf.c_str());
}

// Undoes split_components: {"a", "b"} gives "/a/b", and no components at all mean the root, not an
// empty path.
std::string join_components(const std::vector<std::string>& parts) {
  if (parts.empty()) return "/";
  std::string s;
  for (const auto& p : parts) s += "/" + p;
  return s;
}

// Empty components are dropped, so doubled, leading and trailing slashes vanish: "//a/b/" gives
// "a", "b".
std::deque<std::string> split_components(std::string_view path) {
  std::deque<std::string> parts;
  size_t i = 0;
  // With i equal to the size, find returns npos, j becomes the size, nothing is added and i moves
  // past the end, which ends the loop.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// What identifies one state of a file: a rewrite through a rename gives a
// new inode, one in place a new modification time.
struct FileStamp {
  dev_t dev;
  ino_t ino;
  off_t size;
  timespec mtime, ctime;
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// stat follows links, so a link gives the stamp of its target. Nothing is returned for a missing
// file, a dangling link or one that cannot be examined.
std::optional<FileStamp> stamp(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// True when `path` is a regular file that begins as a KZ-9 container does.
bool is_kz9_container(const std::string& path) {
  if (!is_regular_file(path)) return false;
  // O_NONBLOCK keeps the open from waiting for a writer should the path have become a FIFO since
  // the test above; O_CLOEXEC keeps the descriptor out of children.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char head[4];
  ssize_t n;
  do {
    n = ::read(fd, head, sizeof head);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // A failed read, an empty file and one shorter than four bytes all end here, so is_magic sees
  // four bytes that were really read.
  if (n != 4) return false;
  base::BytesView h(head, 4);
  return kz9::is_magic(h);
}

// A path refused for lying outside the allowed roots: a failed call, so a
// client cannot take the refusal for a tool's answer.
ToolResult outside(const std::string& path) { return {"error: path outside the allowed roots: " + path, true}; }

std::string seconds_text(std::chrono::milliseconds ms) {
  auto n = ms.count();
  if (n % 1000 == 0) return std::to_string(n / 1000);
  // Adding 1000 keeps the leading zeros: 50 ms gives "1050", then "050", then "05", and the text
  // is "0.05". The remainder is not 0 here, so the loop below stops at a digit.
  std::string frac = std::to_string(1000 + n % 1000).substr(1);
  while (frac.back() == '0') frac.pop_back();
  return std::to_string(n / 1000) + "." + frac;
}

const char* const kCompressDescription =
    "Compress a file to KZ-9 (verified lossless). `domain`: auto | columnar | json | log | ssh |\n"
    "    vcf | osm | jsondoc | dicom. Set queryable=True to use the qcolumnar codec (queryable in place,\n"
    "    still byte-exact). Returns the codec chosen, output path, sizes, ratio, and the lossless check.";
const char* const kInfoDescription =
    "Inspect a KZ-9 archive: format, codec, whether it's queryable, schema (rows/columns/types/\n"
    "    row-groups), and integrity-trailer status. Use this before querying.";
const char* const kQueryDescription =
    "Run a SQL-ish query over a queryable (qcolumnar) KZ-9 archive, reading only the blocks the\n"
    "    query touches (zone-map pushdown). Example sql:\n"
    "      SELECT c0,c1 WHERE c0 BETWEEN 100 AND 200 AND c1 >= 42000\n"
    "    Columns are c0,c1,... (or names if the file has a header). Returns the matching rows.";
const char* const kVerifyDescription =
    "Verify a KZ-9 archive's embedded SHA-256 integrity trailer: decompress, recompute the digest,\n"
    "    and confirm the data is byte-for-byte unchanged. Use this to prove an archive is untampered.";

}  // namespace

std::string combine_output(const std::string& out, const std::string& err, int returncode) {
  std::string text = out;
  // The line break is added even when standard output ends with one, so "summary\n" and "warn\n"
  // come out with an empty line between them.
  if (!base::trim(err).empty()) text += "\n" + err;
  std::string_view t = base::trim(text);
  if (t.empty()) return "(exit " + std::to_string(returncode) + ", no output)";
  return std::string(t);
}

// An input already named with ".kz9" maps to itself; compress refuses that case.
std::string default_output_path(const std::string& input_path) {
  return base::splitext(input_path).first + ".kz9";
}

std::string resolve_path(const std::string& path) {
  std::string abs = !path.empty() && path[0] == '/' ? path : current_dir() + "/" + path;
  std::deque<std::string> todo = split_components(abs);
  std::vector<std::string> done;  // resolved so far: no component is a link
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".") continue;
    // `done` holds no links, so dropping its last component climbs from where a link led, not from
    // where the link stands. At the root ".." stays at the root.
    if (name == "..") {
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(name);
    std::string here = join_components(done);
    struct stat st;
    // Past 40 links (a loop) the rest is taken as written; it cannot exist.
    if (links >= 40 || ::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    // One byte more than the reported length: a target that fills the whole buffer may have been
    // cut and is not used. A link that reports size 0 gets room for 255 bytes.
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(here.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) continue;
    target.resize(static_cast<size_t>(n));
    ++links;
    // The link's own name gives way to its target. A relative target goes on from the link's
    // directory; an absolute one starts again from the root.
    done.pop_back();
    if (!target.empty() && target[0] == '/') done.clear();
    std::deque<std::string> more = split_components(target);
    // The target's components go before the rest of the path, since they may be links or ".."
    // themselves and need the same walk.
    todo.insert(todo.begin(), more.begin(), more.end());
  }
  return join_components(done);
}

bool inside_roots(const std::string& resolved, const std::vector<std::string>& roots) {
  for (const auto& r : roots) {
    // The comparison is on text, so both sides must be resolved already. The character after the
    // prefix has to be "/", or the root /srv/data would admit /srv/database. "/" needs its own
    // case, because no resolved path has a second slash after it.
    if (r == "/" || resolved == r || (resolved.size() > r.size() && resolved.compare(0, r.size(), r) == 0 &&
                                      resolved[r.size()] == '/')) {
      return true;
    }
  }
  return false;
}

RunOutcome Kz9Tools::run(const std::vector<std::string>& args, const base::CancelToken* cancel) const {
  base::ProcessOptions o;
  o.workdir = config_.root;
  o.stdin_from = base::StdinFrom::kNull;  // stdin is the protocol channel
  // The cap holds for each stream on its own, so a result can carry up to twice as much.
  o.stdout_cap = o.stderr_cap = config_.output_cap;
  o.timeout = config_.timeout;
  o.grace = std::chrono::seconds(2);
  o.cancel = cancel;
  base::ProcessResult r = base::run_process(config_.kz9, args, o);
  // A child may write any bytes, and the cap can split a character, so both streams are converted
  // before they go into a result.
  std::string out = base::utf8_replace(r.out), err = base::utf8_replace(r.err);
  std::string cut = " truncated after " + base::group_u(config_.output_cap) + " bytes]";
  // Each notice joins its own stream before the two are combined, so it stands right after the
  // text that was cut.
  if (r.out_truncated) out += "\n[standard output" + cut;
  if (r.err_truncated) err += "\n[standard error" + cut;
  return {combine_output(out, err, r.returncode()), r.returncode(), r.timed_out, r.cancelled};
}

ToolResult Kz9Tools::finish(const RunOutcome& r) const {
  // A stopped run gives only this message; whatever the child had written by then is left out.
  if (r.timed_out) return {"error: kz9 did not finish within " + seconds_text(config_.timeout) + " seconds and was stopped", true};
  if (r.cancelled) return {"error: cancelled", true};
  // A run that failed is a failed call, with what kz9 said as its text.
  return {r.text, r.returncode != 0};
}

ToolResult Kz9Tools::compress(const std::string& input_path, const std::string& output_path, const std::string& domain,
                              bool queryable, const base::CancelToken* cancel) const {
  // A NUL byte would cut the path short at every system call and in the
  // child's argument vector: such a text names no file.
  if (input_path.find('\0') != std::string::npos) return {"error: input not found: " + input_path, true};
  std::string input = resolve_path(input_path);
  if (!inside_roots(input, config_.roots)) return outside(input_path);
  if (!is_regular_file(input)) return {"error: input not found: " + input_path, true};

  if (output_path.find('\0') != std::string::npos)
    return {"error: output path holds a NUL byte: " + output_path, true};
  // The default comes from the path as given, not the resolved one, so for an input that is a link
  // the output goes beside the link, not beside its target.
  std::string out_given = output_path.empty() ? default_output_path(input_path) : output_path;
  if (output_path.empty() && out_given == input_path) {
    return {"error: the default output path is the input itself: " + input_path + " (give output_path)", true};
  }
  // The output's directory resolved; its own name kept, so that a link
  // there is replaced, never written through.
  std::string out_abs = !out_given.empty() && out_given[0] == '/' ? out_given : current_dir() + "/" + out_given;
  // out_abs starts with "/", so a slash is always found and the part up to it is never empty.
  size_t slash = out_abs.rfind('/');
  std::string name = out_abs.substr(slash + 1);
  // An empty name, "." or ".." means a directory, so there is no last name to keep and the whole
  // path is resolved.
  std::string output = (name.empty() || name == "." || name == "..")
                           ? resolve_path(out_abs)
                           : resolve_path(out_abs.substr(0, slash + 1)) + "/" + name;
  // In the root directory the join gives "//x.kz9"; one slash goes, so that the path has the form
  // inside_roots compares.
  if (output.rfind("//", 0) == 0) output.erase(0, 1);
  // Two tests, as the last name may be a link: the place where the name stands and the place it
  // leads to must both lie inside the roots.
  if (!inside_roots(output, config_.roots) || !inside_roots(resolve_path(output), config_.roots)) {
    return outside(out_given);
  }
  std::optional<FileStamp> before = stamp(output);
  if (before) {
    std::optional<FileStamp> in = stamp(input);
    // Device and inode also match for a hard link to the input, which a comparison of the paths
    // would miss.
    if (in && in->dev == before->dev && in->ino == before->ino) {
      return {"error: the output would replace the input: " + out_given, true};
    }
    if (!is_kz9_container(output)) {
      return {"error: refusing to replace a file that is not a KZ-9 archive: " + out_given, true};
    }
    // The default name is a guess: another input of the same stem (x.csv
    // and x.log) has the same one. Only a named output replaces an archive.
    if (output_path.empty()) {
      return {"error: " + out_given + " already exists (the default output of " + input_path +
                  "); give output_path: that file's name to replace it, or another name",
              true};
    }
  }

  // Queryable means queryable: the table codec keeps its encoding even
  // where the raw fallback would be smaller.
  std::vector<std::string> args = {"compress"};
  if (queryable) args.push_back("--keep-queryable");
  // After "--" a `domain` that starts with "-" is no option. With `queryable` the caller's
  // `domain` is not used.
  args.insert(args.end(), {"--", queryable ? "qcolumnar" : domain, input, output});
  RunOutcome r = run(args, cancel);
  if (r.timed_out || r.cancelled) return finish(r);
  std::string log = r.text;
  std::optional<FileStamp> after = stamp(output);
  // The line is added only when the run ended with 0 and the file is new or its stamp changed, so
  // an old archive left as it was is not reported as this run's output.
  if (r.returncode == 0 && after && !(before && *before == *after)) {
    log += "\noutput: " + output + " (" + base::group_u(static_cast<uint64_t>(after->size)) + " bytes)";
  }
  return {log, r.returncode != 0};
}

ToolResult Kz9Tools::archive_tool(const std::string& subcommand, const std::string& kz9_path,
                                  const std::vector<std::string>& extra, const base::CancelToken* cancel) const {
  if (kz9_path.find('\0') != std::string::npos) return {"error: file not found: " + kz9_path, true};
  std::string path = resolve_path(kz9_path);
  if (!inside_roots(path, config_.roots)) return outside(kz9_path);
  if (!is_regular_file(path)) return {"error: file not found: " + kz9_path, true};
  std::vector<std::string> args = {subcommand, "--", path};
  // `extra` follows "--" and the archive, so a query text that starts with "-" is an operand too.
  args.insert(args.end(), extra.begin(), extra.end());
  return finish(run(args, cancel));
}

std::vector<ToolSpec> Kz9Tools::specs() const {
  using T = ToolParam::Type;
  std::vector<ToolSpec> s;
  // A parameter with nullopt has no default. The empty default of output_path is what compress
  // takes as "no output named".
  s.push_back({"kz9_compress", kCompressDescription,
               {{"input_path", T::kString, std::nullopt},
                {"output_path", T::kString, ordered_json("")},
                {"domain", T::kString, ordered_json("auto")},
                {"queryable", T::kBoolean, ordered_json(false)}},
               [this](const ToolArgs& a, const base::CancelToken& c) {
                 return compress(a.text("input_path"), a.text("output_path"), a.text("domain"), a.flag("queryable"), &c);
               }});
  s.push_back({"kz9_info", kInfoDescription, {{"kz9_path", T::kString, std::nullopt}},
               [this](const ToolArgs& a, const base::CancelToken& c) {
                 return archive_tool("info", a.text("kz9_path"), {}, &c);
               }});
  s.push_back({"kz9_query", kQueryDescription,
               {{"kz9_path", T::kString, std::nullopt}, {"sql", T::kString, std::nullopt}},
               [this](const ToolArgs& a, const base::CancelToken& c) {
                 return archive_tool("sql", a.text("kz9_path"), {a.text("sql")}, &c);
               }});
  s.push_back({"kz9_verify_integrity", kVerifyDescription, {{"kz9_path", T::kString, std::nullopt}},
               [this](const ToolArgs& a, const base::CancelToken& c) {
                 return archive_tool("integrity", a.text("kz9_path"), {}, &c);
               }});
  return s;
}

}  // namespace kz9_mcp
