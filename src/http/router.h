// The router: the route table and the dispatch with the router's own error
// replies. What a route asks of its caller is its handler's business.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "http/request.h"

namespace quillon {

// A handler writes its reply; one that writes nothing leaves an empty 200.
using Handler = std::function<void(Request&, Reply&)>;

struct Route {
  std::string method;
  std::string path;
  Handler handler;
  std::string name;  // the handler's name, for the README and diagnostics
};

class Router {
 public:
  void add(Route route);
  const std::vector<Route>& routes() const { return routes_; }

  // Runs the matching route's handler. A path no route has gives
  // 404, a known path with another method 405 with an Allow header naming
  // the methods it has; a handler that throws gives
  // 500 {"message":"Internal Server Error"} and a diagnostic line.
  void dispatch(Request& req, Reply& reply) const;

 private:
  std::vector<Route> routes_;
};

}  // namespace quillon
