// A small keep-alive pool per scheme/host/port saves a TLS handshake per
// engine lookup; POST requests always use a fresh connection because a
// stale pooled socket would make us guess whether to send them again.
#include "http/outbound.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include <map>
#include <mutex>

#include "http/tls.h"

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
  explicit PocoClient(HttpClientOptions options) : options_(std::move(options)) {
    context_ = clientContext(options_.caFile);
  }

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
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::unique_ptr<Poco::Net::HTTPClientSession> session;
      bool pooled = false;
      if (reusable && attempt == 0) {
        session = take(key);
        pooled = session != nullptr;
      }
      if (!session) session = open(uri);
      Result<HttpResponse> r = exchange(*session, uri, request, reusable);
      if (r.ok()) {
        if (reusable && session->connected() && keepOpen_) put(key, std::move(session));
        return r;
      }
      // A pooled connection the peer had closed: one more try on a new one.
      if (!pooled) return r;
    }
    return makeError(ErrorKind::kUnreachable, "connection failed");
  }

 private:
  std::unique_ptr<Poco::Net::HTTPClientSession> open(const Poco::URI& uri) {
    std::unique_ptr<Poco::Net::HTTPClientSession> s;
    if (uri.getScheme() == "https")
      s = std::make_unique<Poco::Net::HTTPSClientSession>(uri.getHost(), uri.getPort(), context_);
    else
      s = std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
    int t = options_.timeoutSeconds > 0 ? options_.timeoutSeconds : 24 * 3600 * 365;
    s->setTimeout(Poco::Timespan(t, 0));
    s->setKeepAlive(true);
    return s;
  }

  Result<HttpResponse> exchange(Poco::Net::HTTPClientSession& session, const Poco::URI& uri,
                                const HttpRequest& request, bool reusable) {
    try {
      std::string target = requestTarget(request.url);
      Poco::Net::HTTPRequest req(request.method, target, Poco::Net::HTTPMessage::HTTP_1_1);
      req.setKeepAlive(reusable);
      for (const auto& [k, v] : request.headers) req.add(k, v);
      bool hasBody = !request.body.empty() || request.method == "POST" || request.method == "PUT";
      if (hasBody) req.setContentLength(static_cast<std::streamsize>(request.body.size()));
      std::ostream& os = session.sendRequest(req);
      // Room for a whole reply: with the kernel's small starting buffer a
      // large body (an engine VM list runs to hundreds of KB) can close the
      // window, and the sender then waits for its 200 ms probe timer.
      session.socket().setReceiveBufferSize(kReceiveBufferBytes);
      if (hasBody) os.write(request.body.data(), static_cast<std::streamsize>(request.body.size()));
      Poco::Net::HTTPResponse resp;
      std::istream& is = session.receiveResponse(resp);
      HttpResponse out;
      out.status = static_cast<int>(resp.getStatus());
      for (const auto& [k, v] : resp) out.headers.emplace_back(k, v);
      Poco::StreamCopier::copyToString(is, out.body);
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

  std::unique_ptr<Poco::Net::HTTPClientSession> take(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& v = idle_[key];
    if (v.empty()) return nullptr;
    auto s = std::move(v.back());
    v.pop_back();
    return s;
  }

  void put(const std::string& key, std::unique_ptr<Poco::Net::HTTPClientSession> s) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& v = idle_[key];
    if (v.size() < 64) v.push_back(std::move(s));
  }

  HttpClientOptions options_;
  Poco::Net::Context::Ptr context_;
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
