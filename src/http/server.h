// The HTTP server: POCO's HTTPServer on a pool of request threads, with the
// global middleware (client address and audit line, then CORS) in front of
// the router.
#pragma once

#include <memory>
#include <string>

#include "http/router.h"

namespace quillon {

struct ServerOptions {
  int threads = 1024;               // request threads (one per open connection)
  int keepAliveSeconds = 5;         // idle keep-alive connections close after this
  int ioTimeoutSeconds = 15;        // a silent or slow client is dropped after this
  size_t maxBodyBytes = 16u << 20;  // larger request bodies get 413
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
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillon
