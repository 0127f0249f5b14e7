// The memory budget of the work in flight and the client-gone check, on a
// server over loopback with raw-socket clients.
#include "services/http/work_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/time_limits.h"
#include "services/http/server.h"
#include "services/http/test_client.h"

namespace kz9_http {
namespace {

using base::eventually;

using namespace std::chrono_literals;
using testing::Client;

constexpr testing::Wait kWait = 10s;
constexpr uint64_t kBudget = uint64_t{1} << 20;


// A server whose POST /work/<bytes> reserves 1 KiB of a budget of 1 MiB
// with one query running at once, grows its reservation to <bytes>, runs,
// and holds both until released
// (GET /release), then answers what came before it ("order" lists the
// reservations in the order they began to run). POST /watch reports
// whether its client is gone, once at once and once after the client's
// leave (see the test).
struct BudgetServer {
  WorkBudget budget;
  std::mutex mu;
  std::condition_variable changed;
  bool released = false;
  std::vector<uint64_t> order;       // reservations, as they began to run
  std::vector<std::string> reports;  // the server's lines
  std::atomic<int> asked{0};         // /work handlers begun
  std::unique_ptr<Server> server;

  explicit BudgetServer(std::chrono::milliseconds wait = kBudgetWait) : budget(kBudget, 1, wait) {
    Settings s;
    s.report = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu);
      reports.push_back(line);
      changed.notify_all();
    };
    Handler post = [this](Exchange& ex) {
      const std::string& t = ex.target();
      if (t.rfind("/work/", 0) == 0) {
        const uint64_t bytes = std::stoull(t.substr(6));
        ++asked;
        // As the services do: the request first, then the query's share.
        Work work(budget, ex, std::min<uint64_t>(bytes, 1024));
        work.grow_to(bytes);
        work.run();
        {
          std::unique_lock<std::mutex> lock(mu);
          order.push_back(bytes);
          changed.notify_all();
          while (!released) {
            changed.wait_for(lock, 5ms);
            lock.unlock();
            work.check();
            lock.lock();
          }
        }
        return ex.respond(200, "", {}, "done");
      }
      ex.respond(404, "", {}, "");
    };
    Handler get = [this](Exchange& ex) {
      release();
      ex.respond(200, "", {}, "released");
    };
    server = std::make_unique<Server>(s, std::map<std::string, Handler>{{"POST", post}, {"GET", get}});
    server->start();
  }
  ~BudgetServer() {
    release();
    server.reset();
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    changed.notify_all();
  }
  size_t running() {
    std::lock_guard<std::mutex> lock(mu);
    return order.size();
  }
  bool reported(const std::string& words) {
    std::lock_guard<std::mutex> lock(mu);
    for (const std::string& r : reports)
      if (r.find(words) != std::string::npos) return true;
    return false;
  }
  uint16_t port() const { return server->port(); }
};

std::string work_request(uint64_t bytes) {
  return "POST /work/" + std::to_string(bytes) + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n";
}

// Sets (or unsets) an environment variable for a scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* was = std::getenv(name)) saved_ = was;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedVariable() {
    if (saved_)
      ::setenv(name_, saved_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(ServiceMemory, ReadFromTheSettingOnlyWhenItIsAPositiveCountOfMiB) {
  constexpr uint64_t MiB = uint64_t{1} << 20;
  struct Case {
    const char* value;  // null: unset
    std::optional<uint64_t> bytes;
  };
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {" 64", std::nullopt},
      {"64 ", std::nullopt},
      {"64MB", std::nullopt},
      {"1e3", std::nullopt},
      {"0x40", std::nullopt},
      {"1234567890123", std::nullopt},
      {"1", MiB},
      {"256", 256 * MiB},
      {"0064", 64 * MiB},
      {"1048576", uint64_t{1} << 40},
      {"1048577", 1048577 * MiB},
      {"99999999", 99999999 * MiB},
      {"999999999999", 999999999999 * MiB},
  };
  for (const Case& c : cases) {
    ScopedVariable v("KZ9_SERVICE_MEMORY_MB", c.value);
    const std::string shown = c.value ? std::string("'") + c.value + "'" : "unset";
    EXPECT_EQ(service_memory_budget(), c.bytes.value_or(kDefaultServiceMemory)) << shown;
  }
}

