// What the handlers of every area share: the reply an `answer...` function
// builds, the guard that recovers the caller's engine credential, the
// caller's user number, and the placeholder of a route not built yet.
#pragma once

#include <string>

#include "auth/credential.h"
#include "base/json_reply.h"
#include "http/router.h"
#include "routes/envelope.h"
#include "routes/services.h"

namespace quillon {

// A reply as an `answer...` function builds it: the handler writes it
// unchanged. Answer functions take clients and plain values, so tests can
// drive them without a token.
struct Answer {
  int status = 200;
  Json body;
};

// The failure reply for an engine that gave no reply at all where the route
// has no error reply of its own: the shared envelope with the failure code,
// so clients that read `code` see the failure.
inline Answer engineUnreachable(const std::string& origin) {
  return {500, envelope("Internal Server Error", origin, 1001)};
}

// A guarded handler: recovers the caller's engine credential (a token
// without one is answered 401) and writes what `answer(req, credential)`
// builds.
template <class F>
Handler engineHandler(const Services& services, F answer) {
  return [&services, answer](Request& req, Reply& reply) {
    auto credential = credentialOf(services.keys, req, reply);
    if (!credential) return;
    Answer a = answer(req, credential->engineCredential);
    reply.json(a.status, a.body);
  };
}

// A text claim of the verified token; "" when it is absent or not a string.
inline std::string claimText(const Request& req, const char* name) {
  if (!req.claims.is_object()) return "";
  auto it = req.claims.find(name);
  return it != req.claims.end() && it->is_string() ? it->get<std::string>() : "";
}

// The IPAUid claim: the caller's identity-server user number, the `uid` of
// their service rows.
inline std::string ipaUid(const Request& req) { return claimText(req, "IPAUid"); }

// The handler of a route not built yet: 501 {"message":"Not Implemented"}.
inline Handler notImplemented() {
  return [](Request&, Reply& reply) { reply.error(501, "Not Implemented"); };
}

}  // namespace quillon
