// The global middleware the frame is handed, in its order: the client
// address with its audit line, CORS, then the request metrics.
#pragma once

#include <memory>
#include <string>

#include "base/trusted_proxies.h"
#include "http/middleware.h"

namespace quillon {

// The caller's address: X-Forwarded-For up to its first ", ", else
// X-Real-IP, else the peer's host; the headers count only from a trusted
// peer, and a header that holds anything but an address (hex digits, ".",
// ":", ",", "[" and "]", at most 256 bytes) names the peer instead.
std::string clientAddress(const Request& req, const TrustedProxies& trusted);

// Stores the client address as req.RealIP and writes the audit line
// "Recieved request from: " and the address; passes every request on.
std::shared_ptr<Middleware> extractIP(TrustedProxies trusted);

// Open CORS: a preflight (OPTIONS) is answered 204 here with the allowed
// methods GET and POST and the requested headers; any other request gets
// Vary: Origin and Access-Control-Allow-Origin: * and is passed on.
std::shared_ptr<Middleware> corsStep();

// Counts every request (refused ones included) with its route, status and
// time for the metrics (quillon_http_requests_total and the duration).
std::shared_ptr<Middleware> metricsStep();

// The three, in that order.
MiddlewareList globalMiddleware(TrustedProxies trusted);

}  // namespace quillon
