// The steps hold no state of a request between calls: everything they
// learn goes into the request itself.
#include "app/middleware.h"

#include <algorithm>
#include <cctype>

#include "audit/audit.h"
#include "base/metrics.h"
#include "http/router.h"

namespace quillon {
namespace {

// Header text goes into the audit trail and the login counters, so it is
// taken only when it can be an address (or, without blanks, a list of them).
bool addressText(const std::string& text) {
  constexpr size_t kMaxBytes = 256;
  if (text.size() > kMaxBytes) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == ',' ||
           c == '[' || c == ']';
  });
}

class ClientAddress : public Middleware {
 public:
  explicit ClientAddress(TrustedProxies trusted) : trusted_(std::move(trusted)) {}
  Next onRequest(Request& req, Reply&) override {
    req.RealIP = clientAddress(req, trusted_);
    audit("Recieved request from: " + req.RealIP);
    return Next::kContinue;
  }

 private:
  const TrustedProxies trusted_;
};

class RequestMetrics : public Middleware {
 public:
  Next onRequest(Request&, Reply&) override { return Next::kContinue; }
  void onReply(const Request& req, const Reply& reply,
               std::chrono::steady_clock::duration took) override {
    // The frame found the route; a request without one (a 405, a
    // preflight) is still counted under its path when that is a route's.
    if (req.refused != 0)
      metrics::observeRequest(std::string(), reply.status, took);
    else if (req.route)
      metrics::observeRoute(req.route->index, reply.status, took);
    else
      metrics::observeRequest(req.path, reply.status, took);
  }
};

class Cors : public Middleware {
 public:
  Next onRequest(Request& req, Reply& reply) override {
    if (req.method == "OPTIONS") {
      reply.addHeader("Vary", "Origin");
      reply.addHeader("Vary", "Access-Control-Request-Method");
      reply.addHeader("Vary", "Access-Control-Request-Headers");
      reply.addHeader("Access-Control-Allow-Origin", "*");
      reply.addHeader("Access-Control-Allow-Methods", "GET,POST");
      if (req.hasHeader("Access-Control-Request-Headers"))
        reply.addHeader("Access-Control-Allow-Headers",
                        req.header("Access-Control-Request-Headers"));
      reply.noContent(204);
      return Next::kAnswered;
    }
    reply.addHeader("Vary", "Origin");
    reply.addHeader("Access-Control-Allow-Origin", "*");
    return Next::kContinue;
  }
};

}  // namespace

std::string clientAddress(const Request& req, const TrustedProxies& trusted) {
  if (!trusted.trusts(req.peerHost)) return req.peerHost;
  std::string named;
  if (req.hasHeader("X-Forwarded-For")) {
    named = req.header("X-Forwarded-For");
    named = named.substr(0, named.find(", "));
  } else if (req.hasHeader("X-Real-IP")) {
    named = req.header("X-Real-IP");
  } else {
    return req.peerHost;
  }
  return addressText(named) ? named : req.peerHost;
}

std::shared_ptr<Middleware> extractIP(TrustedProxies trusted) {
  return std::make_shared<ClientAddress>(std::move(trusted));
}

std::shared_ptr<Middleware> corsStep() { return std::make_shared<Cors>(); }

std::shared_ptr<Middleware> metricsStep() { return std::make_shared<RequestMetrics>(); }

MiddlewareList globalMiddleware(TrustedProxies trusted) {
  return {extractIP(std::move(trusted)), corsStep(), metricsStep()};
}

}  // namespace quillon
