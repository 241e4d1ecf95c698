// A bounded pool of MySQL connections shared by every request and
// scheduler thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "store/mysql_connection.h"

namespace quillon::mysql {

class Pool {
 public:
  // At most `size` connections are open at once; they are opened when
  // first needed.
  Pool(ConnectOptions options, size_t size);
  ~Pool();

  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<Connection> c, bool reused)
        : pool_(pool), c_(std::move(c)), reused_(reused) {}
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

  const ConnectOptions& options() const { return options_; }

 private:
  void giveBack(std::unique_ptr<Connection> c);

  const ConnectOptions options_;
  const size_t size_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t open_ = 0;  // idle plus leased plus being opened
};

}  // namespace quillon::mysql
