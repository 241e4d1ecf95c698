// A keep-alive pool per scheme/host/port saves a TLS handshake per engine
// lookup. No request is sent twice, since after its first byte no one can
// tell whether the peer acted on it: a kept connection is checked for a
// close before use, and carries a request other than GET only within a
// second of its last use. Each peer has its own lock, so exchanges with one peer
// never wait on another's.
#include "transport/outbound.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/Session.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/deadline.h"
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

using Clock = std::chrono::steady_clock;
using SessionPtr = std::unique_ptr<Poco::Net::HTTPClientSession>;

// A kept connection unused for this long is closed rather than tried: a
// peer's own keep-alive time is often about that (Apache's is 5 seconds),
// and POCO itself would reconnect a session idle for longer than 8.
constexpr auto kIdleLimit = std::chrono::seconds(4);
// A request that is not a GET goes out on a kept connection only if that
// was in use this recently: a peer does not close a connection it has just
// answered on keep-alive terms, so the request (which is never sent twice)
// is not lost to a close that crossed it.
constexpr auto kOtherIdleLimit = std::chrono::seconds(1);
// How long the highest number of exchanges in flight at once is
// remembered when deciding how many idle connections to keep.
constexpr auto kPeakWindow = std::chrono::seconds(30);
constexpr size_t kMinIdle = 4;
// How often idle connections past kIdleLimit are looked for and closed.
constexpr auto kSweepEvery = std::chrono::seconds(1);

// One peer (scheme, host and port): its turns, its kept connections and
// the TLS session that new connections resume.
struct Peer {
  std::mutex mu;
  std::condition_variable turn;
  int inFlight = 0;
  int peak = 0;      // highest inFlight in the current window
  int lastPeak = 0;  // and in the window before it
  Clock::time_point windowStart = Clock::now();
  struct Idle {
    SessionPtr session;
    Clock::time_point since;
  };
  std::vector<Idle> idle;  // most recently used last
  Poco::Net::Context::Ptr context;
  Poco::Net::Session::Ptr tls;
};

class PocoClient : public HttpClient {
 public:
  explicit PocoClient(HttpClientOptions options) : options_(std::move(options)) {}

  ~PocoClient() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    stopped_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
  }

  Result<HttpResponse> send(const HttpRequest& request) override {
    Result<HttpResponse> out = notSent();
    sendRange(&request, 1, &out);
    return out;
  }

  std::vector<Result<HttpResponse>> sendAll(const std::vector<HttpRequest>& requests) override {
    std::vector<Result<HttpResponse>> out(requests.size(), notSent());
    sendRange(requests.data(), requests.size(), out.data());
    return out;
  }

  HttpClientCounts counts() const override {
    return {counts_.exchanges.load(), counts_.opened.load(), counts_.resumed.load(),
            counts_.busy.load(), counts_.pastDeadline.load()};
  }

 private:
  static Error notSent() { return makeError(ErrorKind::kInternal, "not sent"); }

  // A request written and waiting for its reply, holding a turn at its peer.
  struct InFlight {
    size_t index = 0;
    Peer* peer = nullptr;
    SessionPtr session;
    bool fresh = false;
    Clock::time_point deadline;
  };
  enum class Begun { kSent, kDone, kNoTurn };

  // Sends requests[0..n) with as many in flight as have a turn: writes
  // each request that finds a free turn, then reads the oldest reply, which
  // gives its turn back for the next request, and so on. A turn is waited
  // for only while nothing is in flight, so a caller never waits holding
  // one. Replies are read in the order written; one already in while an
  // earlier one is read costs no extra wait.
  void sendRange(const HttpRequest* requests, size_t n, Result<HttpResponse>* out) {
    std::deque<InFlight> flying;  // in the order written
    size_t next = 0;
    while (next < n || !flying.empty()) {
      for (; next < n; ++next) {
        InFlight f;
        const Begun b = begin(requests[next], flying.empty(), f, out[next]);
        if (b == Begun::kNoTurn) break;
        if (b == Begun::kSent) {
          f.index = next;
          flying.push_back(std::move(f));
        }
      }
      if (flying.empty()) continue;
      finish(flying.front(), out[flying.front().index]);
      flying.pop_front();
    }
  }

  // Checks the request, takes a turn at its peer (waiting for one only when
  // `wait`) and a connection, and writes the request. kSent: `f` holds it
  // until finish(); kDone: `out` holds why it was not sent; kNoTurn: no
  // turn was free and nothing was done.
  Begun begin(const HttpRequest& request, bool wait, InFlight& f, Result<HttpResponse>& out) {
    Poco::URI uri;
    try {
      uri = Poco::URI(request.url);
    } catch (const Poco::Exception& e) {
      out = makeError(ErrorKind::kBadRequest, e.displayText());
      return Begun::kDone;
    }
    const std::string& scheme = uri.getScheme();
    if ((scheme != "http" && scheme != "https") || uri.getHost().empty()) {
      out = makeError(ErrorKind::kBadRequest, "unsupported URL: " + request.url);
      return Begun::kDone;
    }

    const Clock::time_point start = Clock::now();
    Clock::time_point deadline = currentDeadline();
    if (options_.timeoutSeconds > 0)
      deadline = std::min(deadline, start + std::chrono::seconds(options_.timeoutSeconds));
    if (deadline <= start) {
      ++counts_.pastDeadline;
      out = makeError(ErrorKind::kUnreachable, "the request's deadline has passed");
      return Begun::kDone;
    }
    Peer* found = nullptr;
    try {
      found = &peerFor(scheme + "://" + uri.getHost() + ":" + std::to_string(uri.getPort()), uri);
    } catch (const Poco::Exception& e) {
      out = makeError(ErrorKind::kUnreachable, "TLS could not be set up: " + e.displayText());
      return Begun::kDone;
    }
    Peer& peer = *found;
    if (!wait) {
      if (!tryEnter(peer)) return Begun::kNoTurn;
    } else if (!enter(peer,
                      options_.queueSeconds > 0
                          ? std::min(deadline, start + std::chrono::seconds(options_.queueSeconds))
                          : deadline)) {
      ++counts_.busy;
      out = makeError(ErrorKind::kUnreachable,
                      "peer busy: " + std::to_string(options_.peerConcurrency) +
                          " exchanges in flight" +
                          (Clock::now() >= deadline ? ", and the request's deadline passed" : ""));
      return Begun::kDone;
    }
    ++counts_.exchanges;

    // A request is sent once: a kept connection that the peer has closed is
    // found before anything is written to it (take() drops it), and after
    // the first byte no one can tell whether the peer acted on it.
    f.peer = &peer;
    f.deadline = deadline;
    if (options_.keepAlive)
      f.session = take(peer, request.method == "GET" ? kIdleLimit : kOtherIdleLimit);
    f.fresh = !f.session;
    if (f.fresh) f.session = open(uri, peer);
    std::string error;
    if (!writeRequest(*f.session, request, options_.keepAlive, deadline, error)) {
      f.session.reset();
      leave(peer);
      out = makeError(ErrorKind::kUnreachable, error);
      return Begun::kDone;
    }
    return Begun::kSent;
  }

  // Reads the reply of a request begin() sent, keeps its connection when it
  // may carry another, and gives its turn back.
  void finish(InFlight& f, Result<HttpResponse>& out) {
    bool keepOpen = false;
    out = readReply(*f.session, f.deadline, keepOpen);
    if (out.ok() && f.fresh) rememberTls(*f.peer, *f.session);
    if (out.ok() && options_.keepAlive && keepOpen && f.session->connected())
      put(*f.peer, std::move(f.session));
    f.session.reset();
    leave(*f.peer);
  }

  // The socket timeout for the next step: what is left of the exchange's
  // time (throwing once nothing is). On a TLS socket POCO waits up to the
  // timeout twice (in the read or write, then polling after OpenSSL asks
  // to retry), so such a socket gets half.
  static Poco::Timespan left(Clock::time_point deadline, bool secure) {
    if (deadline == Clock::time_point::max()) return Poco::Timespan(365LL * 24 * 3600, 0);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (us.count() <= 0) throw Poco::TimeoutException("the exchange's time is up");
    return Poco::Timespan(secure ? (us.count() + 1) / 2 : us.count());
  }

  // One context per peer, so that OpenSSL itself checks the certificate
  // against the host name (or address) during the handshake, for loopback
  // too: POCO's own check passes any certificate for a local host. A peer
  // is kept only once its context is made: when that throws (the CA file
  // cannot be read), the next exchange tries again instead of finding a
  // peer without TLS.
  Peer& peerFor(const std::string& key, const Poco::URI& uri) {
    std::lock_guard<std::mutex> lock(mu_);
    auto known = peers_.find(key);
    if (known != peers_.end()) return *known->second;
    auto p = std::make_unique<Peer>();
    if (uri.getScheme() == "https") {
      p->context = hostContext(options_.caFile, uri.getHost());
      p->context->enableSessionCache(true);
      // Without an internal store: OpenSSL would keep every session a
      // connection was given (two per TLS 1.3 connection, each with the
      // peer's certificates) in the context for two hours, up to 20,480 of
      // them, though a client never looks there; the next connection
      // resumes the one kept in Peer::tls.
      SSL_CTX_set_session_cache_mode(p->context->sslContext(),
                                     SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    }
    return *(peers_[key] = std::move(p));
  }

  // Waits for a turn at `peer` until `until`; false when none came.
  bool enter(Peer& peer, Clock::time_point until) {
    std::unique_lock<std::mutex> lock(peer.mu);
    if (options_.peerConcurrency > 0 && !peer.turn.wait_until(lock, until, [&] {
          return peer.inFlight < options_.peerConcurrency;
        }))
      return false;
    admit(peer);
    return true;
  }

  // A turn at `peer` if one is free now, without waiting.
  bool tryEnter(Peer& peer) {
    std::lock_guard<std::mutex> lock(peer.mu);
    if (options_.peerConcurrency > 0 && peer.inFlight >= options_.peerConcurrency) return false;
    admit(peer);
    return true;
  }

  // Counts one more exchange in flight at `peer`, whose lock the caller holds.
  static void admit(Peer& peer) {
    ++peer.inFlight;
    const Clock::time_point now = Clock::now();
    if (now - peer.windowStart > kPeakWindow) {
      peer.lastPeak = peer.peak;
      peer.peak = 0;
      peer.windowStart = now;
    }
    peer.peak = std::max(peer.peak, peer.inFlight);
  }

  void leave(Peer& peer) {
    {
      std::lock_guard<std::mutex> lock(peer.mu);
      --peer.inFlight;
    }
    if (options_.peerConcurrency > 0) peer.turn.notify_one();
  }

  SessionPtr open(const Poco::URI& uri, Peer& peer) {
    ++counts_.opened;
    SessionPtr s;
    if (peer.context) {
      Poco::Net::Session::Ptr tls;
      {
        std::lock_guard<std::mutex> lock(peer.mu);
        tls = peer.tls;
      }
      s = std::make_unique<Poco::Net::HTTPSClientSession>(uri.getHost(), uri.getPort(),
                                                          peer.context, tls);
    } else {
      s = std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
    }
    s->setKeepAlive(true);
    // Idle connections are aged here (kIdleLimit); POCO must not reconnect
    // one behind our back.
    s->setKeepAliveTimeout(Poco::Timespan(3600, 0));
    return s;
  }

  // Keeps the TLS session of a connection just opened, once its first
  // reply is in (a TLS 1.3 server sends its tickets after the handshake),
  // for the next connection to resume.
  void rememberTls(Peer& peer, Poco::Net::HTTPClientSession& session) {
    if (!peer.context) return;
    try {
      Poco::Net::SecureStreamSocket socket(session.socket());
      if (socket.sessionWasReused()) ++counts_.resumed;
      Poco::Net::Session::Ptr tls = socket.currentSession();
      if (!tls) return;
      std::lock_guard<std::mutex> lock(peer.mu);
      peer.tls = tls;
    } catch (const Poco::Exception&) {
      // Not a TLS socket after all, or closed: nothing to keep.
    }
  }

  // Each step of the exchange gets what is left of the deadline, the reply
  // body too, read by pieces: POCO's timeouts bound each read, not the whole.
  // writeRequest() puts the whole request on the wire (POCO would hold a
  // short one in its buffer until the reply is asked for); false, with
  // `error`, when it could not connect or write.
  bool writeRequest(Poco::Net::HTTPClientSession& session, const HttpRequest& request,
                    bool reusable, Clock::time_point deadline, std::string& error) {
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
      const bool kept = session.connected();
      if (kept) {
        session.socket().setSendTimeout(t);
        session.socket().setReceiveTimeout(t);
      }
      std::ostream& os = session.sendRequest(req);
      // Room for a whole reply: with the kernel's small starting buffer a
      // large body (an engine VM list runs to hundreds of KB) can close the
      // window, and the sender then waits for its 200 ms probe timer. A
      // kept connection has it from its first exchange.
      if (!kept) session.socket().setReceiveBufferSize(kReceiveBufferBytes);
      if (hasBody) {
        session.socket().setSendTimeout(left(deadline, secure));
        os.write(request.body.data(), static_cast<std::streamsize>(request.body.size()));
      }
      // A write that fails leaves the stream bad and the session holding
      // the error, which the reply's read then reports.
      os.flush();
      return true;
    } catch (const Poco::Exception& e) {
      session.reset();
      error = e.displayText();
    } catch (const std::exception& e) {
      session.reset();
      error = e.what();
    }
    return false;
  }

  Result<HttpResponse> readReply(Poco::Net::HTTPClientSession& session, Clock::time_point deadline,
                                 bool& keepOpen) {
    const bool secure = dynamic_cast<Poco::Net::HTTPSClientSession*>(&session) != nullptr;
    try {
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
      keepOpen = resp.getKeepAlive();
      return out;
    } catch (const Poco::Exception& e) {
      session.reset();
      return makeError(ErrorKind::kUnreachable, e.displayText());
    } catch (const std::exception& e) {
      session.reset();
      return makeError(ErrorKind::kUnreachable, e.what());
    }
  }

  // The most recently used idle connection if it has been idle for less
  // than `maxAge`, or null. One that is readable while idle has been closed
  // by the peer (or holds bytes nobody asked for), and one idle past
  // kIdleLimit may be about to be: both are dropped.
  SessionPtr take(Peer& peer, Clock::duration maxAge) {
    std::vector<SessionPtr> dropped;  // closed outside the lock
    SessionPtr found;
    {
      std::lock_guard<std::mutex> lock(peer.mu);
      const Clock::time_point now = Clock::now();
      while (!peer.idle.empty() && now - peer.idle.back().since < maxAge) {
        Peer::Idle c = std::move(peer.idle.back());
        peer.idle.pop_back();
        pollfd p{c.session->socket().impl()->sockfd(), POLLIN, 0};
        if (::poll(&p, 1, 0) == 0) {
          found = std::move(c.session);
          break;
        }
        dropped.push_back(std::move(c.session));
      }
      // The rest are older still.
      dropStale(peer, now, dropped);
    }
    return found;
  }

  // Moves the peer's idle connections past kIdleLimit (the oldest, at the
  // front) into `into`, to be closed outside the peer's lock, which the
  // caller holds.
  static void dropStale(Peer& peer, Clock::time_point now, std::vector<SessionPtr>& into) {
    auto firstYoung = std::find_if(peer.idle.begin(), peer.idle.end(),
                                   [&](const Peer::Idle& c) { return now - c.since < kIdleLimit; });
    for (auto it = peer.idle.begin(); it != firstYoung; ++it)
      into.push_back(std::move(it->session));
    peer.idle.erase(peer.idle.begin(), firstYoung);
  }

  // Keeps as many idle connections as were in flight at once lately.
  void put(Peer& peer, SessionPtr s) {
    {
      std::lock_guard<std::mutex> lock(peer.mu);
      const size_t keep =
          std::max<size_t>(kMinIdle, static_cast<size_t>(std::max(peer.peak, peer.lastPeak)));
      if (peer.idle.size() >= keep) return;  // `s` closes on return
      peer.idle.push_back({std::move(s), Clock::now()});
    }
    if (!sweeping_.load(std::memory_order_acquire)) startSweeper();
  }

  // Connections idle past kIdleLimit are never used again (take() drops
  // them), but after a burst no exchange may come to drop them: each keeps
  // its socket and its TLS and stream buffers (tens of KB) until then. A
  // thread started with the first kept connection closes them meanwhile.
  void startSweeper() {
    std::lock_guard<std::mutex> lock(mu_);
    if (sweeping_.load(std::memory_order_relaxed) || stop_) return;
    // The exchange that kept this connection has succeeded: a thread that
    // cannot start now leaves the sweep to a later put, not an error to it.
    try {
      sweeper_ = std::thread([this] { sweep(); });
    } catch (const std::system_error&) {
      return;
    }
    sweeping_.store(true, std::memory_order_release);
  }

  void sweep() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopped_.wait_for(lock, kSweepEvery, [this] { return stop_; })) {
      std::vector<Peer*> peers;
      for (auto& [key, peer] : peers_) peers.push_back(peer.get());
      lock.unlock();
      std::vector<SessionPtr> stale;  // closed outside the peer's lock
      for (Peer* peer : peers) {
        std::lock_guard<std::mutex> peerLock(peer->mu);
        dropStale(*peer, Clock::now(), stale);
      }
      stale.clear();
      lock.lock();
    }
  }

  HttpClientOptions options_;
  std::mutex mu_;  // guards peers_ (each Peer has its own lock) and stop_
  std::map<std::string, std::unique_ptr<Peer>> peers_;
  std::atomic<bool> sweeping_{false};
  bool stop_ = false;
  std::condition_variable stopped_;
  std::thread sweeper_;
  struct {
    std::atomic<uint64_t> exchanges{0}, opened{0}, resumed{0}, busy{0}, pastDeadline{0};
  } counts_;
};

}  // namespace

std::vector<Result<HttpResponse>> HttpClient::sendAll(const std::vector<HttpRequest>& requests) {
  std::vector<Result<HttpResponse>> out;
  out.reserve(requests.size());
  for (const HttpRequest& r : requests) out.push_back(send(r));
  return out;
}

std::shared_ptr<HttpClient> makeHttpClient(const HttpClientOptions& options) {
  return std::make_shared<PocoClient>(options);
}

}  // namespace quillon
