/*
 * Turns lines of input into JSON-RPC answers, with tool calls handed to one worker thread. serve
 * cuts the input into lines and handle checks and answers each; a tools/call becomes a job that
 * enqueue puts in both the queue and the table of active ids, and that work takes out and run
 * answers. jobs_mu guards the queue, the table, the closing flag and each job's cancelled mark.
 * The reading thread, the worker and the progress ticker all send through write, whose first
 * failure ends the read loop. finish must join the worker before the state is freed.
 */
#include "mcp_server/server.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace kz9_mcp {

namespace {

// Dated protocol versions, newest first. None of the differences between
// them touches what this server offers (tools without output schemas).
const std::vector<std::string> kProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

const char* type_name(ToolParam::Type t) { return t == ToolParam::Type::kString ? "string" : "boolean"; }

bool has_type(const ordered_json& v, ToolParam::Type t) {
  return t == ToolParam::Type::kString ? v.is_string() : v.is_boolean();
}

// A valid request id: a text or a whole number.
bool valid_id(const ordered_json& id) { return id.is_string() || id.is_number_integer(); }

// Thrown by make_job and answered in handle. It does not derive from std::exception, so a handler
// for that type would not catch it.
struct InvalidParams {
  std::string message;
};

}  // namespace

const std::vector<std::string>& protocol_versions() { return kProtocolVersions; }

std::string fit_result_text(std::string text, size_t limit) {
  // size counts bytes as JSON writes them, cut counts raw bytes. With limit 4, the text ab"cd
  // stops at cut 3: a and b take one each, the quote two, and c would make five.
  size_t size = 0, cut = 0;
  for (; cut < text.size(); ++cut) {
    unsigned char c = static_cast<unsigned char>(text[cut]);
    size_t w = 1;
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      w = 2;
    } else if (c < 0x20) {
      w = 6;  // \u00XX
    }
    if (size + w > limit) break;
    size += w;
  }
  // Otherwise cut is at the first byte that did not fit. Stepping back over bytes of the form
  // 10xxxxxx avoids half a character: if C3 of the pair C3 A9 fitted and A9 did not, cut moves
  // back to C3 and both go.
  if (cut == text.size()) return text;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  // The note comes on top of the limit. The shift rounds down to whole MiB, 8 for the default.
  text += "\n[output truncated: a tool result is limited to " + std::to_string(limit >> 20) + " MiB]";
  return text;
}

struct Server::Impl {
  // Shared between the queue, the active table and the worker, so a cancel can still reach a job
  // that has left the queue.
  struct Job {
    ordered_json id;
    // Points into Impl::tools, which must not change while jobs exist.
    const ToolSpec* tool;
    ToolArgs args;
    std::optional<ordered_json> progress_token;
    base::CancelToken cancel;
    bool cancelled = false;  // guarded by jobs_mu
  };

  ServerOptions options;
  std::vector<ToolSpec> tools;
  int out_fd;

  std::mutex write_mu;  // one message line at a time on out_fd
  std::atomic<int> write_err{0};  // errno of the first failed write; 0 while none failed

  std::mutex jobs_mu;
  std::condition_variable jobs_cv;
  std::deque<std::shared_ptr<Job>> queue;                 // accepted, not started
  std::map<std::string, std::shared_ptr<Job>> active;     // queued or running, by id text
  // Guarded by jobs_mu; tells the worker to leave once the queue is empty.
  bool closing = false;
  std::thread worker;

  Impl(ServerOptions o, std::vector<ToolSpec> t, int fd) : options(std::move(o)), tools(std::move(t)), out_fd(fd) {}

  void write(const ordered_json& msg) {
    // Invalid UTF-8, which a tool's output may hold, is replaced instead of raising. Line breaks
    // inside strings are escaped, so the message stays on one line.
    std::string line = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line += '\n';
    // Held over the whole loop, because one message may take several partial writes and another
    // thread's line must not land between them.
    std::lock_guard<std::mutex> lock(write_mu);
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(out_fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {  // the client is gone (or cannot be written to); its answers with it
        int none = 0;
        // Swaps only while the value is still 0, so a later failure does not hide the first errno.
        // A write of zero bytes sets no errno and is recorded as EIO.
        write_err.compare_exchange_strong(none, n < 0 ? errno : EIO);
        return;
      }
      done += static_cast<size_t>(n);
    }
  }

  void reply(const ordered_json& id, ordered_json result) {
    ordered_json msg;
    msg["jsonrpc"] = "2.0";
    msg["id"] = id;
    msg["result"] = std::move(result);
    write(msg);
  }

  void error(const ordered_json& id, int code, const std::string& message) {
    ordered_json msg;
    msg["jsonrpc"] = "2.0";
    msg["id"] = id;
    msg["error"] = {{"code", code}, {"message", message}};
    write(msg);
  }

  ordered_json tools_list() const {
    ordered_json list = ordered_json::array();
    for (const auto& t : tools) {
      ordered_json props = ordered_json::object();
      ordered_json required = ordered_json::array();
      for (const auto& p : t.params) {
        ordered_json prop;
        prop["type"] = type_name(p.type);
        // Having no default is what makes a parameter required; the same test decides in make_job.
        if (p.default_value) {
          prop["default"] = *p.default_value;
        } else {
          required.push_back(p.name);
        }
        props[p.name] = std::move(prop);
      }
      ordered_json schema;
      schema["type"] = "object";
      schema["properties"] = std::move(props);
      if (!required.empty()) schema["required"] = std::move(required);
      ordered_json tool;
      tool["name"] = t.name;
      tool["description"] = t.description;
      tool["inputSchema"] = std::move(schema);
      list.push_back(std::move(tool));
    }
    return ordered_json{{"tools", std::move(list)}};
  }

  ordered_json initialize(const ordered_json& params) const {
    // The newest version is the answer unless the client names one from the list: "2024-11-05" is
    // echoed, while "1999-01-01" gets the front entry.
    std::string version = kProtocolVersions.front();
    if (params.is_object()) {
      auto it = params.find("protocolVersion");
      if (it != params.end() && it->is_string()) {
        for (const auto& v : kProtocolVersions) {
          if (*it == v) version = v;
        }
      }
    }
    ordered_json result;
    result["protocolVersion"] = version;
    result["capabilities"] = {{"tools", {{"listChanged", false}}}};
    result["serverInfo"] = {{"name", options.name}, {"version", options.version}};
    return result;
  }

  // Checks a tools/call request; raises InvalidParams.
  std::shared_ptr<Job> make_job(const ordered_json& id, const ordered_json& params) {
    if (!params.is_object()) throw InvalidParams{"Invalid params: tools/call takes an object"};
    auto name_it = params.find("name");
    if (name_it == params.end() || !name_it->is_string()) throw InvalidParams{"Invalid params: missing tool name"};
    const std::string& name = name_it->get_ref<const std::string&>();
    const ToolSpec* tool = nullptr;
    for (const auto& t : tools) {
      if (t.name == name) tool = &t;
    }
    if (!tool) throw InvalidParams{"Unknown tool: " + name};
    ordered_json given = ordered_json::object();
    auto args_it = params.find("arguments");
    // A null "arguments" counts as absent, which suits tools whose parameters all have defaults.
    if (args_it != params.end() && !args_it->is_null()) {
      if (!args_it->is_object()) throw InvalidParams{"Invalid arguments for tool " + name + ": arguments must be an object"};
      given = *args_it;
    }
    std::map<std::string, ordered_json> values;
    // Walks the declared parameters, not the given ones: unknown arguments are ignored, and every
    // declared name ends up with a value of its type, which the lookups in ToolArgs rely on.
    for (const auto& p : tool->params) {
      auto it = given.find(p.name);
      if (it == given.end()) {
        if (!p.default_value) throw InvalidParams{"Invalid arguments for tool " + name + ": missing required argument '" + p.name + "'"};
        values[p.name] = *p.default_value;
      } else if (!has_type(*it, p.type)) {
        throw InvalidParams{"Invalid arguments for tool " + name + ": '" + p.name + "' must be a " + type_name(p.type)};
      } else {
        values[p.name] = *it;
      }
    }
    std::optional<ordered_json> token;
    auto meta = params.find("_meta");
    if (meta != params.end() && meta->is_object()) {
      auto t = meta->find("progressToken");
      // An unusable token is no error; the call just runs without progress messages.
      if (t != meta->end() && valid_id(*t)) token = *t;
    }
    return std::shared_ptr<Job>(new Job{id, tool, ToolArgs(std::move(values)), std::move(token), {}, false});
  }

  void enqueue(std::shared_ptr<Job> job) {
    std::lock_guard<std::mutex> lock(jobs_mu);
    // Started on the first call, under the lock. The new thread needs jobs_mu before it can look
    // at the queue, so it finds this job there.
    if (!worker.joinable()) worker = std::thread([this] { work(); });
    // The key is the id's JSON text, which keeps the number 1 apart from the string "1". It must
    // be taken before job is moved into the queue.
    active[job->id.dump()] = job;
    queue.push_back(std::move(job));
    jobs_cv.notify_all();
  }

  void cancel(const ordered_json& params) {
    if (!params.is_object()) return;
    auto it = params.find("requestId");
    if (it == params.end() || !valid_id(*it)) return;
    std::lock_guard<std::mutex> lock(jobs_mu);
    auto job = active.find(it->dump());
    // An unknown or already finished id is normal, since a cancel can cross the answer on its way.
    if (job == active.end()) return;
    // The mark suppresses the answer, and makes work drop a job not yet started; the token tells a
    // running handler to stop.
    job->second->cancelled = true;
    job->second->cancel.cancel();
  }

  // Sends progress notifications for `job` until `done` is set.
  void tick(const Job& job, std::mutex& mu, std::condition_variable& cv, const bool& done) {
    std::unique_lock<std::mutex> lock(mu);
    // The first message goes out at once with progress 0. The lock is released only while waiting,
    // so run cannot set done in the middle of a message.
    for (int n = 0; !done; ++n) {
      ordered_json msg;
      msg["jsonrpc"] = "2.0";
      msg["method"] = "notifications/progress";
      msg["params"] = {{"progressToken", *job.progress_token}, {"progress", n}};
      write(msg);
      // Setting done ends the wait early, so a finished call does not sit out the interval.
      cv.wait_for(lock, options.progress_interval, [&] { return done; });
    }
  }

  void run(Job& job) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread ticker;
    // The thread uses run's locals by reference, so it has to be joined before run returns.
    if (job.progress_token) ticker = std::thread([&] { tick(job, mu, cv, done); });
    ToolResult result;
    try {
      result = job.tool->handler(job.args, job.cancel);
    } catch (const std::exception& e) {
      result = {std::string("error: ") + e.what(), true};
    }
    if (ticker.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mu);
        done = true;
      }
      cv.notify_all();
      // Joined before the reply, so no progress message follows the answer.
      ticker.join();
    }
    {
      std::lock_guard<std::mutex> lock(jobs_mu);
      // Removal and the cancelled check share one lock: a cancel either comes before and silences
      // the answer, or comes after and no longer finds the job.
      active.erase(job.id.dump());
      if (job.cancelled) return;  // a cancelled request is not answered
    }
    ordered_json content = ordered_json::array();
    content.push_back({{"type", "text"}, {"text", fit_result_text(std::move(result.text), options.max_result)}});
    reply(job.id, {{"content", std::move(content)}, {"isError", result.is_error}});
  }

  void work() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> lock(jobs_mu);
        jobs_cv.wait(lock, [&] { return closing || !queue.empty(); });
        // Checked on the queue, not on closing, so jobs accepted before finish are still run.
        if (queue.empty()) return;
        job = std::move(queue.front());
        queue.pop_front();
        if (job->cancelled) {
          active.erase(job->id.dump());
          continue;
        }
      }
      // Run without jobs_mu, so the reading thread can queue and cancel calls meanwhile.
      run(*job);
    }
  }

  void handle(std::string_view line) {
    if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) return;
    ordered_json msg;
    try {
      msg = ordered_json::parse(line);
    } catch (const nlohmann::json::exception&) {
      error(nullptr, kParseError, "Parse error");
      return;
    }
    if (msg.is_array()) {
      error(nullptr, kInvalidRequest, "Invalid Request: batches are not supported");
      return;
    }
    if (!msg.is_object()) {
      error(nullptr, kInvalidRequest, "Invalid Request");
      return;
    }
    auto id_it = msg.find("id");
    bool has_id = id_it != msg.end();
    // An id of another type cannot be echoed; the error then carries null.
    ordered_json id = has_id && valid_id(*id_it) ? *id_it : ordered_json(nullptr);
    auto method_it = msg.find("method");
    if (method_it == msg.end()) {
      // A response to us (we send no requests) is dropped; anything else
      // with an id is a broken request.
      if (has_id && (msg.contains("result") || msg.contains("error"))) return;
      error(id, kInvalidRequest, "Invalid Request");
      return;
    }
    auto version = msg.find("jsonrpc");
    bool well_formed = version != msg.end() && *version == "2.0" && method_it->is_string() &&
                       (!has_id || valid_id(*id_it));
    if (!has_id) {  // a notification: acted on, never answered
      // Missing params become null here, which cancel ignores.
      if (well_formed && *method_it == "notifications/cancelled") cancel(msg.value("params", ordered_json()));
      return;
    }
    if (!well_formed) {
      error(id, kInvalidRequest, "Invalid Request");
      return;
    }
    const std::string& method = method_it->get_ref<const std::string&>();
    // Missing params become an empty object, so a bare tools/call is refused for its missing tool
    // name.
    ordered_json params = msg.value("params", ordered_json::object());
    if (method == "initialize") {
      reply(id, initialize(params));
    } else if (method == "ping") {
      reply(id, ordered_json::object());
    } else if (method == "tools/list") {
      reply(id, tools_list());
    } else if (method == "tools/call") {
      try {
        // make_job throws before anything is queued, so a refused call leaves no trace.
        enqueue(make_job(id, params));
      } catch (const InvalidParams& e) {
        error(id, kInvalidParams, e.message);
      }
    } else {
      error(id, kMethodNotFound, "Method not found: " + method);
    }
  }

  void finish() {
    {
      std::lock_guard<std::mutex> lock(jobs_mu);
      closing = true;
    }
    jobs_cv.notify_all();
    // Joined without holding jobs_mu, which the worker needs to finish. A second finish, as when
    // the destructor follows serve, finds nothing to join.
    if (worker.joinable()) worker.join();
    std::lock_guard<std::mutex> lock(jobs_mu);
    // Reset so that a later call can start a new worker.
    closing = false;
  }
};

Server::Server(ServerOptions options, std::vector<ToolSpec> tools, int out_fd)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(tools), out_fd)) {}

// Destroying a thread that is still joinable would terminate the process.
Server::~Server() { impl_->finish(); }

ordered_json Server::tools_list() const { return impl_->tools_list(); }

void Server::handle_line(std::string_view line) { impl_->handle(line); }

void Server::finish() { impl_->finish(); }

int Server::write_error() const { return impl_->write_err.load(); }

void Server::serve(int in_fd) {
  std::string buf;
  bool skipping = false;  // inside a line longer than max_line
  char chunk[65536];
  while (impl_->write_err.load() == 0) {
    ssize_t n = ::read(in_fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t start = 0;
    // A chunk may hold several lines or only a piece of one; buf carries the piece over to the
    // next read.
    while (const void* hit = std::memchr(chunk + start, '\n', static_cast<size_t>(n) - start)) {
      size_t i = static_cast<size_t>(static_cast<const char*>(hit) - chunk);
      if (!skipping) {
        buf.append(chunk + start, i - start);
        impl_->handle(buf);
      }
      buf.clear();
      // The line break ends an overlong line, whose tail is dropped unhandled.
      skipping = false;
      start = i + 1;
    }
    if (!skipping) buf.append(chunk + start, static_cast<size_t>(n) - start);
    // Testing after each chunk keeps buf within max_line plus one chunk, however long the line is.
    if (!skipping && buf.size() > impl_->options.max_line) {
      impl_->error(nullptr, kParseError, "Parse error: message longer than the line limit");
      buf.clear();
      skipping = true;
    }
  }
  // The last line may lack its line break; an empty rest is ignored by handle.
  if (!skipping && impl_->write_err.load() == 0) impl_->handle(buf);
  impl_->finish();
}

}  // namespace kz9_mcp
