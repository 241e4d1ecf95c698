// POST "/uuidgen": issues an identifier for the form field `resource`.
#pragma once

#include "app/services.h"
#include "http/router.h"

namespace quillon {

// Always HTTP 200 with {message, origin "uuidgen", code}: the identifier
// and 1000, or the failure text and 1001.
Handler uuidgenHandler(const Services& services);

}  // namespace quillon
