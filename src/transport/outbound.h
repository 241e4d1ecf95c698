// The outbound HTTP(S) client that every peer client (identity server,
// engine, billing service, stored task replays) sends through.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/headers.h"
#include "base/result.h"

namespace quillon {

struct HttpRequest {
  std::string method = "GET";
  std::string url;     // absolute http:// or https:// URL
  HeaderList headers;  // sent in order; a repeated name sends every value
  std::string body;    // sent when non-empty (or when the method is POST)
};

struct HttpResponse {
  int status = 0;
  HeaderList headers;  // in arrival order
  std::string body;

  // First value of a header (names without regard to case), "" if absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends one request and reads the whole reply. Errors: kBadRequest when
  // the URL cannot be used, kUnreachable when no reply was had (connect,
  // TLS verification, timeout, a reply cut short).
  virtual Result<HttpResponse> send(const HttpRequest& request) = 0;
};

struct HttpClientOptions {
  std::string caFile;       // PEM CAs trusted besides the system store
  int timeoutSeconds = 30;  // connect, send and the whole reply within this; 0 = none
  bool keepAlive = true;    // reuse connections for GET requests
};

// The POCO implementation: TLS verified against the system store plus
// `caFile`, host names checked. Idle connections are reused only for GET,
// so a request that changes something is never sent twice.
std::shared_ptr<HttpClient> makeHttpClient(const HttpClientOptions& options);

// Percent-encodes every byte of `text` except letters, digits and "-._~"
// (upper-case hex), so it can stand in a path segment or a query value and
// never end or split either.
std::string percentEncode(const std::string& text);

// Percent-encodes `segment` so it stays one path segment ("/", "?", "#",
// "%" and every other reserved byte are escaped).
std::string pathSegment(const std::string& segment);

// Form encoding of one value (application/x-www-form-urlencoded).
std::string formEncode(const std::string& value);

}  // namespace quillon
