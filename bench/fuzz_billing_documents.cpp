// libFuzzer target: the billing service's documents read leniently (one
// invoice, a creation reply, a search reply) and its date-times, which must
// read back the same after writing.
#include <cstdint>
#include <string>

#include "base/lenient.h"
#include "billing/billing_client.h"
#include "billing/date_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quillon::lenient::Doc doc = quillon::lenient::parse(text);
  std::string problems;
  (void)quillon::decodeInvoice(doc, &problems);
  (void)quillon::decodeCreateResponse(doc, &problems);
  (void)quillon::decodeInvoiceLists(doc, &problems);

  if (auto t = quillon::parseRfc3339(text)) {
    auto again = quillon::parseRfc3339(quillon::writeRfc3339(*t));
    if (!again || !(*again == *t)) __builtin_trap();
  }
  return 0;
}
