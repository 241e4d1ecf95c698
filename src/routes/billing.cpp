// The billing routes: the caller's invoices, one invoice, and the price quote.
#include "routes/billing.h"

namespace quillon::routes {

Handler list(const Services&) { return notImplemented(); }
Handler Show(const Services&) { return notImplemented(); }
Handler PriceCalc(const Services&) { return notImplemented(); }

}  // namespace quillon::routes