TEST(WorkBudget, ARequestAloneMayTakeTheWholeBudgetButNoMore) {
  BudgetServer s;
  s.release();  // each answers once it runs
  struct Case {
    uint64_t bytes;
    int status;
  };
  // Past the share large requests may hold beside others (7/8), up to the
  // whole budget when alone; past it, refused at once saying why.
  for (const Case& k : std::vector<Case>{{kBudget / 16 * 15, 200}, {kBudget, 200}, {kBudget + 1, 503}}) {
    SCOPED_TRACE(k.bytes);
    Client c(s.port(), kWait);
    c.send(work_request(k.bytes));
    auto r = c.response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    if (k.status == 503) {
      EXPECT_NE(r->body.find(BUDGET_FULL), std::string::npos) << r->body;
    }
    EXPECT_TRUE(eventually([&] { return s.budget.held() == 0; }));
  }
  EXPECT_EQ(s.running(), 2u);
  EXPECT_EQ(s.budget.peak(), kBudget);
}

TEST(WorkBudget, ARequestThatDoesNotFitWaitsForItsTurnAndTheSmallestRunsFirst) {
  BudgetServer s;
  // The first holds most of the budget and the one running place.
  Client first(s.port(), kWait);
  first.send(work_request(600 << 10));
  ASSERT_TRUE(eventually([&] { return s.running() == 1; }));
  // A second large one does not fit beside it; two small ones fit, but wait
  // for the running place.
  Client large(s.port(), kWait), small_a(s.port(), kWait), small_b(s.port(), kWait);
  large.send(work_request(500 << 10));
  ASSERT_TRUE(eventually([&] { return s.asked == 2; }));
  small_b.send(work_request(20 << 10));
  small_a.send(work_request(10 << 10));
  ASSERT_TRUE(eventually([&] { return s.asked == 4 && s.budget.held() == (600u << 10) + (1u << 10) + (30u << 10); }));
  EXPECT_EQ(s.running(), 1u);
  // Released, all run, the smallest waiting first (the large one may only
  // start once the first has given its bytes back).
  Client(s.port(), kWait).send("GET /release HTTP/1.1\r\nHost: localhost\r\n\r\n");
  for (Client* c : {&first, &large, &small_a, &small_b}) {
    auto r = c->response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  }
  std::lock_guard<std::mutex> lock(s.mu);
  EXPECT_EQ(s.order, (std::vector<uint64_t>{600 << 10, 10 << 10, 20 << 10, 500 << 10}));
  EXPECT_EQ(s.budget.peak(), (600u << 10) + (1u << 10) + (30u << 10));
  EXPECT_TRUE(eventually([&] { return s.budget.held() == 0; }));
}

TEST(WorkBudget, ARequestThatWaitsPastItsTimeIsRefusedAndTheHolderGoesOn) {
  BudgetServer s(300ms);
  Client first(s.port(), kWait), second(s.port(), kWait);
  first.send(work_request(600 << 10));
  ASSERT_TRUE(eventually([&] { return s.running() == 1; }));
  const auto asked = std::chrono::steady_clock::now();
  second.send(work_request(600 << 10));
  auto r = second.response();
  ASSERT_TRUE(r);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 300ms);
  EXPECT_EQ(r->status, 503);
  EXPECT_NE(r->body.find(BUDGET_FULL), std::string::npos) << r->body;
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_EQ(s.budget.held(), 600u << 10);
  s.release();
  r = first.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(eventually([&] { return s.budget.held() == 0; }));
}

TEST(WorkBudget, AClientThatLeavesGivesUpItsWaitAndItsQuery) {
  // For each way of leaving: one client's query runs, another's waits for
  // memory; the waiting one leaves, then the running one; each gives back
  // what it held, and nothing is answered.
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    BudgetServer s;
    auto leave = [&](std::unique_ptr<Client>& c) {
      if (reset) c->reset();
      c.reset();
    };
    auto running = std::make_unique<Client>(s.port(), kWait);
    running->send(work_request(600 << 10));
    ASSERT_TRUE(eventually([&] { return s.running() == 1; }));
    auto waiting = std::make_unique<Client>(s.port(), kWait);
    waiting->send(work_request(600 << 10));
    ASSERT_TRUE(eventually([&] { return s.asked == 2; }));
    leave(waiting);
    ASSERT_TRUE(eventually([&] { return s.server->connections() == 1; }));
    EXPECT_EQ(s.budget.held(), 600u << 10);
    leave(running);
    ASSERT_TRUE(eventually([&] { return s.server->connections() == 0; }));
    EXPECT_EQ(s.budget.held(), 0u);
    EXPECT_EQ(s.running(), 1u);  // the waiting one never ran
    EXPECT_TRUE(s.reported("the client closed the connection"));
  }
}

