// An order's transaction when its connection fails at the commit, as a
// dying cluster node or a certification failure makes it fail: stored
// exactly once, or not at all when the failures do not end. A relay
// between the store and the database drops or rewrites the commit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/wiring.h"
#include "store/store.h"
#include "support/test_db.h"

namespace {

// What the relay does to one commit it sees.
enum class AtCommit {
  kLoseReply,   // the server commits; the client's connection ends before the reply
  kLoseCommit,  // the connection ends before the commit reaches the server
  kConflict,    // the server rolls back; the client is told 1213, as by certification
};

// A TCP relay on a loopback port of its own: one thread accepts, and each accepted connection gets
// a thread that passes bytes to the database and back. The plan is indexed by a count that all
// connections share, so when the store reconnects and commits again, that commit meets the next
// entry and not the first one again.
class CommitRelay {
 public:
  // The first commits it sees meet `plan`, one each; the later ones pass.
  CommitRelay(int upstreamPort, std::vector<AtCommit> plan)
      : upstream_(upstreamPort), plan_(std::move(plan)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at zero, so the kernel picks a free one; getsockname below reads back
    // which.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 16))
      throw std::runtime_error("relay: cannot listen");
    socklen_t n = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    // All members are initialised before this body runs, so the thread may use mu_ and relays_
    // although they are declared after acceptor_.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // The order matters: the acceptor is joined first, so that no relay thread can be added while
  // the others are being joined. The polls time out after 50 ms to let an idle loop look at stop_.
  ~CommitRelay() {
    stop_ = true;
    acceptor_.join();
    close(listener_);
    std::lock_guard<std::mutex> lock(mu_);
    // Joining under the lock cannot deadlock, since relay() never takes mu_.
    for (auto& t : relays_) t.join();
  }
  int port() const { return port_; }
  int commitsSeen() const { return commits_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int client = accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      int server = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(upstream_));
      // With the database unreachable the client only sees its connection close, and the relay
      // goes on accepting.
      if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(client), close(server);
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      relays_.emplace_back([this, client, server] { relay(client, server); });
    }
  }

