/*
 * Exercises the chained ledger on real files in temporary folders: records are appended, then the
 * bytes, chain values and heads read back are compared with fixed text or with values built from
 * chain_of and ledger_line. The fixed line pins the stored form byte for byte, so a change to
 * escaping, number text or member order shows as a mismatch. Further cases give the readers mixed
 * line ends, blank lines and damaged lines.
 */
#include "agents/ledger/ledger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "core/files.h"

namespace {

using base::Json;

std::string read_text(const std::string& path) { return base::read_file(path); }

// Expected lines and chains were produced by an independent JSON writer
// (sorted keys, ", " and ": ", ASCII escapes) and SHA-256 tool.
Json sample_record() {
  // The keys are not in sorted order, so the stored line and the text hashed for its chain differ:
  // nested is stored as z, a but hashed as a, z.
  Json r = Json::object();
  r["table"] = "ev\xc3\xa9nts";
  r["watermark"] = "ts";
  r["action"] = "archived";
  r["rows"] = 3;
  r["wm_low"] = 1;
  r["wm_high"] = 2.5;
  r["nested"] = Json::object();
  r["nested"]["z"] = Json::array({1, "\xf0\x9f\x98\x80"});
  r["nested"]["a"] = nullptr;
  r["ratio"] = 1e16;
  r["small"] = 1e-05;
  r["flag"] = true;
  return r;
}
const char* kFirstLine =
    "{\"table\": \"ev\\u00e9nts\", \"watermark\": \"ts\", \"action\": \"archived\", \"rows\": 3, \"wm_low\": 1, "
    "\"wm_high\": 2.5, \"nested\": {\"z\": [1, \"\\ud83d\\ude00\"], \"a\": null}, \"ratio\": 1e+16, \"small\": "
    "1e-05, \"flag\": true, \"chain\": \"8ea571d520b5944f6175a806e453d50a7a6f43a1c0e3afc34ee5fe7e5576523a\"}";
// The SHA-256 of kFirstLine's chain text followed by the second record with its keys sorted, {"a":
// -7, "b": "x|y"}.
const char* kSecondChain = "22540d4566d22c9eac5353a1781fb3abd58423159703cb5005eb5cc05ee15e6b";

TEST(Ledger, AppendedLinesMatchAnIndependentWriterAndChainInOrder) {
  base::TempDir dir;
  std::string path = dir.path() + "/l.jsonl";
  Json second = Json::object();
  second["b"] = "x|y";
  second["a"] = -7;
  Json first = sample_record();
  auto chains = kz9_ledger::append_records(path, {first}, true);
  EXPECT_EQ(read_text(path), std::string(kFirstLine) + "\n");
  EXPECT_FALSE(first.contains("chain"));  // the caller's record stays as it was
  // This call learns the first chain only from the file, whose last line it reads back before
  // appending.
  chains = kz9_ledger::append_records(path, {second}, false);
  ASSERT_EQ(chains.size(), 1u);
  EXPECT_EQ(chains[0], kSecondChain);
  // Several records in one call chain one after the other.
  base::TempDir dir2;
  std::string path2 = dir2.path() + "/l.jsonl";
  chains = kz9_ledger::append_records(path2, {first, second}, false);
  EXPECT_EQ(read_text(path2), read_text(path));
  EXPECT_EQ(kz9_ledger::file_chain_head(path2), kSecondChain);
}

TEST(Ledger, AppendEndsALastLineThatLacksItsLineEnd) {
  base::TempDir dir;
  std::string path = dir.path() + "/l.jsonl";
  for (std::string old : {"{\"chain\": \"a\"}", "{\"chain\": \"a\"}\r"}) {
    base::write_file(path, old);
    Json rec{{"n", 1}};
    kz9_ledger::append_records(path, {rec}, false);
    // A lone CR already ends the old line, so nothing is inserted; after a closing brace an LF
    // comes first. Both ways the new chain starts from "a".
    std::string sep = old.back() == '\r' ? "" : "\n";
    EXPECT_EQ(read_text(path), old + sep + kz9_ledger::ledger_line(rec, kz9_ledger::chain_of("a", rec)) + "\n");
  }
}

TEST(Ledger, ChainHeadSkipsBlankLinesAndHonoursEveryLineEnd) {
  struct Case {
    std::string text;
    std::string head;
  };
  std::string long_pad(200000, ' ');  // longer than one backward read
  // The padded case is 400040 bytes, so the backward reader needs seven reads of at most 65536
  // bytes: four to get past the blank last line, and the seventh to reach the start of the record
  // before it.
  std::vector<Case> cases = {
      {"", ""},
      {"\n\n  \n", ""},
      {"{\"chain\": \"a\"}\n", "a"},
      {"{\"chain\": \"a\"}\n{\"chain\": \"b\"}", "b"},
      {"{\"chain\": \"a\"}\r\n{\"chain\": \"b\"}\r\n\r\n \r\n", "b"},
      {"{\"chain\": \"a\"}\r{\"chain\": \"b\"}\r", "b"},
      {"{\"chain\": \"a\"}\n{\"x\": \"" + long_pad + "\", \"chain\": \"c\"}\n" + long_pad + "\n", "c"},
      {"not json\n{\"chain\": \"a\"}\n", "a"},  // only the last record line is read
      {"{\"chain\": \"a\"}\n\xe2\x80\x83\n", "a"},  // an em space alone is blank
  };
  base::TempDir dir;
  for (const auto& c : cases) {
    std::string path = dir.path() + "/h.jsonl";
    base::write_file(path, c.text);
    EXPECT_EQ(kz9_ledger::file_chain_head(path), c.head) << c.text.substr(0, 80);
    EXPECT_EQ(kz9_ledger::chain_head(c.text), c.head);
  }
  EXPECT_EQ(kz9_ledger::file_chain_head(dir.path() + "/missing"), "");
}

TEST(Ledger, BadLastLineRefusesTheAppendAndLeavesTheFile) {
  struct Case {
    std::string text;
    std::string kind;
  };
  std::vector<Case> cases = {
      {"{\"chain\": \"a\"}\n{\"cut\": ", "JSONDecodeError"},
      {"{\"chain\": \"a\"}\n[1]\n", "TypeError"},
      {"{\"chain\": \"a\"}\n{\"rows\": 1}\n", "KeyError"},
      {"{\"chain\": 5}\n", "TypeError"},
      {"{\"chain\": \"\xff\"}\n", "UnicodeDecodeError"},
  };
  base::TempDir dir;
  for (const auto& c : cases) {
    std::string path = dir.path() + "/b.jsonl";
    base::write_file(path, c.text);
    try {
      // The head is read before the file is opened for writing, so an error there leaves the bytes
      // as they were.
      kz9_ledger::append_records(path, {Json{{"a", 1}}}, false);
      ADD_FAILURE() << "appended after " << c.text;
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.kind()), c.kind) << c.text;
    }
    EXPECT_EQ(read_text(path), c.text);
  }
}

TEST(Ledger, RecordReaderStreamsRecordsAndRefusesBadLines) {
  base::TempDir dir;
  std::string path = dir.path() + "/r.jsonl";
  // Reading up to LF gives four pieces; the last still holds a CR and is split into records 2 and
  // 3.
  base::write_file(path, "{\"n\": 1}\r\n\n  \n{\"n\": 2}\r{\"n\": 3}");
  std::vector<int> seen;
  kz9_ledger::for_each_record(path, [&](const Json& r) { seen.push_back(r.at("n").get<int>()); });
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  kz9_ledger::for_each_record(dir.path() + "/missing", [&](const Json&) { ADD_FAILURE(); });
  base::write_file(path, "{\"n\": 1}\nnot json\n");
  EXPECT_THROW(kz9_ledger::for_each_record(path, [](const Json&) {}), base::JSONDecodeError);
  // 0xC3 opens a two-byte UTF-8 sequence but a quote follows; encoding is checked before the JSON
  // is parsed, which decides the error kind.
  base::write_file(path, "{\"n\": \"\xc3\"}\n");
  EXPECT_THROW(kz9_ledger::for_each_record(path, [](const Json&) {}), base::UnicodeDecodeError);
}

}  // namespace
