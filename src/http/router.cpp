// Exact path matching: every route of this API is a fixed path.
#include "http/router.h"

#include <exception>

#include "base/log.h"

namespace quillon {

// Keeps routes in a flat list and compares method and path with each in turn, so the earliest
// added match wins. dispatch uses the route already stored in the request or looks one up, then
// runs its handler. Add every route before keeping a pointer from match, since a later add can
// move the vector's elements.
void Router::add(Route route) {
  route.index = routes_.size();
  routes_.push_back(std::move(route));
}

void Router::setLane(const std::string& method, const std::string& path, Lane lane) {
  for (Route& r : routes_)
    if (r.method == method && r.path == path) r.lane = lane;
}

const Route* Router::match(const std::string& method, const std::string& path) const {
  const bool head = method == "HEAD";
  for (const Route& r : routes_)
    if (r.path == path && (r.method == method || (head && r.method == "GET"))) return &r;
  return nullptr;
}

Lane Router::laneOf(const std::string& method, const Route* route) {
  if (method == "OPTIONS") return Lane::kLoop;
  return route ? route->lane : Lane::kLoop;
}

void Router::dispatch(Request& req, Reply& reply) const {
  // A routed request with a null route goes straight to the 404 or 405 below, without a second
  // lookup.
  const Route* match = req.routed ? req.route : this->match(req.method, req.path);
  if (!match) {
    std::string allowed;  // the path's methods, for the Allow header of a 405
    // A path held by GET and then POST gives "GET, POST", in table order.
    for (const Route& r : routes_)
      if (r.path == req.path) allowed += (allowed.empty() ? "" : ", ") + r.method;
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
    // Discards whatever the handler wrote before it threw, headers included; pretty must then be
    // set again.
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
