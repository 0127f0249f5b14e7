// The store: key rules, listing, verified puts and exact gets, metadata
// with its trust rule, deletion, the caches and the encode bound.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "container/pipeline_test_codecs.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/sha256.h"
#include "services/kz9_cloud/constants.h"
#include "services/kz9_cloud/store_test_support.h"

namespace kz9_cloud {
namespace {
using testing::StoreTest;
namespace fs = std::filesystem;

// The initializer runs before main, so the environment is registered before any test starts.
// GoogleTest takes ownership of the pointer, so nothing here may delete it. The variable exists
// for that side effect alone.
[[maybe_unused]] ::testing::Environment* const kTmp = ::testing::AddGlobalTestEnvironment(new testing::PrivateTmp);

// Reads a whole file as bytes. A file that cannot be opened gives an empty string rather than an
// error, so comparing with a text that is not empty also proves that the file exists.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Writes a file directly, replacing its content and making the folders above it. The stream is a
// temporary that closes at the end of the statement, so the bytes are there for the next read.
// This goes round put, so no sidecar appears unless a test writes one.
void spit(const std::string& p, const std::string& data) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// The mapping drops empty segments and "." segments, except a "." at the end, which stays as a
// name: "a/." becomes the file "..kz9" in folder a. A segment that is exactly ".." is refused,
// while ".." inside a longer name, as in "a..b", is ordinary text.
TEST_F(StoreTest, KeysMapToPathsBelowTheRootOrAreInvalid) {
  const std::string r = root();
  const std::pair<const char*, std::string> valid[] = {
      {"a/b", r + "/a/b.kz9"},  {"/a/b/", r + "/a/b.kz9"}, {"a//b", r + "/a/b.kz9"},
      {"a/./b", r + "/a/b.kz9"}, {".", r + "/..kz9"},      {"a/.", r + "/a/..kz9"},
      {"..a", r + "/..a.kz9"},  {"a..b", r + "/a..b.kz9"}, {"...", r + "/....kz9"},
  };
  for (const auto& [key, path] : valid) EXPECT_EQ(store()._path(key), path) << key;
  EXPECT_EQ(store()._path("a/b", META_SUFFIX), r + "/a/b.kz9meta");
  for (const char* key : {"", "/", "///", "..", "a/../b", "a/..", "a\\b", "c:x"}) {
    try {
      store()._path(key);
      // ADD_FAILURE records the key and lets the loop go on, where FAIL would return from the test
      // at the first key accepted.
      ADD_FAILURE() << key;
    } catch (const base::ValueError& e) {
      EXPECT_STREQ(e.what(), "invalid key");
    }
  }
}

// These keys have a valid spelling as far as reads are concerned, so get, meta, reader_for and
// delete_key answer as for an absent object instead of throwing. Only put must refuse, since it
// alone would have to create the file.
TEST_F(StoreTest, KeysTheFileSystemCannotHoldAreRefusedByPutAndAbsentElsewhere) {
  fs::create_directories(root() + "/d.kz9");  // the container path of "d" is a directory
  fs::create_directories(root_->path() + "/outside");
  // A folder below the root that is a link leads out of it. Following the link would let the key
  // "link/x" read, replace or delete a file the store does not own.
  fs::create_symlink(root_->path() + "/outside", root() + "/link");
  spit(root_->path() + "/outside/x.kz9", "not ours");
  // The length is given because construction from the bare literal would stop at the zero byte and
  // yield the valid key "a".
  const std::string nul("a\0b", 3);
  for (const std::string& key : {nul, std::string("d"), std::string("link/x")}) {
    EXPECT_FALSE(store().holdable(key));
    try {
      store().put(key, "data");
      ADD_FAILURE() << "put accepted " << key.size();
    } catch (const base::ValueError& e) {
      EXPECT_STREQ(e.what(), "invalid key");
    }
    EXPECT_EQ(store().get(key), std::nullopt);
    EXPECT_EQ(store().meta(key), std::nullopt);
    EXPECT_EQ(store().reader_for(key), nullptr);
    EXPECT_FALSE(store().delete_key(key));
  }
  EXPECT_EQ(slurp(root_->path() + "/outside/x.kz9"), "not ours");
  // A refused put must not show in the counters.
  EXPECT_EQ(store().stats().puts, 0u);
}

// The normal form is the form the listing gives: the key of the file a
// key's spelling maps to.
TEST_F(StoreTest, TheNormalFormOfAKeyIsItsListedForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/b", "a/b"},   {"/a/b/", "a/b"}, {"a//b", "a/b"}, {"a/./b", "a/b"}, {"./a", "a"},  {".", "."},
      {"a/.", "a/."},   {"a/./", "a/."},  {"//", ""},      {"..a", "..a"},   {"a/.b", "a/.b"},
  };
  for (const auto& [key, normal] : cases) {
    EXPECT_EQ(normal_key(key), normal) << key;
    // "//" has the empty normal form, and _path throws on an empty key, so there is no path to
    // compare.
    if (*normal) {
      EXPECT_EQ(store()._path(key), store()._path(normal)) << key;
    }
  }
  // Writes one file for each key that is already in normal form; the other spellings map to the
  // same files or to none. The listing must then give back exactly these forms.
  for (const auto& [key, normal] : cases) {
    if (*normal && std::string(normal) == key) spit(store()._path(key), "x");
  }
  EXPECT_EQ(store().list_keys(), (std::vector<std::string>{".", "..a", "a/.", "a/.b", "a/b"}));
}

// A key no file name can hold (a segment of more than 247 bytes) is kept
// under .kz9:long by the digest of its name and read, listed and deleted
// like any other; keys that fit keep their place, a directory segment of
// up to 255 bytes included (so objects stored so before stay readable).
TEST_F(StoreTest, LongKeysAreHeldAndListedWithTheirNames) {
  // The limit follows from the sidecar: 247 bytes plus the 8 of ".kz9meta" make 255, the longest
  // file name common file systems take. A folder segment carries no suffix, so 255 bytes fit there
  // and 256 do not.
  const std::string last(300, 'l'), fits(247, 'f'), dir(255, 'd'), dir_long(256, 'D');
  const std::vector<std::string> keys = {"a/" + last, fits, dir + "/x", dir_long + "/x",
                                         std::string(200, 'p') + "/" + std::string(400, 'q') + "/" + std::string(300, 'r')};
  // Each body holds the start and the length of its own key, so two keys that ended up in one file
  // would show as a wrong body below.
  for (const std::string& key : keys) store().put(key, "bytes of " + key.substr(0, 3) + std::to_string(key.size()));
  EXPECT_EQ(store()._path(fits), root() + "/" + fits + ".kz9");
  EXPECT_EQ(store()._path(dir + "/x"), root() + "/" + dir + "/x.kz9");
  // The digest is taken over the normal form of the key, so the spelling with extra slashes on the
  // next line reaches the same file.
  EXPECT_EQ(store()._path("a/" + last), root() + "/.kz9:long/" + base::sha256_hex("a/" + last) + ".kz9");
  EXPECT_EQ(store()._path("/a//" + last + "/"), store()._path("a/" + last));
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  // A digest cannot be turned back into a name, so for long keys the listing depends on the key in
  // the record. Losing that record would lose the object from the listing.
  EXPECT_EQ(store().list_keys(), sorted);
  // The prefix is matched against the key, not against the place of the file, which is under
  // .kz9:long and not in a folder "a".
  EXPECT_EQ(store().list_keys("a/"), std::vector<std::string>{"a/" + last});
  for (const std::string& key : keys) {
    EXPECT_EQ(store().get(key), "bytes of " + key.substr(0, 3) + std::to_string(key.size())) << key.size();
    EXPECT_EQ((*store().meta(key))["key"], key);
  }
  // A container there without its named record, or whose record names a
  // key of another digest, is no object.
  spit(root() + "/.kz9:long/" + std::string(64, 'a') + ".kz9", "x");
  spit(root() + "/.kz9:long/" + std::string(64, 'b') + ".kz9", "x");
  // This record parses and names a real key, but the digest of that key is not 64 times "b".
  // Trusting it would list the same key twice.
  spit(root() + "/.kz9:long/" + std::string(64, 'b') + ".kz9meta", "{\"key\": \"a/" + last + "\"}");
  EXPECT_EQ(store().list_keys(), sorted);
  EXPECT_TRUE(store().delete_key("a/" + last));
  EXPECT_FALSE(store().get("a/" + last));
  EXPECT_EQ(store().list_keys("a/"), std::vector<std::string>{});
}

// Opening a store removes what interrupted writes left below its root,
// found in the work folders and, of earlier versions of the store, by the
// store's own temporary names; nothing else, least of all an object in a
// folder named like a writer's.
TEST_F(StoreTest, OpeningRemovesInterruptedTemporariesOnly) {
  // The umask belongs to the whole process, so it is put back right after the puts. With 077 the
  // folders of the next keys get the same mode as a writer's work folder, so mode and name
  // together do not tell the two apart.
  const mode_t before = ::umask(077);  // object folders 0700, as writers' are
  const std::vector<std::string> keys = {"kept", ".kz9tmp-124-ffffffffffff/z.csv", "a/.kz9tmp-1-abcdefabcdef/y"};
  for (const std::string& key : keys) store().put(key, "bytes of " + key);
  ::umask(before);
  // Covers temporaries in the root, in ordinary folders, in .kz9:long, in old writer folders and
  // in .kz9:work. Inside a writer's folder under .kz9:work any name goes, as the file "anything"
  // shows, because nothing else is kept there.
  const std::vector<std::string> ours = {
      "/.kz9tmp-abcdefghij12.kz9put",          "/a/b/.kz9tmp-0123456789ab.kz9body",
      "/a/.kz9tmp-zzzzzzzzzzzz.part",          "/.kz9:long/.kz9tmp-a1b2c3d4e5f6.kz9put",
      "/a/.kz9tmp-77-aaaaaaaaaaaa/.kz9tmp-bbbbbbbbbbbb.kz9put",
      "/a/.kz9tmp-77-cccccccccccc/.kz9tmp-dddddddddddd.part.old",
      "/.kz9:work/.kz9tmp-77-eeeeeeeeeeee/.kz9tmp-ffffffffffff.kz9body",
      "/a/.kz9:work/.kz9tmp-77-gggggggggggg/anything"};
  // Near misses, mostly one step away from a temporary's name: too few characters after the
  // prefix, no prefix, a foreign suffix, capitals, or a suffix that goes on. A looser pattern
  // would delete one of them.
  const std::vector<std::string> others = {"/.kz9tmp-short.kz9put",        "/a/x.kz9put",
                                           "/.kz9tmp-abcdefghij12.txt",    "/a/.kz9tmp-ABCDEFGHIJ12.part",
                                           "/.kz9tmp-abcdefghij12.kz9put2", "/notes.part",
                                           "/a/.kz9tmp-77-hhhhhhhhhhhh/notes.txt"};
  for (const std::string& name : ours) spit(root() + name, "partial");
  for (const std::string& name : others) spit(root() + name, "someone's");
  // spit made these folders under the normal umask, so their mode is set to 0700 by hand to match
  // what a writer leaves. The one with notes.txt has it too, and must still keep its file.
  for (const char* folder : {"/a/.kz9tmp-77-aaaaaaaaaaaa", "/a/.kz9tmp-77-cccccccccccc", "/a/.kz9tmp-77-hhhhhhhhhhhh",
                             "/.kz9:work/.kz9tmp-77-eeeeeeeeeeee", "/a/.kz9:work/.kz9tmp-77-gggggggggggg"})
    fs::permissions(root() + folder, fs::perms::owner_all);
  fs::create_directories(root_->path() + "/outside");
  spit(root_->path() + "/outside/.kz9tmp-abcdefghij12.kz9put", "not below the root");
  // The sweep must not walk through a link to a folder: the file behind it has a perfect
  // temporary's name but lies outside the root.
  fs::create_directory_symlink(root_->path() + "/outside", root() + "/link");
  // The constructor does the sweeping, so its effects can be checked as soon as it returns.
  CloudStore reopened(root());
  for (const std::string& name : ours) EXPECT_FALSE(fs::exists(root() + name)) << name;
  for (const std::string& name : others) EXPECT_EQ(slurp(root() + name), "someone's") << name;
  // A writer's folder goes too once its leftovers are gone.
  EXPECT_FALSE(fs::exists(root() + "/a/.kz9tmp-77-aaaaaaaaaaaa"));
  EXPECT_EQ(slurp(root_->path() + "/outside/.kz9tmp-abcdefghij12.kz9put"), "not below the root");
  // Objects stay, also once later puts made temporaries beside them.
  reopened.put("root.csv", "beside");
  reopened.put("a/beside.csv", "beside");
  // A second opening runs the sweep again over a root where puts have since worked beside the
  // objects with lookalike folders.
  CloudStore again(root());
  for (const std::string& key : keys) {
    EXPECT_EQ(again.get(key), "bytes of " + key) << key;
    EXPECT_EQ((*again.meta(key))["key"], key);
  }
  EXPECT_EQ(again.list_keys(), (std::vector<std::string>{".kz9tmp-124-ffffffffffff/z.csv", "a/.kz9tmp-1-abcdefabcdef/y",
                                                         "a/beside.csv", "kept", "root.csv"}));
}

// A put writes its record as a pending record before its container is
// published and makes it the sidecar after: whatever a kill left, reads
// answer the record that describes the container in place, and opening
// the store makes it the sidecar, or removes a pending record whose
// container was never published.
TEST_F(StoreTest, APutsPendingRecordIsFinishedOrDroppedByTheNextStart) {
  // The long key lives under .kz9:long, so its pending record is in that folder's own .kz9:work.
  // Running both keys covers both places.
  const std::string long_key = "l/" + std::string(300, 'q');
  for (const std::string& key : {std::string("p.csv"), long_key}) {
    SCOPED_TRACE(key.substr(0, 8));
    const std::string container = store()._path(key), sidecar = store()._path(key, META_SUFFIX);
    // The pending record has the sidecar's file name, in a .kz9:work folder beside the sidecar.
    const std::string pending = fs::path(sidecar).parent_path().string() + "/.kz9:work/" +
                                fs::path(sidecar).filename().string();
    // The new version is put first and only its files are kept in memory; the old version is then
    // put over it. The cases below can thus combine old and new files freely, as a kill at
    // different moments would leave them.
    store().put(key, testing::csv_table(20), "text/csv", {}, {{"v", "2"}});
    const std::string new_container = slurp(container), new_record = slurp(sidecar);
    store().put(key, testing::csv_table(10), "text/plain", {}, {{"v", "1"}});
    const std::string old_container = slurp(container), old_record = slurp(sidecar);
    struct Case {
      const char* what;
      const std::string* container;  // null: none
      const std::string* sidecar;
      bool finished;
    };
    // What decides is whether the pending record describes the container in place. If it does, the
    // put got as far as publication and is finished; if the container is the old one or absent,
    // the pending record is dropped.
    const Case cases[] = {
        {"killed after the container's rename", &new_container, &old_record, true},
        {"killed after the first put's container", &new_container, nullptr, true},
        {"killed before the container's rename", &old_container, &old_record, false},
        {"killed before the first put's container", nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Each case starts from no files and writes the state by hand, because the reopening in the
      // case before has changed the sidecar and removed the pending record.
      fs::remove(container);
      fs::remove(sidecar);
      if (c.container) spit(container, *c.container);
      if (c.sidecar) spit(sidecar, *c.sidecar);
      spit(pending, new_record);
      // With a finished put the new record counts; otherwise the old one does if a container
      // exists, and without a container there is no record at all.
      const std::string* want = c.finished ? &new_record : c.container ? &old_record : nullptr;
      // Asked before the store is reopened: a reader must get the right record while the pending
      // one is still lying there.
      EXPECT_EQ(store().meta(key), want ? std::optional<base::Json>(base::parse_json(*want)) : std::nullopt);
      // Adding both prefixes lets one line serve either key. It relies on the last case having no
      // container: that leaves p.csv absent when the long key has its turn, so the sum is again 1
      // or 0.
      EXPECT_EQ(store().list_keys("l/").size() + store().list_keys("p").size(), c.container ? 1u : 0u);
      CloudStore reopened(root());
      // Each state has one pending record, so it shows in exactly one of the two counters.
      EXPECT_EQ(reopened.swept().finished, c.finished ? 1u : 0u);
      EXPECT_EQ(reopened.swept().dropped, c.finished ? 0u : 1u);
      EXPECT_FALSE(fs::exists(pending));
      if (want) {
        EXPECT_EQ(slurp(sidecar), *want);
      }
      const std::optional<std::string> bytes =
          !c.container ? std::nullopt
                       : std::optional<std::string>(testing::csv_table(c.container == &new_container ? 20 : 10));
      EXPECT_EQ(reopened.get(key), bytes);
    }
  }
}

// A put's condition is asked before the encode and again just before
// publication, each time with the object then in place; a refusal leaves
// that object as it was.
TEST_F(StoreTest, APutConditionSeesTheObjectInPlaceBeforeEncodeAndBeforePublication) {
  std::vector<std::optional<std::string>> seen;
  // Two entries without a value are expected: the condition is called twice, and both times no
  // object is in place yet.
  store().put("c", "first", "text/plain", [&](const std::optional<std::string>& md5) { seen.push_back(md5); });
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  seen.clear();
  int calls = 0;
  // Lets the first call pass and throws on the second, which is after the encode. This stands for
  // an object that changed while the encode ran.
  auto refuse_second = [&](const std::optional<std::string>& md5) {
    seen.push_back(md5);
    if (++calls == 2) throw base::RuntimeError("changed meanwhile");
  };
  EXPECT_THROW(store().put("c", "second", "text/plain", refuse_second), base::RuntimeError);
  // Both calls got the md5 of the old body, so the new one was not yet visible when the second
  // call was made.
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{base::md5_hex("first"), base::md5_hex("first")}));
  EXPECT_EQ(store().get("c"), "first");
  EXPECT_EQ((*store().meta("c"))["md5"], base::md5_hex("first"));
  EXPECT_EQ(store().current_md5("c"), base::md5_hex("first"));
  EXPECT_EQ(store().current_md5("none"), std::nullopt);
  // A body received into a file is stored as it is.
  const std::string body = root_->path() + "/body";
  spit(body, testing::csv_table(50));
  // The body comes from a path here, and the codec and the bytes read back show that it takes the
  // same route as a body in memory.
  EXPECT_EQ(store().put_file("from/file.csv", body)["codec"], "qcolumnar");
  EXPECT_EQ(store().get("from/file.csv"), testing::csv_table(50));
}

TEST_F(StoreTest, ListsKeysInCodePointOrderByPlainPrefix) {
  EXPECT_TRUE(store().list_keys().empty());
  // The files hold just "x", which is no container. The listing goes by names and does not open
  // ordinary objects, so they count all the same.
  for (const char* key : {"b", "a/x", "a-y", "a", "B", "."}) spit(store()._path(key), "x");
  spit(root() + "/a/x.kz9meta", "{}");
  spit(root() + "/a/.kz9tmp-abc.kz9put", "partial");
  spit(root() + "/notes.txt", "other");
  spit(root() + "/\xc3\xa9.kz9", "x");
  // Names no key maps to (a request could not name them) are no objects.
  for (const char* name : {"c:d.kz9", "e\\f.kz9", "\xff.kz9"}) spit(root() + "/" + name, "x");
  // A link is not listed even though it points at an object, or b would appear under a second
  // name.
  fs::create_symlink(root() + "/b.kz9", root() + "/ln.kz9");
  using V = std::vector<std::string>;
  // The order is that of the whole keys, not of a folder walk: "a-y" comes before "a/x" because
  // "-" is 0x2D and "/" is 0x2F. Capitals come before small letters for the same reason.
  EXPECT_EQ(store().list_keys(), (V{".", "B", "a", "a-y", "a/x", "b", "\xc3\xa9"}));
  // The prefix is plain text: "a/" leaves out the keys "a" and "a-y", and "A" on the next line
  // finds nothing, as case counts.
  EXPECT_EQ(store().list_keys("a/"), V{"a/x"});
  EXPECT_EQ(store().list_keys("A"), V{});
}