  static bool sendAll(int fd, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      // One send may take only part of the bytes, so the rest goes round again. MSG_NOSIGNAL turns
      // a closed peer into a false result; without it a SIGPIPE could end the whole test process.
      ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

  // One whole packet of the protocol (3-byte length, sequence, payload).
  static bool readPacket(int fd, std::string& buffer, std::string& packet) {
    // TCP keeps no packet borders, so bytes are gathered until a packet is complete. What lies
    // beyond it stays in `buffer` for the next call, which must therefore pass the same buffer for
    // the same socket.
    for (;;) {
      if (buffer.size() >= 4) {
        // The length is little-endian and leaves out the 4-byte header: 07 00 00 gives 7, and the
        // packet is 11 bytes. The unsigned casts keep a byte above 0x7f from sign-extending over
        // the others.
        size_t len = static_cast<unsigned char>(buffer[0]) |
                     static_cast<unsigned char>(buffer[1]) << 8 |
                     static_cast<unsigned char>(buffer[2]) << 16;
        if (buffer.size() >= 4 + len) {
          packet = buffer.substr(0, 4 + len);
          buffer.erase(0, 4 + len);
          return true;
        }
      }
      char chunk[4096];
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  static std::string packet(char seq, const std::string& payload) {
    std::string p{static_cast<char>(payload.size() & 0xff),
                  static_cast<char>((payload.size() >> 8) & 0xff),
                  static_cast<char>((payload.size() >> 16) & 0xff), seq};
    return p + payload;
  }

  // Client packets are relayed whole, so that a commit is seen as one;
  // the server's bytes pass unread except for the reply to a commit.
  void relay(int client, int server) {
    std::string fromClient, fromServer;
    bool open = true;
    while (open && !stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      // Any event counts, a hang-up included: recv then returns 0 and the loop ends.
      if (p[1].revents) {
        char chunk[4096];
        ssize_t n = recv(server, chunk, sizeof chunk, 0);
        open = n > 0 && sendAll(client, std::string(chunk, static_cast<size_t>(n)));
      }
      if (!open || !p[0].revents) continue;
      std::string pk;
      if (!readPacket(client, fromClient, pk)) break;
      // The command byte and six letters make the 7 bytes after the header. The literal is in two
      // pieces because C is a hex digit: joined, the escape would swallow it.
      bool commit = pk.size() == 4 + 7 && pk.compare(4, 7,
                                                     "\x03"
                                                     "COMMIT") == 0;
      // The count before this commit is its index in the plan. Commits past the end of the plan
      // are counted too, so commitsSeen() gives the total.
      const int seen = commit ? commits_++ : 0;
      if (!commit || seen >= static_cast<int>(plan_.size())) {
        open = sendAll(server, pk);
        continue;
      }
      std::string reply;
      switch (plan_[static_cast<size_t>(seen)]) {
        case AtCommit::kLoseReply:
          sendAll(server, pk);
          // Waiting for the reply makes sure the server has dealt with the commit before the
          // client loses its connection.
          readPacket(server, fromServer, reply);
          open = false;
          break;
        case AtCommit::kLoseCommit:
          // The server connection is closed with the transaction still open, which makes the
          // database roll it back.
          open = false;
          break;
        case AtCommit::kConflict:
          // The rollback goes out in place of the commit and its reply is kept here, so the client
          // gets a single answer to its single command.
          sendAll(server, packet(0, "\x03ROLLBACK"));
          // The error takes the sequence number of the reply it replaces; a packet read whole has
          // at least 4 bytes, so reply[3] exists. The code is sent low byte first: bd 04 is
          // 0x04bd, which is 1213.
          open = readPacket(server, fromServer, reply) &&
                 sendAll(client, packet(reply[3], std::string("\xff\xbd\x04#40001", 8) +
                                                      "Deadlock found when trying to get lock; "
                                                      "try restarting transaction"));
          break;
      }
    }
    close(client);
    close(server);
  }

  int upstream_;
  const std::vector<AtCommit> plan_;
  std::atomic<int> commits_{0};
  std::atomic<bool> stop_{false};
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> relays_;
};

quillon::PlacedOrder order(const std::string& invoice) {
  quillon::PlacedOrder o;
  o.creationResource = "APIGW-Ovirt-addVMTask";
  o.initResource = "APIGW-Ovirt-CloudInit";
  // Both tasks name the invoice as their related uuid, by which the test finds its two scheduler
  // rows.
  o.creation = {"c-" + invoice, "{}", 0, "", "APIGW", "VM Creation", invoice, 0};
  o.initialization = {"i-" + invoice, "{}", 0, "", "APIGW", "VM Initialization", invoice, 1};
  o.order = {invoice, "7", "cust", "web", "{}"};
  return o;
}

// Each case checks the answer given to the caller, the rows left behind and the number of commits
// tried. A plan of 100 entries outlasts the runs, so no commit gets through: lost connections end
// after 4 commits (the first and three more), conflicts after 9 (the first and eight more).
TEST(StoreFaults, AnOrderIsStoredOnceWhateverHappensToItsCommit) {
  struct Case {
    const char* what;
    std::vector<AtCommit> plan;
    bool stored;
    int commits;  // commits the relay saw: the first and each run again
  } cases[] = {
      {"the reply to the commit is lost", {AtCommit::kLoseReply}, true, 1},
      {"the commit never reaches the server", {AtCommit::kLoseCommit}, true, 2},
      {"a conflict at the commit, twice", {AtCommit::kConflict, AtCommit::kConflict}, true, 3},
      {"the connection is lost at every commit", std::vector<AtCommit>(100, AtCommit::kLoseCommit),
       false, 4},
      {"the last run again commits, and its reply is lost",
       {AtCommit::kLoseCommit, AtCommit::kLoseCommit, AtCommit::kLoseCommit, AtCommit::kLoseReply},
       true,
       4},
      {"a conflict at every commit", std::vector<AtCommit>(100, AtCommit::kConflict), false, 9},
  };
  qtest::TestDatabase db("store_faults");
  const std::string host = db.settings().MySQLHOST;
  const int dbPort = std::stoi(host.substr(host.rfind(':') + 1));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new relay for each case starts the commit count at zero. It is declared before the store,
    // so the store goes out of scope first.
    CommitRelay relay(dbPort, c.plan);
    quillon::Settings s = db.settings();
    s.MySQLHOST = "127.0.0.1:" + std::to_string(relay.port());
    auto store = quillon::makeMySqlStore(quillon::storeOptions(s));
    // The cases share one database, so each has an invoice of its own to count by.
    const std::string invoice = "inv-" + std::to_string(++n);
    auto r = store->storeOrder(order(invoice));
    // This can fail either way round, so the error is read only when there is one.
    EXPECT_EQ(r.ok(), c.stored) << (r.ok() ? "" : r.error().text);
    const std::string rows = c.stored ? "1" : "0";
    EXPECT_EQ(
        db.scalar("SELECT COUNT(*) FROM service_profile WHERE related_invoice = ?", {invoice}),
        rows);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM scheduler WHERE related_uuid = ?", {invoice}),
              c.stored ? "2" : "0");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM uuid WHERE uuid = ?", {"c-" + invoice}), rows);
    EXPECT_EQ(relay.commitsSeen(), c.commits);
  }
}

}  // namespace
