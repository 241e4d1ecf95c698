// A bounded pool of MySQL connections shared by every request and
// scheduler thread, over one database server or the nodes of a cluster.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/metrics.h"
#include "store/mysql_connection.h"

namespace quillon::mysql {

class Pool {
 public:
  // At most `size` connections are open at once; they are opened when
  // first needed. With `nodes`, a connection goes to the node that served
  // last (the first at start); one that cannot be opened there, or whose
  // node is not Synced, moves on to the next node in the list, round to
  // the start. Without, to the host and port of `options`.
  Pool(ConnectOptions options, size_t size, std::vector<Node> nodes = {});
  ~Pool();

  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<Connection> c, bool reused)
        : pool_(pool), c_(std::move(c)), reused_(reused) {
      metrics::poolInUse(1);
    }
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection* operator->() const { return c_.get(); }
    Connection& operator*() const { return *c_; }
    // Whether the connection served earlier operations (a fresh one has
    // just proven that the server is there).
    bool reused() const { return reused_; }

   private:
    Pool* pool_;
    std::unique_ptr<Connection> c_;
    bool reused_;
  };

  // An idle connection that still looks alive, else a new one. Waits while
  // all connections are in use. Errors (kDatabase): the database cannot be
  // reached within the connect timeout, or no connection came free in time.
  Result<Lease> acquire();

  // A connection outside the pool's bound, opened by the same walk over
  // the nodes; the caller owns it.
  Result<std::unique_ptr<Connection>> openDirect();

  // "host:port" of the node that served the last connection opened.
  std::string serving() const;

  const ConnectOptions& options() const { return options_; }

 private:
  void giveBack(std::unique_ptr<Connection> c);

  const ConnectOptions options_;
  const std::vector<Node> nodes_;
  std::atomic<size_t> current_{0};  // index into nodes_
  const size_t size_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t open_ = 0;  // idle plus leased plus being opened
};

}  // namespace quillon::mysql
