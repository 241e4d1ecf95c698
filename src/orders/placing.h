// Placing an order: the checks that refuse an order the engine could not
// create, the invoice, and the order's records stored in one transaction.
#pragma once

#include <string>

#include "billing/billing_client.h"
#include "orders/documents.h"

namespace quillon {

class EngineClient;
class DatabaseState;
class OrderStore;

// What an order is sealed with and where its stored requests point.
struct OrderKeys {
  std::string ovirtURL;   // written into stored requests
  std::string cipherKey;  // seals credentials and bodies of stored requests
};

// The caller's side of an order, from the verified token.
struct Orderer {
  std::string credential;  // engine credential
  std::string uid;         // IPAUid claim
  std::string name;        // name claim, for the task description
};

// What became of an order: placed with its prices, or refused with the
// reply's status and message.
struct OrderOutcome {
  int status = 200;         // 200 placed; 400 refused; 502 the engine could not say
  std::string message;      // the failure's text; "" when placed
  bool plainText = false;   // the failure is answered as plain text
  IaaSCreateResult prices;  // when placed: the billing service's prices and InvoiceID
};

// The names the engine takes for a VM: letters A-Z and a-z, digits, "-",
// "_" and "."; the empty name too (the VM name then ends in "-_-").
bool vmNameAllowed(const std::string& VmName);

// POST "/ovirtAddVM". First, side by side so the reply waits one engine
// round trip: the engine user id (login), the caller's templates (the
// "Cloud" search of the template list), the caller's VMs of the name, and
// one round trip to the database.
// Then the billing service prices the order (recording an invoice) and the
// order is stored in one transaction (Store::storeOrder).
// Failures, nothing invoiced and nothing stored unless said:
//  - the engine user id cannot be learned: 502;
//  - the template list or the name search cannot be read: 502;
//  - plain text 400:
//    "VM name not allowed" (no engine call made), "Unknown template" (not
//    one of the caller's), "VM name already in use" (the caller has a VM of
//    the full name), "Error on Invoice Calculation" (billing failed or gave
//    an invoice id under 5 characters), "Error on connecting db for save
//    add vm result" (the database could not be reached before invoicing,
//    or the transaction failed after it: the invoice then exists at the
//    billing service, and nothing is stored).
OrderOutcome placeOrder(EngineClient& engine, BillingClient& billing, OrderStore& orders,
                        DatabaseState& database, const OrderKeys& keys,
                        const CloudInitSettings& cloudInit, const Orderer& orderer,
                        const OrderForm& form);

}  // namespace quillon
