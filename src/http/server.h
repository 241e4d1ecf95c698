// The HTTP server's facade: it listens, runs the connection loops and the
// request threads, and passes every request through the middleware it is
// handed, then the router. Graceful stop and the live counts are here.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "http/middleware.h"
#include "http/router.h"

namespace quillon {

struct ServerOptions {
  // Request threads at most (started as needed), the ones the lookups of
  // a request borrow (base/work_pool.h) included; requests past it wait.
  int threads = 256;
  int reservedThreads = 4;              // threads of the reserved lane (see Lane)
  int threadIdleSeconds = 30;           // a request thread without work this long ends
  int loops = 0;                        // connection loop threads; 0 = by core count
  int keepAliveSeconds = 5;             // idle keep-alive connections close after this
  int requestSeconds = 15;              // head and body within this of their first byte, else 408
  size_t maxHeadBytes = 64u << 10;      // larger request heads get 431
  size_t maxBodyBytes = 16u << 20;      // larger request bodies get 413
  size_t bodyMemoryLimit = 512u << 20;  // all bodies held at once; past it 503
  size_t formFieldLimit = 10000;        // requests with more form fields get 413
};

// What the server holds right now.
struct FrameCounts {
  size_t connections = 0;  // open client connections
  size_t inFlight = 0;     // requests received whole and not yet answered
};

class HttpServer {
 public:
  // `router` must outlive the server; `middleware` runs for every request
  // with a head, in list order, before the router.
  HttpServer(const Router& router, MiddlewareList middleware, ServerOptions options);
  ~HttpServer();

  // Opens the listener on host:port; throws Poco::Exception on failure.
  void listen(const std::string& host, const std::string& port);
  // The address the listener reports, e.g. 127.0.0.1:8080.
  std::string address() const;
  void start();

  // Graceful stop, from any thread: closes the listener (so the port is
  // free for a new process at once), closes connections that wait for a
  // next request, lets requests in flight finish and writes their replies
  // with Connection: close, and closes each connection after its reply.
  // True when every connection ended within `grace`; false when some are
  // still open (their requests may still be running). Call stop() or end
  // the process after it.
  bool drain(std::chrono::milliseconds grace);

  // Ends the loops and the request threads; requests under way finish
  // first (so this waits for them).
  void stop();

  // Cheap, from any thread.
  FrameCounts counts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillon
