// A connection costs no thread until its request is complete: a few loop
// threads wait on every connection with epoll, read heads and bodies as they
// come and keep the deadlines; a whole request goes to the request pool, and
// its reply is written from there when the socket takes it at once (the
// usual case), else by the loop. A connection has one owner at a time (its
// loop while it waits, a request thread while it is served), handed over by
// arming the one-shot epoll event as the owner's last act.
// Reply bytes are POCO's own HTTPResponse header writer, so they are the
// bytes POCO's server wrote before the loop replaced it.
#include "http/server.h"

#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Timestamp.h>
#include <Poco/URI.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "audit/audit.h"
#include "base/log.h"
#include "http/access_log.h"
#include "http/framing.h"
#include "http/request_pool.h"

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

// The caller's address: X-Forwarded-For up to its first ", ", else
// X-Real-IP, else the peer's host; the headers only from a trusted peer, and
// a header that holds anything but an address names the peer instead.
std::string extractIP(const Request& req) {
  if (!req.peerTrusted) return req.peerHost;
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

bool hasPrettyKey(const std::string& rawQuery) {
  size_t pos = 0;
  while (pos <= rawQuery.size()) {
    size_t amp = rawQuery.find('&', pos);
    if (amp == std::string::npos) amp = rawQuery.size();
    std::string pair = rawQuery.substr(pos, amp - pos);
    std::string key = pair.substr(0, pair.find('='));
    std::string decoded;
    try {
      Poco::URI::decode(key, decoded, true);
    } catch (...) {
      decoded = key;
    }
    if (decoded == "pretty") return true;
    pos = amp + 1;
  }
  return false;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr int64_t kSweepMs = 100;   // how often deadlines are looked at
constexpr int64_t kLingerMs = 500;  // a closing connection's unread input is read this long
constexpr size_t kReadChunk = 64u << 10;
constexpr size_t kReadPerTurn = 1u << 20;  // then other connections get their turn
constexpr size_t kLingerBytes = 1u << 20;
// Requests a loop serves itself in one turn before it looks at the others.
constexpr int kInlinePerTurn = 32;
// A burst of large bodies leaves freed memory that glibc keeps in its arenas;
// past this much freed since the last trim, the loop hands it back.
constexpr size_t kTrimAfterBytes = 32u << 20;

// Where a connection stands. Waiting phases have a deadline and belong to
// the loop; kBusy belongs to a request thread.
enum class Phase { kIdle, kReading, kBusy, kWriting, kLingering };

struct Loop;

struct Connection {
  int fd = -1;
  Loop* loop = nullptr;
  size_t slot = 0;  // index in the loop's list
  std::string peerHost;
  std::string in;  // received, not yet taken by a request
  RequestFramer framer;
  bool continueSent = false;
  bool sawByte = false;   // anything received since the connection opened
  bool peerDone = false;  // the client has ended its side (FIN)
  std::string out;
  size_t outPos = 0;
  bool closeAfter = false;
  size_t lingered = 0;
  // Held across a hand-over from a request thread, so the sweep never acts
  // between the phase being set and the event being armed.
  std::mutex handover;
  std::atomic<Phase> phase{Phase::kIdle};
  std::atomic<int64_t> deadline{0};

  explicit Connection(FrameLimits limits) : framer(limits) {}
};

std::string replyBytes(const std::string& version, bool keepAlive, const std::string& method,
                       const Reply& reply) {
  Poco::Net::HTTPResponse out;
  out.setDate(Poco::Timestamp());
  out.setVersion(version);
  out.setKeepAlive(keepAlive);
  out.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(reply.status));
  for (const auto& [k, v] : reply.headers) {
    if (k == "Connection") continue;
    out.add(k, v);
  }
  const bool isHead = method == "HEAD";
  bool withBody = !isHead && reply.status != 204 && reply.status != 304;
  if (!reply.contentType.empty()) out.setContentType(reply.contentType);
  // A HEAD reply names the length its GET would have; the router's own
  // errors to HEAD keep their length 0.
  if (withBody || (isHead && !reply.isError && reply.status != 204))
    out.setContentLength(static_cast<std::streamsize>(reply.body.size()));
  else if (reply.status != 204)
    out.setContentLength(0);
  std::ostringstream head;
  out.write(head);
  std::string bytes = head.str();
  if (withBody) bytes += reply.body;
  return bytes;
}

bool repliesClose(const Reply& reply) {
  for (const auto& [k, v] : reply.headers)
    if (k == "Connection" && v == "close") return true;
  return false;
}

// The frame's own refusals carry the CORS header, so that a browser shows
// the refusal instead of a CORS failure.
Reply refusal(int status, const std::string& message, bool pretty) {
  Reply reply;
  reply.pretty = pretty;
  reply.error(status, message);
  reply.addHeader("Vary", "Origin");
  reply.addHeader("Access-Control-Allow-Origin", "*");
  // The body budget frees as bodies in hand are served.
  if (status == 503) reply.addHeader("Retry-After", "1");
  reply.addHeader("Connection", "close");
  return reply;
}

const char* refusalText(int status) {
  return status == 503 ? "Service Unavailable" : "Request Entity Too Large";
}

// The origin-form part of a request target: an absolute-form target
// ("http://host/path?q", which proxies may send) loses its scheme and
// authority.
std::string originForm(const std::string& uri) {
  if (uri.empty() || uri[0] == '/') return uri;
  const size_t sep = uri.find("://");
  if (sep == std::string::npos || sep == 0) return uri;
  for (size_t i = 0; i < sep; ++i) {
    const char ch = uri[i];
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.')
      return uri;
  }
  const size_t rest = uri.find_first_of("/?", sep + 3);
  if (rest == std::string::npos) return "/";
  return uri[rest] == '?' ? "/" + uri.substr(rest) : uri.substr(rest);
}

void splitTarget(const std::string& target, std::string* path, std::string* rawQuery) {
  const std::string uri = originForm(target);
  const size_t q = uri.find('?');
  const std::string rawPath = uri.substr(0, q);
  if (q != std::string::npos) *rawQuery = uri.substr(q + 1);
  try {
    Poco::URI::decode(rawPath, *path);
  } catch (...) {
    *path = rawPath;
  }
}

Request requestOf(const Poco::Net::HTTPRequest& head, std::string body,
                  const std::string& peerHost) {
  Request req;
  req.method = head.getMethod();
  splitTarget(head.getURI(), &req.path, &req.rawQuery);
  for (const auto& [k, v] : head) req.headers.emplace_back(k, v);
  req.peerHost = peerHost;
  req.pretty = hasPrettyKey(req.rawQuery);
  req.body = std::move(body);
  return req;
}

}  // namespace

