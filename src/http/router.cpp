// Exact path matching: every route of this API is a fixed path.
#include "http/router.h"

#include <exception>

#include "base/log.h"

namespace quillon {

void Router::add(Route route) { routes_.push_back(std::move(route)); }

void Router::setLane(const std::string& method, const std::string& path, Lane lane) {
  for (Route& r : routes_)
    if (r.method == method && r.path == path) r.lane = lane;
}

const Route* Router::find(const std::string& method, const std::string& path,
                          std::string* allowed) const {
  const bool head = method == "HEAD";
  for (const Route& r : routes_) {
    if (r.path != path) continue;
    if (r.method == method || (head && r.method == "GET")) return &r;
    if (allowed) *allowed += (allowed->empty() ? "" : ", ") + r.method;
  }
  return nullptr;
}

Lane Router::laneOf(const std::string& method, const std::string& path) const {
  if (method == "OPTIONS") return Lane::kLoop;
  const Route* r = find(method, path, nullptr);
  return r ? r->lane : Lane::kLoop;
}

void Router::dispatch(Request& req, Reply& reply) const {
  std::string allowed;  // the path's methods, for the Allow header of a 405
  const Route* match = find(req.method, req.path, &allowed);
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
