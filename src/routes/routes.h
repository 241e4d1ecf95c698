// The route table and the router built from it.
#pragma once

#include <string>
#include <vector>

#include "auth/checks.h"
#include "http/router.h"
#include "routes/services.h"

namespace quillon::routes {

// One row of the table: what the route asks of its caller, and its handler
// with those checks in front.
struct TableRow {
  std::string method;
  std::string path;
  Access access = Access::kAnyone;
  Handler handler;
  std::string name;  // the handler's name, as the README and the API document use it
};

std::vector<TableRow> routeTable(const Services& services);

// The table's routes in one router.
Router buildRouter(const Services& services);

}  // namespace quillon::routes
