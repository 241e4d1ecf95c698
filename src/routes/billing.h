// The billing routes: the caller's invoices, one invoice, and the price quote.
// Each learns the caller's customer id (the engine user id of their engine
// credential) first; when the engine does not tell it, the route answers
// 502 {message, origin, 1001} and sends nothing to the billing service.
// A billing service that cannot be reached or whose reply cannot be read is
// answered 502 {message, origin, 1001} too.
#pragma once

#include <cstdint>
#include <string>

#include "routes/answer.h"
#include "routes/services.h"

namespace quillon {

class BillingClient;
class EngineClient;

// POST "/billingList": {data, "Done", "Billing-listInvoices", 1000}, one
// data entry per invoice in the service's order (sum, paidstate false,
// duedate = createdAt, remaineddays from `nowSeconds`, invoiceUUID); data
// is null when there are none.
Answer answerBillingList(EngineClient& engine, BillingClient& billing,
                         const std::string& credential, int64_t nowSeconds);

// POST "/billingShow" (field `InvoiceUUID`): {data: the invoice, "Done",
// "Billing-ShowInvoice", 1000} when its customerId is the caller's;
// otherwise 403 {"Unauthorized Access", "Billing-ShowInvoice", 1001}.
Answer answerBillingShow(EngineClient& engine, BillingClient& billing,
                         const std::string& credential, const std::string& invoiceId);

// The form fields of a price quote, as texts.
struct PriceForm {
  std::string cpu, mem, hdd, period, VmNIC, extraBW, coupon;
};

// POST "/PriceCalc": creates an invoice for the figures (not transient) and
// answers {message: {TotalPrice: its sum truncated toward zero, in
// decimal}, "PriceCalc", 1000}.
Answer answerPriceCalc(EngineClient& engine, BillingClient& billing, const std::string& credential,
                       const PriceForm& form);

// The whole-number part of a price, toward zero; beyond the 64-bit range it
// stops at the nearest end, and a NaN reads as 0.
int64_t wholePrice(double sum);

namespace routes {
RouteAnswer list(const Services& services);
RouteAnswer Show(const Services& services);
RouteAnswer PriceCalc(const Services& services);
}  // namespace routes

}  // namespace quillon