void serveOne(const Router& router, Request& req, Reply& reply) {
  req.realIP = extractIP(req);
  audit("Recieved request from: " + req.realIP);

  if (req.method == "OPTIONS") {
    reply.addHeader("Vary", "Origin");
    reply.addHeader("Vary", "Access-Control-Request-Method");
    reply.addHeader("Vary", "Access-Control-Request-Headers");
    reply.addHeader("Access-Control-Allow-Origin", "*");
    reply.addHeader("Access-Control-Allow-Methods", "GET,POST");
    if (req.hasHeader("Access-Control-Request-Headers"))
      reply.addHeader("Access-Control-Allow-Headers", req.header("Access-Control-Request-Headers"));
    reply.noContent(204);
    return;
  }
  reply.addHeader("Vary", "Origin");
  reply.addHeader("Access-Control-Allow-Origin", "*");
  router.dispatch(req, reply);
}

namespace {

// What the loops and the request threads share.
struct ServerCore {
  const Router& router;
  ServerOptions options;
  BodyBudget budget;
  std::unique_ptr<RequestPool> pool;
  std::unique_ptr<RequestPool> reserved;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> freedSinceTrim{0};

  ServerCore(const Router& r, ServerOptions o) : router(r), options(o), budget(o.bodyMemoryLimit) {}
  FrameLimits limits() { return {options.maxHeadBytes, options.maxBodyBytes, &budget}; }
};

enum class Flush { kDone, kWaiting, kGone };

// A complete request, or a head whose body is refused (413, 503), to serve.
struct Work {
  Poco::Net::HTTPRequest head;
  std::string body;
  BodyCharge charge;  // the body's share of the budget, while it is held
  int refused = 0;
  Lane lane = Lane::kShared;
};

// One loop thread with its epoll set and its connections.
struct Loop {
  ServerCore& server;
  size_t index = 0;  // its shard of the request pool
  int epfd = -1;
  int wakefd = -1;
  int listenfd = -1;
  bool listening = false;
  int64_t resumeAcceptAt = 0;
  std::vector<Connection*> conns;
  std::vector<char> readBuf = std::vector<char>(kReadChunk);
  std::thread thread;

