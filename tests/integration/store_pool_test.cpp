// The connection pool as the database sees it: bounded, reused, repaired
// after the server drops a connection, prompt to fail when the server is
// gone and working again once it is back.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "app/wiring.h"
#include "store/store.h"
#include "support/harness.h"
#include "support/test_db.h"

namespace {

using Clock = std::chrono::steady_clock;
using quillon::makeMySqlStore;

// The clock is a steady one, so a change of the system time cannot upset the limits checked with
// it.
double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The store's connections are told by database and user together. The ids come back as a set, so
// samples taken at different times can be merged without counting a connection twice.
std::set<std::string> appConnections(qtest::TestDatabase& db) {
  std::set<std::string> ids;
  for (const auto& r :
       db.query("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = ? AND USER = ?",
                {db.name(), db.settings().MySQLUSER}))
    ids.insert(r[0].value_or(""));
  return ids;
}

// A connection that is closed and opened again gets a new id from the server. At most 3 ids over
// 960 inserts by 24 threads therefore shows both that the pool kept to its size and that it reused
// what it had.
TEST(StorePool, StaysWithinItsSizeAndReusesItsConnections) {
  qtest::TestDatabase db("pool_size");
  quillon::Settings s = db.settings();
  s.MySQLPoolSize = 3;
  auto store = makeMySqlStore(quillon::storeOptions(s));

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 24; ++w) {
    // The worker number is captured by value, since the loop changes it while the threads run; the
    // counters are shared by reference.
    workers.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i)
        if (!store->recordIdentifier("pool-" + std::to_string(w) + "-" + std::to_string(i), "res")
                 .ok())
          ++failures;
    });
  }
  std::set<std::string> seen;
  // Only this thread touches `seen` until it is joined, so the set needs no lock.
  std::thread sampler([&] {
    while (!done) {
      for (const auto& id : appConnections(db)) seen.insert(id);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (auto& t : workers) t.join();
  done = true;
  sampler.join();
  // One more look after the run, in case the sampler missed a connection.
  for (const auto& id : appConnections(db)) seen.insert(id);

  EXPECT_EQ(failures, 0);
  // 24 workers with 40 identifiers each make 960, so a lost insert shows here even if it was
  // reported as stored.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM uuid"), "960");
  // Every connection the server ever saw for this store, across the run.
  EXPECT_GE(seen.size(), 1u);
  EXPECT_LE(seen.size(), 3u);
}

TEST(StorePool, AConnectionTheServerDroppedIsReplacedUnnoticed) {
  qtest::TestDatabase db("pool_kill");
  auto store = makeMySqlStore(quillon::storeOptions(db.settings()));
  // This first insert makes the store open a connection, so that there is one to kill.
  ASSERT_TRUE(store->recordIdentifier("kill-0", "res").ok());
  std::set<std::string> before = appConnections(db);
  ASSERT_FALSE(before.empty());
  for (const auto& id : before) db.exec("KILL CONNECTION " + id);
  // KILL returns before the server has closed the sockets; wait until they are gone, so
  // the pool meets dead connections rather than ones still being torn down.
  auto gone = [&] {
    for (const auto& id : appConnections(db))
      if (before.count(id)) return false;
    return true;
  };
  // At most 250 waits of 20 ms, about 5 seconds, before the test gives up.
  for (int i = 0; i < 250 && !gone(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(gone()) << "the killed connections are still listed";

  for (int i = 1; i <= 5; ++i) {
    auto r = store->recordIdentifier("kill-" + std::to_string(i), "res");
    // The message is evaluated only when the check fails, so error() is not asked of a good
    // result.
    EXPECT_TRUE(r.ok()) << r.error().text;
  }
  // kill-0 and the five after it: each stored, none lost with a dead connection.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM uuid"), "6");
  for (const auto& id : appConnections(db)) EXPECT_EQ(before.count(id), 0u);
}

TEST(StorePool, ADatabaseThatIsGoneFailsPromptlyAndIsUsedAgainOnceBack) {
  // The test stops its server, so it uses a private one and leaves the database of the other tests
  // running.
  qtest::PrivateMariaDb server;
  quillon::Settings s = server.settings();
  auto store = makeMySqlStore(quillon::storeOptions(s));
  ASSERT_TRUE(store->recordIdentifier("back-0", "res").ok());

  server.stop();
  for (int i = 0; i < 3; ++i) {
    auto t = Clock::now();
    auto r = store->recordIdentifier("down-" + std::to_string(i), "res");
    // The limit holds for each call, not just the first, so a repeated failure must be as prompt.
    EXPECT_LT(secondsSince(t), 2.0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, quillon::ErrorKind::kDatabase);
    // Error text may end up in logs, so the password must not be part of it.
    EXPECT_EQ(r.error().text.find(s.MySQLPASS), std::string::npos);
  }
  EXPECT_FALSE(store->openTaskRun({}).ok());

  server.start();
  // The same store object is used as before the stop: it has to reconnect by itself.
  auto r = store->recordIdentifier("back-1", "res");
  EXPECT_TRUE(r.ok()) << r.error().text;
  EXPECT_TRUE(store->openTaskRun({}).ok());
  EXPECT_EQ(store->countInvoices("x").ok(), true);
}

// A missing port becomes 3306, blanks around a comma are dropped, and an IPv6 address keeps its
// brackets. One empty entry or bad port refuses the whole list, even when its other entries are
// good.
TEST(StorePool, NodeListsParseOrAreRefusedWhole) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<std::string> nodes;
  } cases[] = {
      {"db1:3307", true, {"db1:3307"}},
      {"db1", true, {"db1:3306"}},
      {"db1:3307, db2 ,[::1]:3309", true, {"db1:3307", "db2:3306", "[::1]:3309"}},
      {"db1:3307,", false, {}},
      {",db1", false, {}},
      {"db1:x,db2:3306", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<quillon::mysql::Node> nodes;
    ASSERT_EQ(quillon::mysql::parseNodeList(c.text, nodes), c.ok) << c.text;
    std::vector<std::string> texts;
    for (const auto& n : nodes) texts.push_back(n.text());
    // For a refused list this compares with an empty one, so the parser must leave no nodes behind
    // from the good entries.
    EXPECT_EQ(texts, c.nodes) << c.text;
  }
  quillon::StoreOptions bad;
  bad.hostPort = "127.0.0.1:3306,,";
  // Making a store from a bad list does not fail; the first call does, and its error names the
  // setting to correct.
  auto r = makeMySqlStore(bad)->ping();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("MySQLHOST"), std::string::npos) << r.error().text;
}

TEST(StorePool, ANodeThatCannotBeReachedIsPassedOverAndTheServingOneNamed) {
  qtest::TestDatabase db("pool_nodes");
  quillon::Settings s = db.settings();
  const std::string live = s.MySQLHOST;
  const std::string dead = "127.0.0.1:" + std::to_string(qtest::freePort());
  // The dead node comes first, so the live one is reached only by passing over it.
  s.MySQLHOST = dead + "," + live;
  auto store = makeMySqlStore(quillon::storeOptions(s));
  auto t = Clock::now();
  ASSERT_TRUE(store->recordIdentifier("node-1", "res").ok());
  EXPECT_LT(secondsSince(t), 2.0) << "a refused node must not cost the connect timeout";
  EXPECT_EQ(store->servingNode(), live);
  ASSERT_TRUE(store->openTaskRun({}).ok());
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM uuid WHERE uuid = 'node-1'"), "1");

  // Every node down: the error names each one and what it said.
  s.MySQLHOST = dead + "," + dead;
  // The same dead node twice leaves nowhere to go, and ping() has to report it.
  auto down = makeMySqlStore(quillon::storeOptions(s))->ping();
  ASSERT_FALSE(down.ok());
  EXPECT_NE(down.error().text.find("no node could serve: " + dead), std::string::npos)
      << down.error().text;
}

TEST(StorePool, AServerThatNeverAnswersFailsWithinTheConnectTimeout) {
  // Accepts connections (the kernel does) but never sends the greeting.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // The kernel completes connections into the backlog without any accept() here, so the client
  // connects and then waits for a greeting.
  ASSERT_EQ(listen(fd, 64), 0);
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);

  quillon::Settings s;
  s.MySQLHOST = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  s.MySQLPASS = "not-a-real-password";
  s.MySQLConnectTimeout = 1;
  auto store = makeMySqlStore(quillon::storeOptions(s));
  auto t = Clock::now();
  auto r = store->listServices("1");
  double took = secondsSince(t);
  EXPECT_FALSE(r.ok());
  // The lower bound shows that the call did wait for its timeout of 1 second and was not simply
  // refused; the upper one leaves room for a slow machine.
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 3.0);
  close(fd);
}

}  // namespace
