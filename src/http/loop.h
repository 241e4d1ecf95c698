// The connection loops: a few threads wait on every connection with epoll,
// read heads and bodies as they come, keep the deadlines, and hand each
// complete request to its lane (the loop itself, the shared request
// threads or the reserved ones).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "base/executor.h"
#include "http/body_budget.h"
#include "http/framing.h"
#include "http/middleware.h"
#include "http/router.h"
#include "http/server.h"

namespace quillon {

class Loop;

// What the loops and the request threads share.
struct FrameCore {
  FrameCore(const Router& r, MiddlewareList m, ServerOptions o)
      : router(r),
        middleware(std::move(m)),
        options(std::move(o)),
        budget(options.bodyMemoryLimit) {}
  FrameLimits limits() { return {options.maxHeadBytes, options.maxBodyBytes, &budget}; }

  const Router& router;
  const MiddlewareList middleware;
  const ServerOptions options;
  BodyBudget budget;
  // The shared lane: the request threads, which also lend threads to the
  // side-by-side lookups of the requests they serve (base/work_pool.h).
  std::unique_ptr<Executor> pool;
  std::unique_ptr<Executor> reserved;  // the reserved lane
  std::atomic<bool> stopping{false};
  // Draining: no new connections, idle ones close, replies end their
  // connection.
  std::atomic<bool> draining{false};
  std::atomic<size_t> connections{0};
  std::atomic<size_t> inFlight{0};  // requests framed and not yet answered
  std::atomic<size_t> served{0};    // requests answered since start
  std::atomic<size_t> freedSinceTrim{0};
  // Every loop, in index order, set before they start: a loop that accepts
  // a connection hands it to the one that holds the fewest.
  std::vector<Loop*> loops;
};

class Loop {
 public:
  // Loop 0 (`index`) also hands idle memory back (the idle trim).
  Loop(FrameCore& core, int listenFd, size_t index);
  // Closes the loop's connections; the thread must have ended (join()).
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void start();
  // Makes the loop look at the core's flags now rather than at its next
  // sweep.
  void wake();
  void join();
  // Once draining: whether the loop has stopped watching the listener.
  bool listenerReleased() const;

  // Connections the loop holds or has been handed and not yet taken.
  size_t held() const;
  // Hands the loop a connection another loop accepted (from any thread).
  void adopt(int fd, const sockaddr_storage& addr, socklen_t len);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quillon
