// What the handlers of every area share: the one reply shape an
// `answer...` function builds, the route body that turns a request and its
// caller into one, and the failure replies for an engine that said nothing
// and for a database that failed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/checks.h"
#include "auth/credential.h"
#include "base/json_reply.h"
#include "http/router.h"
#include "routes/envelope.h"
#include "routes/services.h"

namespace quillon {

// The media type of the text replies.
inline constexpr const char* kPlainText = "text/plain; charset=UTF-8";

// A reply as an `answer...` function builds it; the route writes it
// unchanged. Answer functions take clients and plain values, so tests can
// drive them without a token.
struct Answer {
  Answer() = default;
  Answer(int status, Json body, std::string contentType = "")
      : status(status), body(std::move(body)), contentType(std::move(contentType)) {}

  int status = 200;
  // The reply record. In a text reply a string goes out as its text and
  // anything else as two-blank indented JSON.
  Json body;
  // "" for a JSON reply (compact, or indented when the request asks);
  // otherwise the media type of a text reply.
  std::string contentType;
  // Reply headers besides the content type (Retry-After, say).
  std::vector<std::pair<std::string, std::string>> headers;
};

// A text reply.
inline Answer textAnswer(int status, std::string text) {
  return {status, Json(std::move(text)), kPlainText};
}

// The frame's own error shape {"message": ...}, as the checks refuse.
inline Answer messageAnswer(int status, const std::string& message) {
  return {status, Json{{"message", message}}};
}

// Writes `answer` into `reply`.
void writeAnswer(const Answer& answer, Reply& reply);

// The body of a route: what it answers a request whose caller passed the
// route's checks (an empty caller for a route open to anyone).
using RouteAnswer = std::function<Answer(const Request&, const Caller&)>;

// The failure reply for an engine that gave no reply at all where the route
// has no error reply of its own: the shared envelope with the failure code,
// so clients that read `code` see the failure.
inline Answer engineUnreachable(const std::string& origin) {
  return {500, envelope("Internal Server Error", origin, 1001)};
}

// The failure reply for a database that could not be read or written: 503
// with the shared envelope and the failure code.
inline Answer databaseFailed(const std::string& origin) {
  return {503, envelope("Error in DB Layer", origin, 1001)};
}

}  // namespace quillon
