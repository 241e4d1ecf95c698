// The billing service over plain HTTP through the shared outbound client.
// Every failure is written as one line here, at the boundary, so callers
// only choose their reply.
#include <utility>

#include "base/log.h"
#include "billing/billing_client.h"

namespace quillon {
namespace {

class HttpBillingClient : public BillingClient {
 public:
  HttpBillingClient(std::string baseURL, std::shared_ptr<HttpClient> http)
      : base_(std::move(baseURL)), http_(std::move(http)) {
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
  }

  Result<CreateResponse> createInvoice(const IaaSCreate& order) override {
    if (order.UserUUID.empty()) return refuse("createInvoice", "no customer id");
    HttpRequest req;
    req.method = "POST";
    req.url = base_ + "/invoice/iaas/create";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = createInvoiceBody(order);
    auto doc = exchange("createInvoice", req);
    if (!doc) return doc.error();
    std::string problems;
    CreateResponse out = decodeCreateResponse(doc.value(), &problems);
    noteProblems("createInvoice", problems);
    return out;
  }

  Result<std::vector<Invoice>> listInvoices(const std::string& customerId) override {
    if (customerId.empty()) return refuse("listInvoices", "no customer id");
    HttpRequest req;
    req.url = base_ +
              "/iaaSInvoices/search/findByCustomerIdEquals?customerId=" + percentEncode(customerId);
    auto doc = exchange("listInvoices", req);
    if (!doc) return doc.error();
    std::string problems;
    std::vector<Invoice> out = decodeInvoiceLists(doc.value(), &problems);
    noteProblems("listInvoices", problems);
    return out;
  }

  Result<Invoice> showInvoice(const std::string& invoiceId) override {
    HttpRequest req;
    req.url = base_ + "/invoice/iaas/get?uuid=" + percentEncode(invoiceId);
    auto doc = exchange("showInvoice", req);
    if (!doc) return doc.error();
    std::string problems;
    Invoice out = decodeInvoice(doc.value(), &problems);
    noteProblems("showInvoice", problems);
    return out;
  }

 private:
  static Error refuse(const char* call, const std::string& why) {
    printLine(std::string("Error in Billing ") + call + ": " + why);
    return makeError(ErrorKind::kBadRequest, why);
  }

  static void noteProblems(const char* call, const std::string& problems) {
    if (!problems.empty()) printLine(std::string("Error in Billing ") + call + ": " + problems);
  }

  // One exchange; the body must be a JSON object (any status).
  Result<lenient::Doc> exchange(const char* call, const HttpRequest& req) {
    auto reply = http_->send(req);
    if (!reply) {
      printLine(std::string("Error in Billing ") + call + ": " + reply.error().text);
      return reply.error();
    }
    std::string error;
    lenient::Doc doc = lenient::parse(reply->body, &error);
    if (!doc.is_object()) {
      std::string why = "HTTP " + std::to_string(reply->status) + " reply is not a JSON object" +
                        (error.empty() ? "" : ": " + error);
      printLine(std::string("Error in Billing ") + call + ": " + why);
      return makeError(ErrorKind::kBadReply, why);
    }
    return doc;
  }

  std::string base_;
  std::shared_ptr<HttpClient> http_;
};

}  // namespace

std::shared_ptr<BillingClient> makeBillingClient(const std::string& billingURL,
                                                 std::shared_ptr<HttpClient> http) {
  return std::make_shared<HttpBillingClient>(billingURL, std::move(http));
}

}  // namespace quillon