  // Tags told apart from connections in epoll data.
  static inline char kListenTag, kWakeTag;

  Loop(ServerCore& s, int listenFd) : server(s), listenfd(listenFd) {
    epfd = ::epoll_create1(EPOLL_CLOEXEC);
    wakefd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &kWakeTag;
    ::epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev);
    watchListener(true);
  }

  ~Loop() {
    for (Connection* c : conns) {
      ::close(c->fd);
      delete c;
    }
    ::close(wakefd);
    ::close(epfd);
  }

  void watchListener(bool on) {
    if (on == listening) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = &kListenTag;
    ::epoll_ctl(epfd, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listenfd, &ev);
    listening = on;
  }

  void wake() {
    uint64_t one = 1;
    ssize_t ignored = ::write(wakefd, &one, sizeof(one));
    (void)ignored;
  }

  void arm(Connection* c, uint32_t events) {
    epoll_event ev{};
    ev.events = events | EPOLLONESHOT;
    ev.data.ptr = c;
    ::epoll_ctl(epfd, EPOLL_CTL_MOD, c->fd, &ev);
  }

  void run() {
    epoll_event events[256];
    int64_t nextSweep = nowMs() + kSweepMs;
    while (!server.stopping.load(std::memory_order_relaxed)) {
      int wait = static_cast<int>(std::max<int64_t>(0, nextSweep - nowMs()));
      int n = ::epoll_wait(epfd, events, 256, wait);
      for (int i = 0; i < n; ++i) {
        void* tag = events[i].data.ptr;
        if (tag == &kListenTag) {
          acceptSome();
        } else if (tag == &kWakeTag) {
          uint64_t v;
          ssize_t ignored = ::read(wakefd, &v, sizeof(v));
          (void)ignored;
        } else {
          onEvent(static_cast<Connection*>(tag));
        }
      }
      int64_t now = nowMs();
      if (now >= nextSweep) {
        sweep(now);
        nextSweep = now + kSweepMs;
      }
    }
  }

  void acceptSome() {
    for (int i = 0; i < 64; ++i) {
      sockaddr_storage addr{};
      socklen_t len = sizeof(addr);
      int fd = ::accept4(listenfd, reinterpret_cast<sockaddr*>(&addr), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: stop taking connections for a moment instead
          // of spinning on a listener that stays readable.
          printLine("accept: " + std::string(std::strerror(errno)));
          watchListener(false);
          resumeAcceptAt = nowMs() + 100;
        }
        return;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      Connection* c = new (std::nothrow) Connection(server.limits());
      if (!c) {
        ::close(fd);
        continue;
      }
      c->fd = fd;
      c->loop = this;
      try {
        c->peerHost =
            Poco::Net::SocketAddress(reinterpret_cast<sockaddr*>(&addr), len).host().toString();
      } catch (...) {
      }
      c->phase = Phase::kIdle;
      c->deadline = nowMs() + server.options.requestSeconds * 1000;
      c->slot = conns.size();
      conns.push_back(c);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLONESHOT;
      ev.data.ptr = c;
      ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
    }
  }

  void closeConn(Connection* c) {
    Connection* last = conns.back();
    conns[c->slot] = last;
    last->slot = c->slot;
    conns.pop_back();
    ::close(c->fd);
    noteFreed(c->in.capacity() + c->out.capacity());
    delete c;
  }

  void noteFreed(size_t bytes) {
    if (bytes >= (256u << 10)) server.freedSinceTrim += bytes;
  }

  void onEvent(Connection* c) {
    try {
      handle(c);
    } catch (const std::bad_alloc&) {
      // Out of memory for this connection: it goes, the server stays.
      closeConn(c);
    }
  }

  void handle(Connection* c) {
    switch (c->phase.load()) {
      case Phase::kIdle:
      case Phase::kReading:
        if (readable(c)) proceed(c);
        break;
      case Phase::kWriting:
        if (flush(c) == Flush::kDone) afterReply(c);
        break;
      case Phase::kLingering:
        linger(c);
        break;
      case Phase::kBusy:
        break;
    }
  }

  // Reads what the socket has; false when the connection was closed. A
  // client that ends its side after whole requests still has them served
  // (a request it did not finish never is).
  bool readable(Connection* c) {
    size_t got = 0;
    while (got < kReadPerTurn) {
      ssize_t n = ::recv(c->fd, readBuf.data(), readBuf.size(), 0);
      if (n > 0) {
        c->in.append(readBuf.data(), static_cast<size_t>(n));
        got += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < readBuf.size()) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n == 0 && (!c->in.empty() || c->framer.headDone())) {
        c->peerDone = true;
        break;
      }
      closeConn(c);
      return false;
    }
    return true;
  }

  // Leaves the connection to the loop for closing (from any owner).
  void closeLater(Connection* c) {
    c->deadline = 0;
    c->phase = Phase::kLingering;
    arm(c, EPOLLIN);
  }

  // Lingering close: reading what the client still sends, so that the
  // kernel does not answer it with a reset that would destroy the reply.
  void linger(Connection* c) {
    for (;;) {
      ssize_t n = ::recv(c->fd, readBuf.data(), readBuf.size(), 0);
      if (n > 0) {
        c->lingered += static_cast<size_t>(n);
        if (c->lingered > kLingerBytes) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        arm(c, EPOLLIN);
        return;
      }
      break;
    }
    closeConn(c);
  }

  void sweep(int64_t now) {
    if (!listening && now >= resumeAcceptAt) watchListener(true);
    std::vector<Connection*> expired;
    for (Connection* c : conns) {
      if (c->deadline.load(std::memory_order_relaxed) > now) continue;
      std::unique_lock<std::mutex> lock(c->handover, std::try_to_lock);
      if (!lock.owns_lock()) continue;
      Phase p = c->phase.load();
      if (p == Phase::kBusy || c->deadline.load() > now) continue;
      expired.push_back(c);
    }
    for (Connection* c : expired) {
      if (c->phase.load() == Phase::kReading) {
        timedOut(c);
      } else {
        closeConn(c);
      }
    }
    size_t freed = server.freedSinceTrim.load(std::memory_order_relaxed);
    if (freed >= kTrimAfterBytes) {
      server.freedSinceTrim -= freed;
      ::malloc_trim(0);
    }
  }

  // Past the whole-request deadline: 408 if the socket takes it, then close.
  void timedOut(Connection* c) {
    std::string version = c->framer.headDone() ? c->framer.head().getVersion() : "HTTP/1.1";
    logAccess("", "", 408, {});
    std::string bytes = replyBytes(version, false, "GET", refusal(408, "Request Timeout", false));
    ssize_t ignored = ::send(c->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
    startLinger(c);
  }

  void startLinger(Connection* c) {
    ::shutdown(c->fd, SHUT_WR);
    noteFreed(c->in.capacity());
    std::string().swap(c->in);
    c->deadline = nowMs() + kLingerMs;
    c->phase = Phase::kLingering;
    arm(c, EPOLLIN);
  }

  // Writes c->out from c->outPos. kWaiting: the rest is left to the loop.
  Flush flush(Connection* c) {
    while (c->outPos < c->out.size()) {
      ssize_t n = ::send(c->fd, c->out.data() + c->outPos, c->out.size() - c->outPos,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c->outPos += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        c->deadline = nowMs() + server.options.requestSeconds * 1000;
        c->phase = Phase::kWriting;
        arm(c, EPOLLOUT);
        return Flush::kWaiting;
      }
      // The client is gone: the loop closes it at its next sweep.
      c->deadline = 0;
      c->phase = Phase::kLingering;
      arm(c, EPOLLIN);
      return Flush::kGone;
    }
    noteFreed(c->out.capacity());
    std::string().swap(c->out);
    c->outPos = 0;
    return Flush::kDone;
  }

  // Starts writing a reply. On kDone the caller still owns the connection
  // (and, for a reply that closes it, has already handed it to lingering).
  Flush startReply(Connection* c, std::string bytes, bool closeAfter) {
    c->out = std::move(bytes);
    c->outPos = 0;
    c->closeAfter = closeAfter;
    Flush f = flush(c);
    if (f == Flush::kDone && closeAfter) {
      startLinger(c);
      return Flush::kGone;
    }
    return f;
  }

  // The loop finished writing a reply: close, or go on with the next request.
  void afterReply(Connection* c) {
    if (c->closeAfter) {
      startLinger(c);
      return;
    }
    proceed(c);
  }

  // Frames and serves what has arrived: requests of the loop's lane here,
  // a few in a turn, the others on a request thread.
  void proceed(Connection* c) {
    for (int left = kInlinePerTurn;;) {
      std::optional<Work> work = frameNext(c);
      if (!work) return;
      if (work->lane != Lane::kLoop || left-- == 0) {
        post(c, std::move(*work));
        return;
      }
      if (!serve(c, *work)) return;
    }
  }

  void post(Connection* c, Work work) {
    auto shared = std::make_shared<Work>(std::move(work));
    if (shared->lane == Lane::kReserved)
      server.reserved->post([this, c, shared] { runOn(c, std::move(*shared)); });
    else
      server.pool->post(index, [this, c, shared] { runOn(c, std::move(*shared)); });
  }

  // A request thread serves the connection's requests while they are there
  // (pipelined ones in order), then hands it back.
  void runOn(Connection* c, Work work) {
    for (;;) {
      if (!serve(c, work)) return;
      std::lock_guard<std::mutex> lock(c->handover);
      std::optional<Work> next = frameNext(c);
      if (!next) return;
      work = std::move(*next);
    }
  }

  static void sendContinue(Connection* c) {
    if (!c->framer.expectContinue() || c->continueSent) return;
    c->continueSent = true;
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    ssize_t ignored =
        ::send(c->fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
  }

  // Frames what has arrived. Returns the next request for a request thread
  // (the connection is then kBusy), or nothing when the connection went back
  // to waiting or to closing. The caller owns the connection (a request
  // thread holds its hand-over lock).
  std::optional<Work> frameNext(Connection* c) {
    if (c->in.empty() && !c->framer.headDone()) {
      if (c->peerDone) {
        closeLater(c);
        return std::nullopt;
      }
      int secs = c->sawByte ? server.options.keepAliveSeconds : server.options.requestSeconds;
      c->deadline = nowMs() + secs * 1000;
      c->phase = Phase::kIdle;
      arm(c, EPOLLIN);
      return std::nullopt;
    }
    c->sawByte = true;
    if (c->phase.load() != Phase::kReading) {
      c->deadline = nowMs() + server.options.requestSeconds * 1000;
      c->phase = Phase::kReading;
    }
    RequestFramer::State state = c->framer.advance(c->in);
    if (state == RequestFramer::State::kNeedMore) {
      if (c->peerDone) {
        closeLater(c);
        return std::nullopt;
      }
      sendContinue(c);
      arm(c, EPOLLIN);
      return std::nullopt;
    }
    if (state == RequestFramer::State::kRefused) {
      int status = c->framer.refusalStatus();
      if ((status == 413 || status == 503) && c->framer.headDone()) {
        // A refused body is a request like any other for the audit trail.
        Work w{c->framer.head(), "", BodyCharge{}, status, Lane::kLoop};
        c->phase = Phase::kBusy;
        return w;
      }
      bool head = c->framer.headDone();
      logAccess(head ? c->framer.head().getMethod() : "", "", status, {});
      Reply reply = refusal(status, c->framer.refusalMessage(), false);
      startReply(c,
                 replyBytes(head ? c->framer.head().getVersion() : "HTTP/1.1", false,
                            head ? c->framer.head().getMethod() : "GET", reply),
                 true);
      return std::nullopt;
    }
    sendContinue(c);
    Work w{c->framer.head(), c->framer.takeBody(c->in), c->framer.takeCharge(), 0, Lane::kShared};
    std::string path, query;
    splitTarget(w.head.getURI(), &path, &query);
    w.lane = server.router.laneOf(w.head.getMethod(), path);
    c->framer.reset();
    c->continueSent = false;
    c->phase = Phase::kBusy;
    return w;
  }

  // Runs one request on a request thread and starts its reply; true when
  // the reply is out and this thread still owns the connection.
  bool serve(Connection* c, Work& work) {
    const auto started = std::chrono::steady_clock::now();
    std::string bytes;
    bool keepAlive = false;
    try {
      Request req = requestOf(work.head, std::move(work.body), c->peerHost);
      req.peerTrusted = server.options.trustedProxies.trusts(c->peerHost);
      noteFreed(req.body.capacity());
      Reply reply;
      reply.pretty = req.pretty;
      bool close = false;
      FormRead form = FormRead::kTooManyFields;
      if (!work.refused) form = parseForm(req, server.options.formFieldLimit);
      if (form == FormRead::kRead) {
        serveOne(server.router, req, reply);
      } else {
        req.realIP = extractIP(req);
        audit("Recieved request from: " + req.realIP);
        if (work.refused)
          reply = refusal(work.refused, refusalText(work.refused), req.pretty);
        else if (form == FormRead::kNoBoundary)
          reply = refusal(400, "Bad Request", req.pretty);
        else
          reply = refusal(413, refusalText(413), req.pretty);
        close = true;
      }
      keepAlive = work.head.getKeepAlive() && !close && !repliesClose(reply);
      bytes = replyBytes(work.head.getVersion(), keepAlive, req.method, reply);
      logAccess(req.method, req.path, reply.status, std::chrono::steady_clock::now() - started);
    } catch (const std::bad_alloc&) {
      // No memory for this request: 503 if even that can be written, and
      // the connection closes; the process goes on.
      keepAlive = false;
      try {
        bytes = replyBytes(work.head.getVersion(), false, work.head.getMethod(),
                           refusal(503, refusalText(503), false));
      } catch (const std::bad_alloc&) {
        bytes.clear();
      }
    }
    work.body = std::string();
    work.charge.release();
    std::lock_guard<std::mutex> lock(c->handover);
    if (bytes.empty()) {
      closeLater(c);
      return false;
    }
    return startReply(c, std::move(bytes), !keepAlive) == Flush::kDone;
  }
};

}  // namespace

