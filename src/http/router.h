// The router: the route table, the per-route checks and the dispatch with
// the router's own error replies.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "http/request.h"

namespace quillon {

// A route check writes its refusal into the reply and returns false, or
// returns true to pass the request on.
using Check = std::function<bool(Request&, Reply&)>;
// A handler writes its reply; one that writes nothing leaves an empty 200.
using Handler = std::function<void(Request&, Reply&)>;

struct Route {
  std::string method;
  std::string path;
  std::vector<Check> checks;
  Handler handler;
  std::string name;  // the handler's name, for the README and diagnostics
};

class Router {
 public:
  void add(Route route);
  const std::vector<Route>& routes() const { return routes_; }

  // Runs the matching route's checks and handler. A path no route has gives
  // 404, a known path with another method 405 with an Allow header naming
  // the methods it has; a handler that throws gives
  // 500 {"message":"Internal Server Error"} and a diagnostic line.
  void dispatch(Request& req, Reply& reply) const;

 private:
  std::vector<Route> routes_;
};

}  // namespace quillon
