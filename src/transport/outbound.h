// The outbound HTTP(S) client that every peer client (identity server,
// engine, billing service, stored task replays) sends through.
#pragma once

#include <cstdint>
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

// What a client has done since it was made (for benchmarks and the
// operator): exchanges sent, connections opened for them (of which TLS
// sessions resumed), exchanges refused because their peer was busy past
// the queue time or the request deadline had passed.
struct HttpClientCounts {
  uint64_t exchanges = 0;
  uint64_t opened = 0;
  uint64_t resumed = 0;
  uint64_t busy = 0;
  uint64_t pastDeadline = 0;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends one request and reads the whole reply. Errors: kBadRequest when
  // the URL cannot be used, kUnreachable when no reply was had (connect,
  // TLS verification, timeout, a reply cut short, the peer busy past the
  // queue time, the request's deadline passed).
  virtual Result<HttpResponse> send(const HttpRequest& request) = 0;
  // Sends every request and returns their replies in the same order, each
  // as send() would give it: a failure of one leaves the others alone, and
  // none is sent twice. This default sends them one after another.
  virtual std::vector<Result<HttpResponse>> sendAll(const std::vector<HttpRequest>& requests);
  virtual HttpClientCounts counts() const { return {}; }
};

struct HttpClientOptions {
  std::string caFile;       // PEM CAs trusted besides the system store
  int timeoutSeconds = 30;  // connect, send and the whole reply within this; 0 = none
  bool keepAlive = true;    // reuse connections
  // Exchanges in flight to one peer (scheme, host and port) at most; 0 =
  // no bound. An exchange that finds them all taken waits its turn for at
  // most queueSeconds, then fails as unreachable without being sent.
  int peerConcurrency = 0;
  int queueSeconds = 5;
};

// The POCO implementation: TLS verified against the system store plus
// `caFile`, host names checked. A request is never sent twice. An idle
// connection that the peer has not closed carries a GET within 4 seconds
// of its last use and any other request within 1 second (a close crossing
// it would lose the request); idle connections are taken most recently
// used first, and as many are kept per peer as were
// in use at once lately, so a steady load opens no new ones; one idle past
// that 4 seconds is closed within about a second more, traffic or not (it
// would never be used again, and holds its buffers meanwhile). A connection
// that must be opened resumes the peer's last TLS session. Every exchange
// also ends by the deadline of the request it serves (base/deadline.h).
// sendAll() has the peer work on its requests side by side while the
// calling thread waits on all of them at once: it writes each request on a
// connection of its own, then reads the replies. Each request takes one of
// its peer's turns: a request that finds none free goes out as soon as a
// reply read before it gives one back, and only a caller with nothing in
// flight waits for a turn, as send() does (a caller never waits for a turn
// while holding one, so callers cannot hold each other up).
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