struct HttpServer::Impl {
  ServerCore core;
  Poco::Net::ServerSocket socket;
  std::vector<std::unique_ptr<Loop>> loops;

  Impl(const Router& r, ServerOptions o) : core(r, o) {}
};

HttpServer::HttpServer(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, options)) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::listen(const std::string& host, const std::string& port) {
  Poco::Net::SocketAddress addr(host.empty() ? "0.0.0.0" : host, port);
  impl_->socket.bind(addr, true, false);  // no SO_REUSEPORT: a busy port must fail
  impl_->socket.listen(4096);
}

std::string HttpServer::address() const { return impl_->socket.address().toString(); }

void HttpServer::start() {
  // Each connection is a descriptor, and idle ones are cheap now: take all
  // the descriptors the hard limit allows.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // Request bodies of a megabyte and more get pages of their own, handed
  // back when freed; glibc would otherwise raise this threshold after the
  // first such body and keep later ones in its arenas (1M-field forms left
  // gigabytes resident after a burst).
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  impl_->socket.setBlocking(false);
  const ServerOptions& o = impl_->core.options;
  int loops = o.loops;
  if (loops <= 0)
    loops = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 4, 1, 4);
  const std::chrono::milliseconds idle(std::chrono::seconds(std::max(1, o.threadIdleSeconds)));
  impl_->core.pool = std::make_unique<RequestPool>(static_cast<size_t>(o.threads),
                                                   static_cast<size_t>(loops), idle);
  impl_->core.reserved =
      std::make_unique<RequestPool>(static_cast<size_t>(std::max(1, o.reservedThreads)), 1, idle);
  int fd = impl_->socket.impl()->sockfd();
  for (int i = 0; i < loops; ++i) {
    impl_->loops.push_back(std::make_unique<Loop>(impl_->core, fd));
    impl_->loops.back()->index = static_cast<size_t>(i);
  }
  for (auto& loop : impl_->loops) {
    Loop* l = loop.get();
    l->thread = std::thread([l] { l->run(); });
  }
}

void HttpServer::stop() {
  if (!impl_ || impl_->loops.empty()) return;
  impl_->core.stopping = true;
  for (auto& loop : impl_->loops) loop->wake();
  for (auto& loop : impl_->loops) loop->thread.join();
  impl_->core.pool.reset();  // requests under way finish; the loops' sets are still open
  impl_->core.reserved.reset();
  impl_->loops.clear();
}

}  // namespace quillon
