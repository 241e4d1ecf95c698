// Exact path matching: every route of this API is a fixed path.
#include "http/router.h"

#include <exception>

#include "base/log.h"

namespace quillon {

void Router::add(Route route) { routes_.push_back(std::move(route)); }

void Router::dispatch(Request& req, Reply& reply) const {
  const Route* match = nullptr;
  std::string allowed;  // the path's methods, for the Allow header of a 405
  for (const Route& r : routes_) {
    if (r.path != req.path) continue;
    if (r.method == req.method) {
      match = &r;
      break;
    }
    allowed += (allowed.empty() ? "" : ", ") + r.method;
  }
  if (!match) {
    if (!allowed.empty()) {
      reply.error(405, "Method Not Allowed");
      reply.addHeader("Allow", allowed);
    } else {
      reply.error(404, "Not Found");
    }
    return;
  }
  try {
    match->handler(req, reply);
  } catch (const std::exception& e) {
    printLine("handler " + match->name + " failed: " + e.what());
    reply = Reply{};
    reply.pretty = req.pretty;
    reply.error(500, "Internal Server Error");
  } catch (...) {
    printLine("handler " + match->name + " failed");
    reply = Reply{};
    reply.pretty = req.pretty;
    reply.error(500, "Internal Server Error");
  }
}

}  // namespace quillon
