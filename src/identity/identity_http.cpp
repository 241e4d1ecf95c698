// The identity server over HTTPS. Its CSRF guard wants a Referer under
// URL/ipa on every request, so each one carries it.
#include <utility>

#include "identity/identity_client.h"

namespace quillon {
namespace {

// Turns a password login or a command into one POST through the HttpClient and maps the answer
// back to plain records. Both methods build their address from the same base, send, and return an
// error only when the send itself fails. The cookie that loginPassword returns is not kept here:
// the caller hands it to call each time, so the object holds no session.
class HttpIdentityClient : public IdentityClient {
 public:
  HttpIdentityClient(std::string url, std::shared_ptr<HttpClient> http)
      : base_(std::move(url)), http_(std::move(http)) {
    // "https://ipa.example.com/" would give a Referer of "...//ipa".
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
  }

  Result<IdentityLogin> loginPassword(const std::string& user,
                                      const std::string& password) override {
    HttpRequest req;
    req.method = "POST";
    req.url = base_ + "/ipa/session/login_password";
    req.headers = {{"Referer", base_ + "/ipa"},
                   {"Content-Type", "application/x-www-form-urlencoded"},
                   {"Accept", "text/plain"}};
    // Unencoded, a password such as "a&user=b" would be read as two fields.
    req.body = "password=" + formEncode(password) + "&user=" + formEncode(user);
    Result<HttpResponse> r = http_->send(req);
    if (!r) return r.error();
    return IdentityLogin{r->status, r->header("Set-Cookie")};
  }

  Result<RpcReply> call(const std::string& cookie, const std::string& method,
                        const Json& positional, const Json& options) override {
    HttpRequest req;
    req.method = "POST";
    req.url = base_ + "/ipa/session/json";
    req.headers = {{"Referer", base_ + "/ipa"},
                   {"Content-Type", "application/json"},
                   {"Accept", "text/plain"},
                   {"Cookie", cookie}};
    // The replace handler puts U+FFFD for bytes that are not valid UTF-8, where the default
    // handler would throw.
    req.body = rpcEnvelope(method, positional, options)
                   .dump(-1, ' ', false, Json::error_handler_t::replace);
    Result<HttpResponse> r = http_->send(req);
    if (!r) return r.error();
    // A body that is no JSON object still comes back as a value, with readable false.
    return decodeRpcReply(r->status, r->body);
  }

 private:
  std::string base_;
  std::shared_ptr<HttpClient> http_;
};

}  // namespace

std::shared_ptr<IdentityClient> makeIdentityClient(const std::string& url,
                                                   std::shared_ptr<HttpClient> http) {
  return std::make_shared<HttpIdentityClient>(url, std::move(http));
}

}  // namespace quillon