struct RoundTrip {
  const char* name;
  std::string data;
  const char* codec;  // empty: any
};

TEST_F(StoreTest, PutThenGetGivesTheExactBytesForEveryKindOfObject) {
  // The rows with an empty codec leave the choice of codec open and check only that the bytes
  // survive.
  const RoundTrip cases[] = {
      {"t.csv", testing::csv_table(300), "qcolumnar"},
      {"e.ndjson", testing::ndjson_lines(300), "qjson"},
      {"logs/app.log", testing::log_lines(300), ""},
      {"bin/blob", testing::noise(5000), ""},
      {"empty", "", ""},
      {"k\xc3\xa9y", "caf\xc3\xa9\n", ""},
  };
  uint64_t orig = 0, stored = 0;
  for (const auto& c : cases) {
    base::Json rec = store().put(c.name, c.data, "text/plain");
    if (*c.codec) {
      EXPECT_EQ(rec["codec"], c.codec) << c.name;
    }
    EXPECT_EQ(rec["key"], c.name);
    EXPECT_EQ(rec["content_type"], "text/plain");
    EXPECT_EQ(rec["orig_bytes"], c.data.size());
    EXPECT_EQ(rec["compressed_bytes"], fs::file_size(store()._path(c.name)));
    EXPECT_EQ(rec["sha256"], base::sha256_hex(c.data));
    EXPECT_EQ(rec["md5"].get<std::string>().size(), 32u);
    // The fields are compared as a list, so their order is fixed too, and ts, whose value changes
    // from run to run, is at least known to be there.
    std::vector<std::string> names;
    for (const auto& [k, v] : rec.items()) names.push_back(k);
    EXPECT_EQ(names, (std::vector<std::string>{"key", "content_type", "orig_bytes", "compressed_bytes", "ratio",
                                               "sha256", "codec", "ts", "md5"}));
    // The sidecar is the record in the spaced, ASCII-only form.
    EXPECT_EQ(slurp(store()._path(c.name, META_SUFFIX)), base::dump_json(rec, base::kSpacedJson));
    EXPECT_EQ(store().get(c.name), c.data) << c.name;
    EXPECT_EQ(store().meta(c.name), rec);
    orig += c.data.size();
    stored += rec["compressed_bytes"].get<uint64_t>();
  }
  // Noise is stored as the raw fallback; the record still names the
  // domain that selection chose.
  EXPECT_EQ(static_cast<unsigned char>(slurp(store()._path("bin/blob"))[4]), 255);
  EXPECT_EQ(store().meta("bin/blob")->at("codec"), "log");
  // An empty body has a ratio of 0.0, so readers of the record find a number there as for any
  // other object.
  EXPECT_EQ(store().meta("empty")->at("ratio").get<double>(), 0.0);
  EXPECT_EQ(store().meta("empty")->at("md5"), "d41d8cd98f00b204e9800998ecf8427e");
  // The letter outside ASCII is written as an escape, so the sidecar is plain ASCII whatever the
  // key.
  EXPECT_NE(slurp(store()._path("k\xc3\xa9y", META_SUFFIX)).find("k\\u00e9y"), std::string::npos);
  CloudStats s = store().stats();
  EXPECT_EQ(s.puts, std::size(cases));
  EXPECT_EQ(s.orig_bytes_in, orig);
  // The sum counts containers; the sidecars' own bytes are left out.
  EXPECT_EQ(s.stored_bytes, stored);
  EXPECT_EQ(s.gets, 0u);  // reads are counted by the front-end
  // A fresh store on the same root sees the same objects, counters at 0.
  CloudStore again(root());
  // The objects come from the files, while the counters belong to one CloudStore instance and
  // start anew.
  EXPECT_EQ(again.get("t.csv"), testing::csv_table(300));
  EXPECT_EQ(again.stats().puts, 0u);
}

TEST_F(StoreTest, OverwritingAddsToTheCountersAndReplacesObjectAndSidecar) {
  base::Json a = store().put("k", testing::log_lines(50));
  base::Json b = store().put("k", testing::csv_table(40));
  EXPECT_EQ(store().get("k"), testing::csv_table(40));
  EXPECT_EQ(store().meta("k"), b);
  CloudStats s = store().stats();
  EXPECT_EQ(s.puts, 2u);
  // stored_bytes adds up what puts wrote, not what is on disk now: the first container has been
  // replaced, but its size still counts.
  EXPECT_EQ(s.stored_bytes, a["compressed_bytes"].get<uint64_t>() + b["compressed_bytes"].get<uint64_t>());
}

TEST_F(StoreTest, RatioIsRoundedToThreeDecimalsWithAFraction) {
  base::Json rec = store().put("r", std::string(100000, 'a'));
  double want = 100000.0 / rec["compressed_bytes"].get<double>();
  // Rounding to three decimals moves a value by at most half of 0.001, which is the tolerance.
  EXPECT_NEAR(rec["ratio"].get<double>(), want, 0.0005);
  EXPECT_NE(base::dump_json(rec, base::kSpacedJson).find("\"ratio\": "), std::string::npos);
  base::Json one = store().put("one", "x");
  // The ratio must stay a float in JSON even where it comes out whole, so that its type does not
  // vary with the data.
  EXPECT_TRUE(one["ratio"].is_number_float());
}

