// The browser console route: a relay to a VM's console and the link to it.
#pragma once

#include "http/router.h"
#include "routes/answer.h"
#include "routes/services.h"

namespace quillon::routes {

// Not built yet: answers 501.
Handler VNC(const Services& services);

}  // namespace quillon::routes
