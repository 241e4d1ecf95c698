// A small keep-alive pool per scheme/host/port saves a TLS handshake per
// engine lookup; POST requests always use a fresh connection because a
// stale pooled socket would make us guess whether to send them again.
#include "transport/outbound.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>
#include <poll.h>

#include <chrono>
#include <map>
#include <mutex>

#include "transport/tls.h"

namespace quillon {

std::string HttpResponse::header(const std::string& name) const {
  const std::string* v = findHeader(headers, name);
  return v ? *v : "";
}

bool HttpResponse::hasHeader(const std::string& name) const {
  return findHeader(headers, name) != nullptr;
}

namespace {

// With these marked reserved, Poco's encoder keeps only letters, digits and
// "-._~": its own set already escapes every other printable character.
constexpr const char* kReserved = "#&+/:;=?@";

}  // namespace

std::string percentEncode(const std::string& text) {
  std::string out;
  Poco::URI::encode(text, kReserved, out);
  return out;
}

std::string pathSegment(const std::string& segment) {
  std::string out = percentEncode(segment);
  // "." and ".." are path steps, not names: keep them from being resolved.
  if (out == ".") return "%2E";
  if (out == "..") return "%2E%2E";
  return out;
}

std::string formEncode(const std::string& value) {
  // A "%" of the value is escaped as %25, so every %20 here is a blank.
  std::string out = percentEncode(value);
  std::string form;
  form.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    if (out.compare(i, 3, "%20") == 0) {
      form.push_back('+');
      i += 2;
    } else {
      form.push_back(out[i]);
    }
  }
  return form;
}