TEST_F(StoreTest, MetaTrustsTheSidecarOnlyWhileItDescribesTheContainer) {
  const std::string data = testing::log_lines(80);
  base::Json rec = store().put("m", data, "text/x-log");
  const std::string side = store()._path("m", META_SUFFIX);
  // This is what the container alone can tell. The codec, ratio and ts are gone, and the content
  // type falls back to the general one although the put said text/x-log.
  base::Json rebuilt = {{"key", "m"},
                        {"content_type", "application/octet-stream"},
                        {"orig_bytes", data.size()},
                        {"compressed_bytes", rec["compressed_bytes"]},
                        {"sha256", rec["sha256"]},
                        {"md5", rec["md5"]}};
  // A well-formed record with another digest is what an outside replacement of the container would
  // leave. It must lose to the container.
  base::Json stale = rec;
  stale["sha256"] = std::string(64, '0');
  // A record that lacks just the md5 is still trusted; the expected answer is the full record, so
  // meta fills the md5 in.
  base::Json no_md5 = rec;
  no_md5.erase("md5");
  const std::string full = slurp(side);
  struct Case {
    const char* what;
    std::optional<std::string> sidecar;  // absent: removed
    base::Json want;
  };
  const Case cases[] = {
      {"missing", std::nullopt, rebuilt},
      {"not JSON", "not json at all", rebuilt},
      {"cut", full.substr(0, full.size() / 2), rebuilt},
      {"not UTF-8", "{\"key\": \"\xff\"}", rebuilt},
      {"not an object", "[1, 2]", rebuilt},
      {"stale", base::dump_json(stale, base::kSpacedJson), rebuilt},
      {"without md5", base::dump_json(no_md5, base::kSpacedJson), rec},
      {"intact", full, rec},
  };
  for (const auto& c : cases) {
    // Removing the sidecar first gives the "missing" row its state and keeps one row's file from
    // reaching the next.
    fs::remove(side);
    if (c.sidecar) spit(side, *c.sidecar);
    EXPECT_EQ(store().meta("m"), c.want) << c.what;
  }
  // A sidecar without its container answers from itself; nothing answers none.
  fs::remove(store()._path("m"));
  // With no container there is nothing to check the record against, so meta still answers while
  // get finds no object.
  EXPECT_EQ(store().meta("m"), rec);
  EXPECT_EQ(store().get("m"), std::nullopt);
  fs::remove(side);
  EXPECT_EQ(store().meta("m"), std::nullopt);
  // An invalid key throws, unlike an absent one.
  EXPECT_THROW(store().meta("a/../b"), base::ValueError);
}

