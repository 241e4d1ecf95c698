// The route table of the API.
#pragma once

#include "app/services.h"
#include "http/router.h"

namespace quillon {

// Registers every route, in table order, with its checks and handler.
Router buildRouter(const Services& services);

}  // namespace quillon
