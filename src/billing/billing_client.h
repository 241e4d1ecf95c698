// The billing service as this API sees it: invoice search, one invoice and
// invoice creation, with plain records of what they return. The HTTP
// implementation sits in billing_http.cpp; handlers and tests take the
// interface.
//
// Contract for callers (orders, price quote, invoice routes):
// - Every call is one fresh exchange under BillingURL, bounded by the
//   outbound client's OutboundTimeout; nothing is cached.
// - A call fails (Result error, with one line already written to standard
//   output) when the request cannot be built or has no customer id
//   (kBadRequest), when the service cannot be reached or its reply is cut
//   short (kUnreachable), or when the reply body is not a JSON object
//   (kBadReply). The reply's HTTP status is not examined: a refusal that
//   comes as a JSON object is read like any reply, its missing members as
//   zero, empty text or the zero time.
// - createInvoice records an invoice at the service on every call, also
//   when the caller only wants a price.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/lenient.h"
#include "base/result.h"
#include "billing/date_time.h"
#include "transport/outbound.h"

namespace quillon {

// The service's invoice record. Member names are matched without regard to
// letter case; missing members read as zero, "" or the zero time.
struct Invoice {
  DateTime createdAt;
  DateTime updatedAt;
  int64_t id = 0;          // numeric id at the service (absent from searches: 0)
  std::string uuid;        // the invoice id used throughout the system
  std::string customerId;  // the customer's engine user id
  std::string plan;
  int64_t durationDay = 0;
  int64_t vcoreQuantity = 0;
  double vcoreCost = 0;
  int64_t ramQuantity = 0;
  double ramCost = 0;
  int64_t storageQuantity = 0;
  double storageCost = 0;
  int64_t extraIpCount = 0;
  double extraIpCost = 0;
  int64_t extraBwQuantity = 0;
  double extraBwCost = 0;
  double sum = 0;
};

// The reply to a creation: the invoice, then its total before discounts.
struct CreateResponse : Invoice {
  double SumRaw = 0;
};

// What an order asks to be priced and invoiced. The counts are the form's
// texts as they came; the body conversion below reads them.
struct IaaSCreate {
  std::string UserUUID;       // customer id (the caller's engine user id)
  std::string period;         // months
  std::string CPU;            // virtual cores
  std::string memory;         // bytes
  std::string storageVolume;  // bytes
  std::string extraIP;        // additional addresses
  std::string extraBW;        // additional bandwidth
  bool isTransient = false;
  int64_t coupon = 0;
};

// The eight results of a creation, named as the order reply uses them.
struct IaaSCreateResult {
  double CPUPrice = 0;      // vcoreCost
  double memPrice = 0;      // ramCost
  double StoragePrice = 0;  // storageCost
  double IPPrice = 0;       // extraIpCost
  double extraBWPrice = 0;  // extraBwCost
  double sum = 0;           // sum
  double sumRaw = 0;        // SumRaw
  std::string InvoiceID;    // uuid
};

IaaSCreateResult resultsOf(const CreateResponse& reply);

class BillingClient {
 public:
  virtual ~BillingClient() = default;

  // POST /invoice/iaas/create with createInvoiceBody(order). Fails without
  // sending when order.UserUUID is empty.
  virtual Result<CreateResponse> createInvoice(const IaaSCreate& order) = 0;

  // GET /iaaSInvoices/search/findByCustomerIdEquals?customerId=<id, percent-
  // encoded>: the customer's invoices in the service's order. Fails without
  // sending when `customerId` is empty.
  virtual Result<std::vector<Invoice>> listInvoices(const std::string& customerId) = 0;

  // GET /invoice/iaas/get?uuid=<uuid, percent-encoded>. An invoice the
  // service does not know comes back as a record without customerId, so
  // callers must compare customerId before showing it.
  virtual Result<Invoice> showInvoice(const std::string& invoiceId) = 0;
};

// The HTTP implementation over `http`, addressing `billingURL` (scheme,
// host, port and an optional leading path).
std::shared_ptr<BillingClient> makeBillingClient(const std::string& billingURL,
                                                 std::shared_ptr<HttpClient> http);

// The creation body: a JSON object of strings, members in this order:
// customerId, durationDay (period × 30), vCoreCount, ramVolume and
// storageVolume (bytes ÷ 2^30 toward zero), extraIPCount, extraBW,
// isTransient ("true"/"false"), coupon. A count that is not a decimal
// integer (or whose day count would overflow) is sent as "0".
std::string createInvoiceBody(const IaaSCreate& order);

// Lenient decoding of the service's documents. A mistyped member (one that
// cannot be read as its number, text or date-time, or an entry that is no
// object) reads as zero, "" or the zero time and is named in `problems`
// (when given); numbers written as text are read without a problem.
Invoice decodeInvoice(const lenient::Doc& doc, std::string* problems = nullptr);
CreateResponse decodeCreateResponse(const lenient::Doc& doc, std::string* problems = nullptr);
// _embedded.iaaSInvoices of a search reply, in order.
std::vector<Invoice> decodeInvoiceLists(const lenient::Doc& doc, std::string* problems = nullptr);

}  // namespace quillon