TEST_F(StoreTest, AContainerCopiedInByHandIsAnObject) {
  store().put("src", testing::log_lines(20));
  // The copy takes the container without its sidecar, so meta has to build the record from the
  // container and cannot know the codec field.
  fs::copy_file(store()._path("src"), root() + "/copied.kz9");
  EXPECT_EQ(store().get("copied"), testing::log_lines(20));
  base::Json m = *store().meta("copied");
  EXPECT_EQ(m["orig_bytes"], testing::log_lines(20).size());
  EXPECT_FALSE(m.contains("codec"));
}

TEST_F(StoreTest, ADamagedTrailerFailsTheReadAndLeavesNothingBehind) {
  store().put("x", testing::log_lines(40));
  const std::string p = store()._path("x");
  std::string bytes = slurp(p);
  // Flipping one bit of the recorded digest leaves the data itself whole, so the failure comes
  // from the comparison with the digest and not from decoding.
  bytes[bytes.size() - 10] ^= 0x01;  // inside the digest of the trailer
  spit(p, bytes);
  try {
    store().get("x");
    FAIL();
  } catch (const base::KZ9Error& e) {
    EXPECT_NE(std::string(e.what()).find("INTEGRITY CHECK FAILED"), std::string::npos) << e.what();
  }
  // A read that fails part way must clean up its temporary work as a good one does.
  EXPECT_EQ(testing::temp_leftovers("kz9cloudr"), 0);
  // The sidecar no longer matches the trailer: meta rebuilds, and fails as
  // the read does; what the sidecar recorded is still there to list.
  EXPECT_THROW(store().meta("x"), base::KZ9Error);
  // recorded_meta reads the sidecar without holding it against the container, so a damaged object
  // can still be shown with its size. Do not take its answer as proof that the object can be read.
  std::optional<base::Json> recorded = store().recorded_meta("x");
  ASSERT_TRUE(recorded);
  EXPECT_EQ((*recorded)["orig_bytes"], testing::log_lines(40).size());
  EXPECT_FALSE(store().recorded_meta("nothing"));
  // An invalid key gives no record here, where meta would throw a ValueError.
  EXPECT_FALSE(store().recorded_meta("../x"));
}

TEST_F(StoreTest, ARefusedEncodingPassesPutUntouchedAndChangesNothing) {
  // This codec encodes but decodes to wrong bytes. The put must notice by decoding its own output
  // before it publishes anything.
  kz9::testing_codecs::Behaviour bad;
  bad.corrupt_decode = true;
  CloudStoreOptions o;
  o.factory = kz9::testing_codecs::factory(bad);
  CloudStore s(root(), o);
  // The old object is written through the fixture's store, which has the ordinary codecs and
  // shares the root, so that there is something to lose.
  store().put("keep", "old bytes\n");
  try {
    s.put("keep", "new bytes\n");
    FAIL();
  } catch (const base::ProofRefused& e) {
    // ProofRefused must arrive as itself, with its status, and not wrapped in another error.
    EXPECT_EQ(e.status(), 2);
  }
  EXPECT_EQ(s.get("keep"), "old bytes\n");
  EXPECT_EQ(s.stats().puts, 0u);
  // Looks at the entries directly in the root for a temporary left by the refused put.
  for (const auto& e : fs::directory_iterator(root())) EXPECT_EQ(e.path().filename().string().find(".kz9tmp"), std::string::npos);
}

TEST_F(StoreTest, InvalidKeyIsRefusedBeforeAnyTemporaryWork) {
  for (const char* key : {"a/../b", "", "c:x"}) {
    EXPECT_THROW(store().put(key, "x"), base::ValueError);
    EXPECT_THROW(store().get(key), base::ValueError);
    EXPECT_THROW(store().reader_for(key), base::ValueError);
    // delete_key is the exception: it answers false for an invalid key where the other three calls
    // throw.
    EXPECT_FALSE(store().delete_key(key));
  }
  EXPECT_EQ(testing::temp_leftovers("kz9cloud"), 0);
}

TEST_F(StoreTest, DeleteRemovesBothFilesOnceAndCountsIt) {
  store().put("a/d", "bytes\n");
  EXPECT_TRUE(store().delete_key("a/d"));
  EXPECT_FALSE(fs::exists(store()._path("a/d", META_SUFFIX)));
  EXPECT_TRUE(fs::is_directory(root() + "/a"));  // directories stay
  // The second delete finds no container, answers false and is not counted, so the counter stays
  // at 1.
  EXPECT_FALSE(store().delete_key("a/d"));
  EXPECT_EQ(store().stats().deletes, 1u);
  // A sidecar with no container is no object: the delete answers false and adds nothing to the
  // counter, but still clears the stray file away.
  spit(store()._path("only", META_SUFFIX), "{}");
  EXPECT_FALSE(store().delete_key("only"));
  EXPECT_FALSE(fs::exists(store()._path("only", META_SUFFIX)));
  EXPECT_EQ(store().stats().deletes, 1u);
}

// A version is decoded once: a small object is then held in memory, a
// larger one read from its file in the decode cache, a slice at a time.
// A cache too small for an object decodes it on every read.
TEST_F(StoreTest, ReadsDecodeOncePerVersionOfAnObject) {
  store().put("c", testing::log_lines(100));
  EXPECT_EQ(store().get("c"), testing::log_lines(100));
  EXPECT_EQ(store().get("c"), testing::log_lines(100));
  // Compares the shared pointers, so this holds only if both calls give the very same object and
  // not two equal copies.
  EXPECT_EQ(store().get_object("c"), store().get_object("c"));
  EXPECT_EQ(store().decodes(), 1u);
  store().put("c", testing::log_lines(101));
  EXPECT_EQ(store().get("c"), testing::log_lines(101));
  // The new put makes the held version useless, and the next read has to decode once more.
  EXPECT_EQ(store().decodes(), 2u);

  const std::string large = testing::log_lines(8000);
  // The rest of the test means something only if this body is over the limit for holding in
  // memory, so the test stops here if it is not.
  ASSERT_GT(large.size(), kHeldBytes);
  store().put("large.log", large);
  for (int i = 0; i < 3; ++i) {
    std::shared_ptr<const StoredObject> obj = store().get_object("large.log");
    ASSERT_NE(obj->file, nullptr);
    EXPECT_TRUE(obj->held.empty());
    EXPECT_EQ(obj->size, large.size());
    EXPECT_EQ(obj->md5, base::md5_hex(large));
    // A slice from the middle must match the same slice of the original, without the object ever
    // filling held.
    EXPECT_EQ(obj->read(12345, 70000), large.substr(12345, 70000));
    // A read past the end gives what is left: 100 bytes asked for at 5 before the end return 5.
    EXPECT_EQ(obj->read(large.size() - 5, 100), large.substr(large.size() - 5));
  }
  // Two versions of "c" and one of the large object make 3; the repeated reads of the large one
  // added nothing.
  EXPECT_EQ(store().decodes(), 3u);

  CloudStoreOptions o;
  // Both limits are below the size of either object, so neither memory nor the file cache can keep
  // one.
  o.decode_cache_bytes = 100;
  o.decode_memory_bytes = 100;
  CloudStore small(root(), o);
  for (const char* key : {"c", "large.log"}) {
    small.get(key);
    small.get(key);
  }
  // Two keys read twice each make 4 decodes. The read after this line is a fifth and checks that
  // the bytes are still right without a cache.
  EXPECT_EQ(small.decodes(), 4u);
  EXPECT_EQ(small.get("large.log"), large);
}

TEST_F(StoreTest, ReaderCacheSharesOneReaderPerVersion) {
  store().put("t.csv", testing::csv_table(50));
  auto a = store().reader_for("t.csv");
  ASSERT_NE(a, nullptr);
  // Pointer equality again: two requests for one version share a reader.
  EXPECT_EQ(store().reader_for("t.csv"), a);
  EXPECT_EQ(a->names, (std::vector<std::string>{"id", "name", "score"}));
  store().put("t.csv", testing::csv_table(60));
  auto b = store().reader_for("t.csv");
  EXPECT_NE(b, a);
  // One more than the 60 passed to csv_table, so a caller that wants data rows must allow for the
  // extra one.
  EXPECT_EQ(b->reader->row_count(), 61u);
  // Touching the file by other means also gives a new reader.
  struct timespec ts[2] = {{1000, 0}, {1000, 0}};
  // Changes just the file's times, not its bytes. The cache goes by the state of the file and not
  // by its content, so a reader is dropped even when the data is the same.
  ASSERT_EQ(::utimensat(AT_FDCWD, store()._path("t.csv").c_str(), ts, 0), 0);
  EXPECT_NE(store().reader_for("t.csv"), b);
  // Not queryable: a log object, a raw container, a missing key.
  store().put("l.log", testing::log_lines(30));
  // An object that cannot be queried gives a null reader, just as a missing one does. Callers must
  // test the pointer and cannot tell the two apart by it.
  EXPECT_EQ(store().reader_for("l.log"), nullptr);
  EXPECT_EQ(store().reader_for("nothing"), nullptr);
}

TEST(CloudLimits, ComeFromTheEnvironmentOrRefuseToLoad) {
  // Replaces the process environment with a map. The inner function copies the map, because it is
  // used after the outer parameter is gone.
  auto env = [](std::map<std::string, std::string> m) {
    return [m](const std::string& n) -> std::optional<std::string> {
      auto it = m.find(n);
      if (it == m.end()) return std::nullopt;
      return it->second;
    };
  };
  CloudLimits d = load_limits(env({}));
  // 512 MB: 512 times 1048576 bytes.
  EXPECT_EQ(d.max_put_body, 536870912);
  EXPECT_EQ(d.max_sql_rows, 100000);
  EXPECT_EQ(MAX_SQL_BODY, 1048576);
  EXPECT_EQ(load_limits(env({{"KZ9_CLOUD_MAX_PUT_MB", "1"}})).max_put_body, 1048576);
  // White space around the number is ignored, and the value is in units of 1048576 bytes: 64 gives
  // 67108864.
  EXPECT_EQ(load_limits(env({{"KZ9_CLOUD_MAX_PUT_MB", " 64 "}})).max_put_body, 67108864);
  // The sign is accepted and no range is checked, so a negative setting becomes a negative limit.
  EXPECT_EQ(load_limits(env({{"KZ9_CLOUD_MAX_PUT_MB", "-1"}})).max_put_body, -1048576);
  EXPECT_EQ(load_limits(env({{"KZ9_CLOUD_MAX_ROWS", "+7"}})).max_sql_rows, 7);
  // A variable set to an empty text is an error and does not fall back to the default, which
  // applies only when the variable is absent. Exponents and fractions are refused even when the
  // value is whole.
  for (const char* bad : {"", "1e5", "ten", "1.0"}) {
    try {
      load_limits(env({{"KZ9_CLOUD_MAX_ROWS", bad}}));
      ADD_FAILURE() << bad;
    } catch (const base::ValueError& e) {
      // rfind from position 0 finds the text only at the very start, so the message must begin
      // with the name of the variable at fault.
      EXPECT_EQ(std::string(e.what()).rfind("KZ9_CLOUD_MAX_ROWS: ", 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace kz9_cloud
