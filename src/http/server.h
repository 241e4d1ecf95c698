// The HTTP server: connections wait and are read in an event loop, complete
// requests run on a pool of request threads through the global middleware
// (client address and audit line, then CORS) and the router.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "http/router.h"
#include "http/trusted_proxies.h"

namespace quillon {

struct ServerOptions {
  int threads = 1024;                   // request threads at most (started as needed)
  int reservedThreads = 4;              // threads of the reserved lane (see Lane)
  int threadIdleSeconds = 30;           // a request thread without work this long ends
  int loops = 0;                        // connection loop threads; 0 = by core count
  int keepAliveSeconds = 5;             // idle keep-alive connections close after this
  int requestSeconds = 15;              // head and body within this of their first byte, else 408
  size_t maxHeadBytes = 64u << 10;      // larger request heads get 431
  size_t maxBodyBytes = 16u << 20;      // larger request bodies get 413
  size_t bodyMemoryLimit = 512u << 20;  // all bodies held at once; past it 503
  size_t formFieldLimit = 10000;        // requests with more form fields get 413
  TrustedProxies trustedProxies;        // whose X-Forwarded-For / X-Real-IP count
};

// Runs the global middleware and the router for one request (no sockets
// involved; the server and tests call it).
void serveOne(const Router& router, Request& req, Reply& reply);

class HttpServer {
 public:
  HttpServer(const Router& router, ServerOptions options);
  ~HttpServer();

  // Opens the listener on host:port; throws Poco::Exception on failure.
  void listen(const std::string& host, const std::string& port);
  // The address the listener reports, e.g. 127.0.0.1:8080.
  std::string address() const;
  void start();
  // Ends the loops and the request threads (requests under way finish).
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillon
