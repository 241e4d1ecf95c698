// The router: the route table and the dispatch with the router's own error
// replies. What a route asks of its caller is its handler's business.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "http/request.h"

namespace quillon {

// A handler writes its reply; one that writes nothing leaves an empty 200.
using Handler = std::function<void(Request&, Reply&)>;

// Where the frame runs a route: on the request threads (kShared, for
// handlers that wait on a peer or the database), on the connection loop
// itself (kLoop, for handlers that never wait), or on a few threads of its
// own (kReserved), so that it never waits behind the shared ones.
enum class Lane { kShared, kLoop, kReserved };

struct Route {
  std::string method;
  std::string path;
  Handler handler;
  std::string name;  // the handler's name, for the README and diagnostics
  Lane lane = Lane::kShared;
  size_t index = 0;  // its place in the table, set by Router::add
};

class Router {
 public:
  void add(Route route);
  // Sets the lane of the route of `method` and `path` (registered before).
  void setLane(const std::string& method, const std::string& path, Lane lane);
  const std::vector<Route>& routes() const { return routes_; }

  // The route of `method` and `path` (HEAD finds a GET route); nullptr
  // when none has both.
  const Route* match(const std::string& method, const std::string& path) const;

  // Runs the matching route's handler (req.route when req.routed, else the
  // route match() finds); HEAD runs a GET route
  // (the frame drops the body). A path no route has gives 404, a known
  // path with another method 405 with an Allow header naming the methods
  // it has; a handler that throws gives
  // 500 {"message":"Internal Server Error"} and a diagnostic line.
  void dispatch(Request& req, Reply& reply) const;

  // The lane of a request of `method` for `route` (match()'s); the
  // router's own replies (404, 405) and preflights wait on nothing, so they
  // run on the loop.
  static Lane laneOf(const std::string& method, const Route* route);

 private:
  std::vector<Route> routes_;
};

}  // namespace quillon
