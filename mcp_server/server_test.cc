// The server program fed raw protocol lines: broken and odd messages get
// their JSON-RPC errors (or none), the server keeps serving after each, and
// it exits 0 with a clean standard error when its input ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/process.h"
#include "mcp_server/server.h"

namespace {

using nlohmann::json;

const std::string kServer = std::string(KZ9_BUILD_DIR) + "/mcp_server/kz9_mcp";

struct Session {
  int status;
  std::vector<json> answers;  // every line of standard output, parsed
  std::string err;
};

Session run_server(const std::vector<std::string>& lines, const std::vector<std::string>& args = {},
                   std::vector<std::pair<std::string, std::string>> env = {}) {
  // The input is a file, so the server meets end of input and exits by itself. The same directory
  // is its working directory, and so its default root.
  base::TempDir dir("kz9-mcp-raw");
  std::string input;
  for (const auto& l : lines) input += l + "\n";
  base::write_file(dir.path() + "/in", input);
  base::ProcessOptions o;
  o.workdir = dir.path();
  o.stdin_from = base::StdinFrom::kFile;
  o.stdin_path = dir.path() + "/in";
  // Turns a server that hangs into a failure instead of a stuck test run.
  o.timeout = std::chrono::seconds(60);
  o.env = std::move(env);
  base::ProcessResult r = base::run_process(kServer, args, o);
  Session s{r.returncode(), {}, r.err};
  size_t start = 0;
  while (start < r.out.size()) {
    size_t nl = r.out.find('\n', start);
    EXPECT_NE(nl, std::string::npos) << "every answer ends its line";
    // Without this break, npos + 1 would wrap to 0 and the loop would start over for good.
    if (nl == std::string::npos) break;
    // Parsing throws on a line that is not JSON, so stray output also fails the test.
    s.answers.push_back(json::parse(r.out.substr(start, nl - start)));
    start = nl + 1;
  }
  return s;
}

// Has no message, to be compared with an answer that went through without_message: codes and ids
// are pinned, wording is not.
json error_of(int code, json id) { return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}}}}; }

// The answer without the human-readable message.
json without_message(json a) {
  if (a.contains("error")) a["error"].erase("message");
  return a;
}

TEST(McpServerRaw, BrokenMessagesGetTheirErrorsAndTheServerKeepsServing) {
  // Fourteen lines give ten answers. The two notifications, the stray response and the empty line
  // get none.
  Session s = run_server({
      R"({"jsonrpc":"2.0","id":1,"method":"ping")",                       // cut short
      "not json at all",
      R"([{"jsonrpc":"2.0","id":2,"method":"ping"}])",                    // a batch
      R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})",            // not offered
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",        // never answered
      R"({"jsonrpc":"2.0","method":"no/such/notification"})",             // nor this
      R"({"jsonrpc":"2.0","id":"r1","result":{}})",                       // a response to nobody
      R"({"jsonrpc":"1.0","id":4,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"kz9_nothing"}})",
      R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"kz9_info","arguments":{"kz9_path":7}}})",
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"kz9_query","arguments":{"kz9_path":"a.kz9"}}})",
      R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"kz9_compress","arguments":{"input_path":"a","queryable":"yes"}}})",
      "",
      R"({"jsonrpc":"2.0","id":"last","method":"ping"})",
  });
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.err, "");
  // The order is certain because no tool call here passes its checks: every answer comes from the
  // reading thread, none from the worker. The first three ids are null, since neither unparsed
  // text nor a batch yields an id.
  std::vector<json> want = {
      error_of(-32700, nullptr), error_of(-32700, nullptr), error_of(-32600, nullptr), error_of(-32601, 3),
      error_of(-32600, 4),       error_of(-32602, 5),       error_of(-32602, 6),       error_of(-32602, 7),
      error_of(-32602, 8),       {{"jsonrpc", "2.0"}, {"id", "last"}, {"result", json::object()}},
  };
  // Stops the test on a wrong count, as the loop below indexes both lists.
  ASSERT_EQ(s.answers.size(), want.size()) << json(s.answers).dump();
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(without_message(s.answers[i]), want[i]) << i;
    if (s.answers[i].contains("error")) {
      EXPECT_TRUE(s.answers[i]["error"]["message"].is_string());
    }
  }
  // Index 5 is the call with id 5: three null-id errors come first, then ids 3 and 4.
  EXPECT_EQ(s.answers[5]["error"]["message"], "Unknown tool: kz9_nothing");
  EXPECT_EQ(s.answers[7]["error"]["message"], "Invalid arguments for tool kz9_query: missing required argument 'sql'");
}

TEST(McpServerRaw, InitializeEchoesAKnownVersionAndOffersTheNewestOtherwise) {
  Session s = run_server({
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"0"}}})",
      R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"1999-01-01","capabilities":{},"clientInfo":{"name":"t","version":"0"}}})",
  });
  ASSERT_EQ(s.answers.size(), 2u);
  EXPECT_EQ(s.answers[0]["result"]["protocolVersion"], "2024-11-05");
  // Compared with the server's own list, so adding a newer version there needs no change here.
  EXPECT_EQ(s.answers[1]["result"]["protocolVersion"], kz9_mcp::protocol_versions().front());
  EXPECT_EQ(s.answers[0]["result"]["serverInfo"]["name"], "kz9");
  EXPECT_TRUE(s.answers[0]["result"]["capabilities"]["tools"].is_object());
}

TEST(McpServerRaw, AnOverlongLineIsAParseErrorAndTheNextLineIsRead) {
  // The padding of 17 MiB exceeds the default line limit of 16 MiB, while the message itself is
  // valid JSON. Only its length can make it fail.
  std::string huge = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" + std::string(17 << 20, 'x') + "\"}}";
  Session s = run_server({huge, R"({"jsonrpc":"2.0","id":2,"method":"ping"})"});
  ASSERT_EQ(s.answers.size(), 2u);
  // The id is null although the line holds 1, because an overlong line is dropped unparsed.
  EXPECT_EQ(without_message(s.answers[0]), error_of(-32700, nullptr));
  // Shows that skipping stops at the line break and that the next message is read whole.
  EXPECT_EQ(s.answers[1]["id"], 2);
}

TEST(McpServerRaw, ABadRootOrTimeoutSettingIsAUsageError) {
  Session s = run_server({}, {"--root", "/no/such/dir"});
  // Status 2 comes from the usage error, raised before the server reads any input, hence no
  // answers.
  EXPECT_EQ(s.status, 2);
  EXPECT_TRUE(s.answers.empty());
  // Searched for, not compared whole, because the usage text is printed before the message.
  EXPECT_NE(s.err.find("kz9_mcp: error: --root is not a directory: /no/such/dir"), std::string::npos) << s.err;

  // No --root is given, so the default root passes and the timeout check, which comes after the
  // roots, is reached.
  s = run_server({}, {}, {{"KZ9_MCP_TIMEOUT", "soon"}});
  EXPECT_EQ(s.status, 2);
  EXPECT_NE(s.err.find("kz9_mcp: error: KZ9_MCP_TIMEOUT must be a positive number of seconds: 'soon'"),
            std::string::npos)
      << s.err;
}

}  // namespace