// Work of no request waits for memory as long as it takes, or as long as
// its own wait, past the budget's; waiting works of one size take their
// turn in the order they came, one refused after its wait giving its
// turn to the next, in the budget's own words.
TEST(WorkBudget, EqualWorksTakeTheirTurnInTheOrderTheyCame) {
  const std::string words = "the words of this budget's refusal";
  WorkBudget budget(kBudget, 4, 1ms, words);
  std::optional<Work> holder(std::in_place, budget, nullptr, kBudget, std::nullopt);
  std::mutex mu;
  std::vector<int> order, refused;
  std::vector<std::string> refusals;
  std::vector<std::future<void>> works;
  auto settled = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return budget.waiting() + refused.size() == works.size();
  };
  auto work = [&](int id, std::optional<std::chrono::milliseconds> wait) {
    works.push_back(std::async(std::launch::async, [&, id, wait] {
      try {
        Work w(budget, nullptr, kBudget, wait);
        std::lock_guard<std::mutex> lock(mu);
        order.push_back(id);
      } catch (const HttpError& e) {
        std::lock_guard<std::mutex> lock(mu);
        refused.push_back(id);
        refusals.push_back(std::to_string(e.status()) + " " + e.detail());
      }
    }));
    ASSERT_TRUE(eventually(settled));
  };
  work(1, std::nullopt);
  work(2, 100ms);
  work(3, std::nullopt);
  work(4, base::scaled(20s));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    return !refused.empty();
  }));
  EXPECT_EQ(refusals, std::vector<std::string>{"503 " + words});
  EXPECT_EQ(budget.waiting(), 3u);
  EXPECT_EQ(budget.held(), kBudget);
  holder.reset();
  for (std::future<void>& w : works) w.get();
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(refused, std::vector<int>{2});
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
}

TEST(ClientGone, ClosedOrResetPeersAreGoneAndBytesWaitingAreNot) {
  // POST /watch waits for the test's word, then asks until its client is
  // gone (bounded) and answers whether it was at the first asking.
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::atomic<int> started{0};
  std::vector<bool> first_seen, gone_seen;
  Handler post = [&](Exchange& ex) {
    ++started;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return go; });
    lock.unlock();
    const bool first = ex.client_gone();
    bool gone = first;
    const auto until = std::chrono::steady_clock::now() + base::scaled(2s);
    while (!gone && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
      gone = ex.client_gone();
    }
    lock.lock();
    first_seen.push_back(first);
    gone_seen.push_back(gone);
    lock.unlock();
    ex.respond(200, "", {}, gone ? "gone" : "here");
  };
  Server server(Settings{}, {{"POST", post}});
  server.start();
  const std::string watch = "POST /watch HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n";
  const std::string ping = "POST /ping HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n";
  auto word = [&](bool value) {
    std::lock_guard<std::mutex> lock(mu);
    go = value;
    cv.notify_all();
  };

  struct Case {
    const char* what;
    std::function<void(std::unique_ptr<Client>&)> leave;  // after the handler began
    bool gone;
  };
  const std::vector<Case> cases = {
      {"closes", [](std::unique_ptr<Client>& c) { c.reset(); }, true},
      {"resets", [](std::unique_ptr<Client>& c) { c->reset(); }, true},
      {"closes its sending side", [](std::unique_ptr<Client>& c) { c->shutdown_write(); }, true},
      {"stays", [](std::unique_ptr<Client>&) {}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    word(false);
    started = 0;
    first_seen.clear();
    gone_seen.clear();
    auto c = std::make_unique<Client>(server.port(), kWait);
    c->send(watch);
    ASSERT_TRUE(eventually([&] { return started == 1; }));
    k.leave(c);
    word(true);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> lock(mu);
      return !gone_seen.empty();
    }));
    EXPECT_EQ(gone_seen[0], k.gone);
    if (!k.gone) {
      auto r = c->response();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "here");
    }
  }
  // A next request sent behind the first (pipelined) is no departure: both
  // are answered.
  word(true);
  first_seen.clear();
  Client c(server.port(), kWait);
  c.send(watch + ping);
  for (int i = 0; i < 2; ++i) {
    auto r = c.response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "here");
  }
  EXPECT_EQ(first_seen, (std::vector<bool>{false, false}));
}

}  // namespace
}  // namespace kz9_http
