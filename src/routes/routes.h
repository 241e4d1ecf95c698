// The route table of the API.
#pragma once

#include "http/router.h"
#include "routes/services.h"

namespace quillon::routes {

// Registers every route, in table order, with its checks and handler.
Router buildRouter(const Services& services);

}  // namespace quillon::routes
