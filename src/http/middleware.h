// The global middleware: steps that every request with a head passes, in
// list order, before its route. The frame runs the list it is handed (by
// app/: client address and audit line, CORS, metrics) and knows none of
// them.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "http/request.h"
#include "http/router.h"

namespace quillon {

class Middleware {
 public:
  enum class Next { kContinue, kAnswered };
  virtual ~Middleware() = default;

  // Before the route: may add to the reply and pass the request on
  // (kContinue), or write the whole reply itself (kAnswered: later steps
  // and the route are skipped). A request the frame refuses after reading
  // its head (req.refused) passes every step too, so that it is audited
  // like any other, but the frame's refusal replaces what they wrote.
  virtual Next onRequest(Request& req, Reply& reply) = 0;

  // After the reply is made, before it is written; every request that
  // passed onRequest, answered or refused. Called on the thread that served
  // it (a loop thread or a request thread), so it must not wait.
  virtual void onReply(const Request& req, const Reply& reply,
                       std::chrono::steady_clock::duration took) {
    (void)req, (void)reply, (void)took;
  }
};

using MiddlewareList = std::vector<std::shared_ptr<Middleware>>;

// Runs the steps of `list`, then, unless one answered, the router; for a
// refused request every step, then the frame's refusal (frameRefusal).
void serveOne(const MiddlewareList& list, const Router& router, Request& req, Reply& reply);

// Runs every step's onReply.
void afterReply(const MiddlewareList& list, const Request& req, const Reply& reply,
                std::chrono::steady_clock::duration took);

}  // namespace quillon
