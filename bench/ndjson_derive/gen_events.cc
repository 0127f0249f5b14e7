// ndjson_derive_gen OUT [MB]: writes about MB megabytes (default 110) of
// event-style NDJSON: records of a code-hosting service's activity feed
// with nested actor/repo/org/payload objects, commit arrays, pull requests
// with their link blocks, URLs that repeat other fields, and a small share
// of lines that are not in compact form (spaces, CR LF, escaped solidus).
// Deterministic: the same size gives the same bytes.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/program.h"

namespace {

// These prefixes are joined with logins, repository names and ids that the same record also holds
// as fields, which is what makes the URLs derivable.
const std::string API = "https://api.github.com";
const std::string AVATAR = "https://avatars.githubusercontent.com";
const std::string WEB = "https://github.com";

// The one source of randomness, with a fixed seed. Every value depends on how many draws came
// before it, so adding, removing or moving a draw changes all the output that follows.
struct Rng {
  std::mt19937_64 g{20240101};
  // Yields 0 to n - 1; n must not be zero.
  uint64_t below(uint64_t n) { return g() % n; }
  // Skewed pick: small indexes are far more frequent.
  uint64_t zipf(uint64_t n) {
    // Cubing a uniform u pulls results towards zero: u = 0.5 gives 0.125, so for n = 50000 half of
    // the picks fall below index 6250. The final modulo keeps the index in range even if the
    // product rounds up to n.
    double u = std::uniform_real_distribution<double>(0, 1)(g);
    return static_cast<uint64_t>(static_cast<double>(n) * u * u * u) % n;
  }
  // Spends one draw per digit, so a 40-digit hash advances the generator 40 times.
  std::string hex(size_t len) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < len; ++i) s += d[g() & 15];
    return s;
  }
};

// Callers pick with a literal 20, which must match the number of words. Words go into JSON strings
// unescaped, so they must not contain quotes or backslashes.
const char* kWords[] = {"fix", "add", "update", "remove", "refactor", "docs", "test", "bump", "merge", "build",
                        "parser", "config", "readme", "release", "deps", "ci", "typo", "cache", "api", "login"};
// Repeats set the weights: PushEvent is drawn 4 times in 11, PullRequestEvent twice. main draws
// with a literal 11, so the list and that number change together.
const char* kTypes[] = {"PushEvent", "PushEvent", "PushEvent", "PushEvent", "CreateEvent", "WatchEvent",
                        "PullRequestEvent", "PullRequestEvent", "IssueCommentEvent", "DeleteEvent", "ForkEvent"};

struct Actor {
  uint64_t id;
  std::string login;
};
// name has the form owner/project. The fork payload relies on the slash to cut out the project
// part.
struct Repo {
  uint64_t id;
  std::string name;
};

// Shortest round-trip text of a double, always with a fraction (12.0).
std::string float_text(double d) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, res.ptr);
  // Whole numbers come out of to_chars without a point, so 96 / 8.0 gives "12" and becomes "12.0".
  // Text that already has a point or an exponent is left as it is.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// Builds 2 to 7 words, and one message in four gets a sign-off trailer. The doubled backslashes
// put the JSON escape \n into the text; a real newline would split the record over several lines.
std::string message(Rng& r) {
  std::string m = kWords[r.below(20)];
  size_t n = 1 + r.below(6);
  for (size_t i = 0; i < n; ++i) m += std::string(" ") + kWords[r.below(20)];
  if (r.below(4) == 0) m += "\\n\\nSigned-off-by: dev <dev@example.org>";
  return m;
}

// The login appears three times and the id twice, so most of this object can be derived from two
// values. Pull requests embed it again as their user, repeating the record's actor.
std::string actor_json(const Actor& a) {
  return "{\"id\":" + std::to_string(a.id) + ",\"login\":\"" + a.login + "\",\"display_login\":\"" + a.login +
         "\",\"gravatar_id\":\"\",\"url\":\"" + API + "/users/" + a.login + "\",\"avatar_url\":\"" + AVATAR + "/u/" +
         std::to_string(a.id) + "?\"}";
}

// Returns the payload object for the type; a type without a branch of its own, here ForkEvent,
// gets the fork object at the end. pr_number belongs to the caller and advances only for pull
// requests.
std::string payload(Rng& r, const std::string& type, const Actor& a, const Repo& repo, uint64_t& pr_number) {
  if (type == "PushEvent") {
    // Gives 1 to 6 commits, with 1 the most frequent. The same n fills size and distinct_size and
    // sets the length of the commits array, so the three agree.
    size_t n = 1 + r.zipf(6);
    std::string p = "{\"repository_id\":" + std::to_string(repo.id) + ",\"push_id\":" + std::to_string(16000000000 + r.below(999999999)) +
                    ",\"size\":" + std::to_string(n) + ",\"distinct_size\":" + std::to_string(n) +
                    ",\"ref\":\"refs/heads/" + (r.below(3) ? "main" : "dev") + "\",\"head\":\"" + r.hex(40) +
                    "\",\"before\":\"" + r.hex(40) + "\",\"commits\":[";
    for (size_t i = 0; i < n; ++i) {
      // Drawn once and used twice, so that the commit URL ends in the commit's own sha.
      std::string sha = r.hex(40);
      if (i) p += ",";
      p += "{\"sha\":\"" + sha + "\",\"author\":{\"email\":\"" + a.login + "@users.noreply.github.com\",\"name\":\"" +
           a.login + "\"},\"message\":\"" + message(r) + "\",\"distinct\":true,\"url\":\"" + API + "/repos/" +
           repo.name + "/commits/" + sha + "\"}";
    }
    return p + "]}";
  }
  if (type == "PullRequestEvent") {
    // Increments first, then wraps into 1 to 5000: the first pull request gets 2, the 4999th gets
    // 5000 and the 5000th gets 1. The number is repeated in the payload and in most links.
    uint64_t num = ++pr_number % 5000 + 1;
    std::string base = API + "/repos/" + repo.name;
    // Kept in a variable because the statuses link must name the same commit as the head object.
    // The base sha is drawn separately and appears once.
    std::string head = r.hex(40);
    std::string pr = "{\"url\":\"" + base + "/pulls/" + std::to_string(num) + "\",\"id\":" +
                     std::to_string(1600000000 + r.below(100000000)) + ",\"number\":" + std::to_string(num) +
                     ",\"state\":\"open\",\"locked\":false,\"title\":\"" + message(r) + "\",\"user\":" + actor_json(a) +
                     ",\"body\":null,\"created_at\":\"2024-01-01T12:" + std::to_string(10 + r.below(50)) +
                     ":00Z\",\"draft\":false,\"head\":{\"label\":\"" + a.login + ":patch-1\",\"ref\":\"patch-1\",\"sha\":\"" +
                     head + "\"},\"base\":{\"ref\":\"main\",\"sha\":\"" + r.hex(40) + "\"},\"_links\":{" +
                     "\"self\":{\"href\":\"" + base + "/pulls/" + std::to_string(num) + "\"}," +
                     "\"html\":{\"href\":\"" + WEB + "/" + repo.name + "/pull/" + std::to_string(num) + "\"}," +
                     "\"issue\":{\"href\":\"" + base + "/issues/" + std::to_string(num) + "\"}," +
                     "\"comments\":{\"href\":\"" + base + "/issues/" + std::to_string(num) + "/comments\"}," +
                     "\"review_comments\":{\"href\":\"" + base + "/pulls/" + std::to_string(num) + "/comments\"}," +
                     "\"review_comment\":{\"href\":\"" + base + "/pulls/comments{/number}\"}," +
                     "\"commits\":{\"href\":\"" + base + "/pulls/" + std::to_string(num) + "/commits\"}," +
                     "\"statuses\":{\"href\":\"" + base + "/statuses/" + head + "\"}},\"additions\":" +
                     std::to_string(r.zipf(500)) + ",\"deletions\":" + std::to_string(r.zipf(300)) +
                     ",\"changed_files\":" + std::to_string(1 + r.zipf(20)) + "}";
    return "{\"action\":\"" + std::string(r.below(2) ? "opened" : "closed") + "\",\"number\":" + std::to_string(num) +
           ",\"pull_request\":" + pr + "}";
  }
  if (type == "IssueCommentEvent") {
    // The score is a multiple of one eighth between 0.0 and 124.875. Such values are exact in
    // binary, so their text stays short: 125 / 8.0 prints as 15.625.
    return "{\"action\":\"created\",\"issue\":{\"number\":" + std::to_string(1 + r.zipf(3000)) +
           ",\"title\":\"" + message(r) + "\",\"score\":" + float_text(r.below(1000) / 8.0) +
           "},\"comment\":{\"id\":" + std::to_string(1800000000 + r.below(100000000)) + ",\"body\":\"" + message(r) +
           "\",\"reactions\":{\"total_count\":0,\"+1\":0,\"-1\":0}}}";
  }
  if (type == "CreateEvent") return "{\"ref\":\"v1." + std::to_string(r.below(30)) + "\",\"ref_type\":\"tag\",\"master_branch\":\"main\",\"description\":null,\"pusher_type\":\"user\"}";
  if (type == "WatchEvent") return "{\"action\":\"started\"}";
  if (type == "DeleteEvent") return "{\"ref\":\"patch-" + std::to_string(r.below(9)) + "\",\"ref_type\":\"branch\",\"pusher_type\":\"user\"}";
  // The fork keeps the project name and takes the actor as owner: a fork of fix-12a/parser-cache
  // by add-9f0 is add-9f0/parser-cache. Logins contain no slash, so the first one is the
  // separator.
  return "{\"forkee\":{\"id\":" + std::to_string(700000000 + r.below(10000000)) + ",\"name\":\"" + repo.name.substr(repo.name.find('/') + 1) +
         "\",\"full_name\":\"" + a.login + "/" + repo.name.substr(repo.name.find('/') + 1) + "\",\"private\":false,\"fork\":true}}";
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = base::answer_usage(argc, argv, 1, "usage: ndjson_derive_gen OUT [MB]\n")) return *status;
  // Megabytes are 10^6 bytes and may be fractional: 0.5 asks for 500,000 bytes. Text that is not a
  // number reads as 0 and gives an empty file.
  double mb = argc > 2 ? std::atof(argv[2]) : 110.0;
  uint64_t target = static_cast<uint64_t>(mb * 1e6);
  FILE* f = std::fopen(argv[1], "wb");
  if (!f) {
    std::perror(argv[1]);
    return 1;
  }
  Rng r;
  // Actors come first because repositories take their owners from them. Both tables are drawn in
  // full before the first record, whatever the size, so a smaller file is a prefix of a larger
  // one.
  std::vector<Actor> actors;
  // Ids step by 37 with an offset below 30, so they rise and never collide: the second actor gets
  // 1037 to 1066, the third starts at 1074. Logins are random and can repeat.
  for (uint64_t i = 0; i < 50000; ++i)
    actors.push_back({1000 + i * 37 + r.below(30), std::string(kWords[r.below(20)]) + "-" + r.hex(3 + r.below(4))});
  std::vector<Repo> repos;
  for (uint64_t i = 0; i < 80000; ++i)
    repos.push_back({500000000 + i * 97, actors[r.zipf(actors.size())].login + "/" + kWords[r.below(20)] + "-" + kWords[r.below(20)]});
  uint64_t written = 0, id = 34000000000, pr_number = 0;
  std::string line;
  // The size is tested between records, so the last line is always complete and the file passes
  // the target by less than one line.
  while (written < target) {
    // The skewed picks make a few actors and repositories dominate. The references stay valid
    // because neither vector grows any more.
    const Actor& a = actors[r.zipf(actors.size())];
    const Repo& repo = repos[r.zipf(repos.size())];
    std::string type = kTypes[r.below(11)];
    // The id rises by 1 to 3, so ids are unique and ordered but not evenly spaced. Minutes and
    // seconds start at 10, which gives two digits without padding. The outer object stays open for
    // the optional org member.
    line = "{\"id\":\"" + std::to_string(id += 1 + r.below(3)) + "\",\"type\":\"" + type + "\",\"actor\":" + actor_json(a) +
           ",\"repo\":{\"id\":" + std::to_string(repo.id) + ",\"name\":\"" + repo.name + "\",\"url\":\"" + API +
           "/repos/" + repo.name + "\"},\"payload\":" + payload(r, type, a, repo, pr_number) +
           ",\"public\":true,\"created_at\":\"2024-01-01T12:" + std::to_string(10 + r.below(50)) + ":" +
           std::to_string(10 + r.below(50)) + "Z\"";
    // One record in five has an org. Its login is computed from the id, so an org has the same
    // login wherever it appears: 9000005 gives word 5 and remainder 54, hence org-docs54.
    if (r.below(5) == 0) {
      uint64_t org = 9000000 + r.below(2000);
      std::string login = std::string("org-") + kWords[org % 20] + std::to_string(org % 97);
      line += ",\"org\":{\"id\":" + std::to_string(org) + ",\"login\":\"" + login + "\",\"gravatar_id\":\"\",\"url\":\"" +
              API + "/orgs/" + login + "\",\"avatar_url\":\"" + AVATAR + "/u/" + std::to_string(org) + "?\"}";
    }
    line += "}";
    // A few lines as other writers produce them: they must survive verbatim.
    uint64_t odd = r.below(200);
    // Each odd form hits about one line in 200. This one turns "id":1 into "id": 1 for each key,
    // and the search resumes past the inserted space.
    if (odd == 0) {
      for (size_t p = line.find("\":"); p != std::string::npos; p = line.find("\":", p + 3)) line.insert(p + 2, " ");
    } else if (odd == 1) {
      // With the newline added below, the line ends in CR LF.
      line += "\r";
    } else if (odd == 2) {
      // Writes :// as :\/\/, which JSON reads as the same URL although the bytes differ. Other
      // slashes stay plain, so both spellings occur in one line.
      for (size_t p = line.find("://"); p != std::string::npos; p = line.find("://", p + 6)) line.replace(p, 3, ":\\/\\/");
    }
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), f);
    written += line.size();
  }
  std::fclose(f);
  return 0;
}
