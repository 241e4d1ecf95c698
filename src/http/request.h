// The request context: what one request carries through the middleware, the
// route checks and the handler. Nothing in it is shared between requests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/headers.h"
#include "base/json_reply.h"

namespace quillon {

struct Route;

struct Request {
  std::string method;
  std::string path;      // decoded path, without the query
  std::string rawQuery;  // as received, without "?"
  HeaderList headers;    // in arrival order
  std::string body;
  std::string peerHost;  // host part of the connection's peer address

  // Form fields: a body value wins over a query value of the same name.
  std::map<std::string, std::string> form;

  // Set by the frame.
  std::string RealIP;  // the client address found by the middleware
  // Set by the frame for a request it refuses after reading its head: 413
  // (body or form too large), 503 (body memory budget spent) or 400 (a
  // multipart body without a usable boundary); the middleware still runs.
  int refused = 0;
  bool pretty = false;
  // Set by the frame once per request (http/router.h): the route it goes
  // to, nullptr for none (a 404 or 405, or a preflight).
  bool routed = false;
  const Route* route = nullptr;

  // First value of a header (names without regard to case), "" when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
  // A form field; a missing field reads as empty text.
  std::string field(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool pretty = false;
  // Router-style errors ({"message": ...}) lose their body on HEAD.
  bool isError = false;

  void json(int status, const Json& value);
  void text(int status, const std::string& value);
  void error(int status, const std::string& message);
  void noContent(int status);
  void addHeader(std::string name, std::string value);
};

enum class FormRead {
  kRead,           // fields (possibly none) are in req.form
  kTooManyFields,  // more than the limit: refuse with 413
  kNoBoundary,     // a multipart body without a usable boundary: refuse with 400
};

// Parses query and body form fields of `req` into req.form: query first,
// then an application/x-www-form-urlencoded or multipart/form-data body
// whose values replace query values. Unreadable bodies add no fields.
// Query pairs and body pairs or parts (files included) count toward
// `fieldLimit` as they are read; past it reading stops and req.form is left
// incomplete, so the request must be refused.
[[nodiscard]] FormRead parseForm(Request& req, size_t fieldLimit = SIZE_MAX);

// Form text as browsers write it: pairs split at "&", name from value at
// the first "=", "+" a blank and %XX a byte. decodeFormText decodes one
// half, false on a malformed escape (parseForm then drops the pair);
// queryHasName says whether a pair of `rawQuery` has a name that decodes
// to `name`, whatever its value (the `pretty` key).
bool decodeFormText(std::string_view raw, std::string* out);
bool queryHasName(const std::string& rawQuery, std::string_view name);

}  // namespace quillon
