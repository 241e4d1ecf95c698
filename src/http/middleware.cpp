// The chain is a plain loop: no step calls the next, so a step cannot
// forget to, and the order is the list's.
#include "http/middleware.h"

#include "http/exchange.h"

namespace quillon {

void serveOne(const MiddlewareList& list, const Router& router, Request& req, Reply& reply) {
  if (req.refused) {
    Reply unused;
    unused.pretty = req.pretty;
    for (const auto& step : list) step->onRequest(req, unused);
    reply = frameRefusal(req.refused, req.pretty);
    return;
  }
  for (const auto& step : list)
    if (step->onRequest(req, reply) == Middleware::Next::kAnswered) return;
  router.dispatch(req, reply);
}

void afterReply(const MiddlewareList& list, const Request& req, const Reply& reply,
                std::chrono::steady_clock::duration took) {
  for (const auto& step : list) step->onReply(req, reply, took);
}

}  // namespace quillon
