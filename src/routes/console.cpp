// The browser console route: a relay to a VM's console and the link to it.
#include "routes/console.h"

namespace quillon::routes {

Handler VNC(const Services&) { return notImplemented(); }

}  // namespace quillon::routes