namespace {

// Poco's encoder would also escape the "%" of escapes the caller already
// wrote, so the request line's few forbidden bytes are escaped here.
void appendEscaped(std::string& out, unsigned char c) {
  static const char* kHex = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

constexpr int kReceiveBufferBytes = 1 << 20;

// The path and query as the caller wrote them. Poco::URI keeps the path
// decoded, so sending its getPathEtc() would turn an escaped "/" inside one
// segment (an identifier such as "a/b" or "../x") into a path step.
std::string requestTarget(const std::string& url) {
  size_t scheme = url.find("://");
  size_t start = url.find_first_of("/?#", scheme == std::string::npos ? 0 : scheme + 3);
  if (start == std::string::npos) return "/";
  std::string raw = url.substr(start, url.find('#', start) - start);
  std::string target = raw.empty() || raw[0] != '/' ? "/" : "";
  for (unsigned char c : raw) {
    if (c > 0x20 && c < 0x7F)
      target.push_back(static_cast<char>(c));
    else  // blanks, controls and non-ASCII bytes cannot stand in a request line
      appendEscaped(target, c);
  }
  return target;
}

class PocoClient : public HttpClient {
 public:
  explicit PocoClient(HttpClientOptions options) : options_(std::move(options)) {}

  Result<HttpResponse> send(const HttpRequest& request) override {
    Poco::URI uri;
    try {
      uri = Poco::URI(request.url);
    } catch (const Poco::Exception& e) {
      return makeError(ErrorKind::kBadRequest, e.displayText());
    }
    const std::string& scheme = uri.getScheme();
    if ((scheme != "http" && scheme != "https") || uri.getHost().empty())
      return makeError(ErrorKind::kBadRequest, "unsupported URL: " + request.url);

    bool reusable = options_.keepAlive && request.method == "GET";
    std::string key = scheme + "://" + uri.getHost() + ":" + std::to_string(uri.getPort());
    const Clock::time_point deadline =
        options_.timeoutSeconds > 0 ? Clock::now() + std::chrono::seconds(options_.timeoutSeconds)
                                    : Clock::time_point::max();
    // A request is sent once: a kept connection that the peer has closed is
    // found before anything is written to it (take() drops it), and after
    // the first byte no one can tell whether the peer acted on it.
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    if (reusable) session = take(key);
    if (!session) session = open(uri);
    Result<HttpResponse> r = exchange(*session, request, reusable, deadline);
    if (r.ok() && reusable && session->connected() && keepOpen_) put(key, std::move(session));
    return r;
  }

 private:
  using Clock = std::chrono::steady_clock;

  // The socket timeout for the next step: what is left of the exchange's
  // time (throwing once nothing is). On a TLS socket POCO waits up to the
  // timeout twice (in the read or write, then polling after OpenSSL asks
  // to retry), so such a socket gets half.
  static Poco::Timespan left(Clock::time_point deadline, bool secure) {
    if (deadline == Clock::time_point::max()) return Poco::Timespan(365LL * 24 * 3600, 0);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (us.count() <= 0) throw Poco::TimeoutException("OutboundTimeout passed");
    return Poco::Timespan(secure ? (us.count() + 1) / 2 : us.count());
  }

  std::unique_ptr<Poco::Net::HTTPClientSession> open(const Poco::URI& uri) {
    std::unique_ptr<Poco::Net::HTTPClientSession> s;
    if (uri.getScheme() == "https")
      s = std::make_unique<Poco::Net::HTTPSClientSession>(uri.getHost(), uri.getPort(),
                                                          contextFor(uri.getHost()));
    else
      s = std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
    s->setKeepAlive(true);
    return s;
  }

  // One context per host, so that OpenSSL itself checks the certificate
  // against the host name (or address) during the handshake, for loopback
  // too: POCO's own check passes any certificate for a local host.
  Poco::Net::Context::Ptr contextFor(const std::string& host) {
    std::lock_guard<std::mutex> lock(mu_);
    Poco::Net::Context::Ptr& ctx = contexts_[host];
    if (!ctx) ctx = hostContext(options_.caFile, host);
    return ctx;
  }

  // Each step of the exchange gets what is left of the deadline, the reply
  // body too, read by pieces: POCO's timeouts bound each read, not the whole.
  Result<HttpResponse> exchange(Poco::Net::HTTPClientSession& session, const HttpRequest& request,
                                bool reusable, Clock::time_point deadline) {
    const bool secure = dynamic_cast<Poco::Net::HTTPSClientSession*>(&session) != nullptr;
    try {
      std::string target = requestTarget(request.url);
      Poco::Net::HTTPRequest req(request.method, target, Poco::Net::HTTPMessage::HTTP_1_1);
      req.setKeepAlive(reusable);
      for (const auto& [k, v] : request.headers) req.add(k, v);
      bool hasBody = !request.body.empty() || request.method == "POST" || request.method == "PUT";
      if (hasBody) req.setContentLength(static_cast<std::streamsize>(request.body.size()));
      Poco::Timespan t = left(deadline, secure);
      session.setTimeout(t, t, t);
      if (session.connected()) {
        session.socket().setSendTimeout(t);
        session.socket().setReceiveTimeout(t);
      }
      std::ostream& os = session.sendRequest(req);
      // Room for a whole reply: with the kernel's small starting buffer a
      // large body (an engine VM list runs to hundreds of KB) can close the
      // window, and the sender then waits for its 200 ms probe timer.
      session.socket().setReceiveBufferSize(kReceiveBufferBytes);
      if (hasBody) {
        session.socket().setSendTimeout(left(deadline, secure));
        os.write(request.body.data(), static_cast<std::streamsize>(request.body.size()));
      }
      session.socket().setReceiveTimeout(left(deadline, secure));
      Poco::Net::HTTPResponse resp;
      std::istream& is = session.receiveResponse(resp);
      HttpResponse out;
      out.status = static_cast<int>(resp.getStatus());
      for (const auto& [k, v] : resp) out.headers.emplace_back(k, v);
      char buf[16384];
      for (;;) {
        session.socket().setReceiveTimeout(left(deadline, secure));
        is.read(buf, sizeof(buf));
        if (is.gcount() > 0) out.body.append(buf, static_cast<size_t>(is.gcount()));
        if (!is) break;
      }
      // A read that failed leaves the stream bad instead of throwing.
      if (is.bad() || (resp.hasContentLength() &&
                       static_cast<int64_t>(out.body.size()) != resp.getContentLength64()))
        throw Poco::IOException("reply cut short");
      keepOpen_ = resp.getKeepAlive();
      return out;
    } catch (const Poco::Exception& e) {
      session.reset();
      return makeError(ErrorKind::kUnreachable, e.displayText());
    } catch (const std::exception& e) {
      session.reset();
      return makeError(ErrorKind::kUnreachable, e.what());
    }
  }

  // An idle kept connection, or null. One that is readable while idle has
  // been closed by the peer (or holds bytes nobody asked for) and is dropped.
  std::unique_ptr<Poco::Net::HTTPClientSession> take(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& v = idle_[key];
    while (!v.empty()) {
      auto s = std::move(v.back());
      v.pop_back();
      pollfd p{s->socket().impl()->sockfd(), POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) return s;
    }
    return nullptr;
  }

  void put(const std::string& key, std::unique_ptr<Poco::Net::HTTPClientSession> s) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& v = idle_[key];
    if (v.size() < 64) v.push_back(std::move(s));
  }

  HttpClientOptions options_;
  std::map<std::string, Poco::Net::Context::Ptr> contexts_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<Poco::Net::HTTPClientSession>>> idle_;
  static thread_local bool keepOpen_;
};

thread_local bool PocoClient::keepOpen_ = true;

}  // namespace

std::shared_ptr<HttpClient> makeHttpClient(const HttpClientOptions& options) {
  return std::make_shared<PocoClient>(options);
}

}  // namespace quillon
