// The billing routes: the caller's invoices, one invoice, and the price quote.
#pragma once

#include "http/router.h"
#include "routes/answer.h"
#include "routes/services.h"

namespace quillon::routes {

// Not built yet: each answers 501.
Handler list(const Services& services);
Handler Show(const Services& services);
Handler PriceCalc(const Services& services);

}  // namespace quillon::routes
