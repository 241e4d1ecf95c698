// A connection costs no thread until its request is complete. The loop
// serves the requests of its own lane itself (they wait on nothing); the
// others go to a request thread, which writes the reply when the socket
// takes it at once (the usual case), else leaves it to the loop. A
// connection is handed over by arming its epoll event as the owner's last
// act. Between requests the loop watches a connection for every arrival, so
// a request it answers itself costs no epoll_ctl; for anything else (a
// reply still being written, a closing connection) the event is one-shot.
#include "http/loop.h"

#include <Poco/Net/SocketAddress.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "base/heap.h"
#include "base/log.h"
#include "http/access_log.h"
#include "http/connection.h"
#include "http/exchange.h"

namespace quillon {
namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Out of descriptors, every loop meets the failure again each time it
// looks at the listener: one line a second says so, counting the rest.
void reportAcceptFailure(int error) {
  static std::atomic<int64_t> lastMs{0};
  static std::atomic<uint64_t> unreported{0};
  const int64_t now = nowMs();
  int64_t last = lastMs.load();
  if (now - last < 1000 || !lastMs.compare_exchange_strong(last, now)) {
    ++unreported;
    return;
  }
  const uint64_t more = unreported.exchange(0);
  printLine("accept: " + std::string(std::strerror(error)) +
            (more ? " (and " + std::to_string(more) + " times since the last line)" : ""));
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
// And once the server has had nothing to do for this long after a load,
// whatever the threads' arenas kept goes back too, and again (at most this
// often) as the kept request threads end.
constexpr int64_t kIdleTrimMs = 2000;

enum class Flush { kDone, kWaiting, kGone };

}  // namespace

struct Loop::State {
  FrameCore& core;
  const size_t index;
  int epfd = -1;
  int wakefd = -1;
  const int listenfd;
  bool listening = false;
  std::atomic<bool> released{false};
  int64_t resumeAcceptAt = 0;
  std::vector<Connection*> conns;
  // Connections held: those in `conns` and those handed over by another
  // loop that this one has not taken yet.
  std::atomic<size_t> held{0};
  struct Handed {
    int fd;
    sockaddr_storage addr;
    socklen_t len;
  };
  std::mutex handedMu;
  std::vector<Handed> handed;
  std::vector<char> readBuf = std::vector<char>(kReadChunk);
  std::thread thread;
  // The idle trim (loop 0 only): the served count at the last sweep.
  size_t lastServed = 0;
  int64_t lastActive = 0;
  bool trimmed = true;
  // And again while idle when request threads have ended since.
  int64_t trimmedAt = 0;
  size_t threadsAtTrim = 0;

  // Tags told apart from connections in epoll data.
  static inline char kListenTag, kWakeTag;

  State(FrameCore& c, int listenFd, size_t i) : core(c), index(i), listenfd(listenFd) {
    epfd = ::epoll_create1(EPOLL_CLOEXEC);
    wakefd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &kWakeTag;
    ::epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev);
    watchListener(true);
  }

  ~State() {
    for (Connection* c : conns) {
      ::close(c->fd);
      delete c;
    }
    for (const Handed& h : handed) ::close(h.fd);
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
    c->watching = false;
    epoll_event ev{};
    ev.events = events | EPOLLONESHOT;
    ev.data.ptr = c;
    ::epoll_ctl(epfd, EPOLL_CTL_MOD, c->fd, &ev);
  }

  // Waits for the connection's next bytes. A connection the loop already
  // watches needs nothing: its reads went to the end of what had come, so
  // any later byte is reported. A request thread always re-arms, since what
  // came while it served was not taken by anyone (and arming looks again).
  void awaitInput(Connection* c, bool onLoop) {
    if (onLoop && c->watching) return;
    c->watching = true;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = c;
    ::epoll_ctl(epfd, EPOLL_CTL_MOD, c->fd, &ev);
  }

  void run() {
    epoll_event events[256];
    int64_t nextSweep = nowMs() + kSweepMs;
    while (!core.stopping.load(std::memory_order_relaxed)) {
      if (core.draining.load(std::memory_order_relaxed) && !released) beginDrain();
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
          takeHanded();
        } else {
          onEvent(static_cast<Connection*>(tag), events[i].events);
        }
      }
      int64_t now = nowMs();
      if (now >= nextSweep) {
        sweep(now);
        nextSweep = now + kSweepMs;
      }
    }
  }

  // New connections are the kernel's to refuse once the listener closes;
  // connections waiting for a next request have none coming.
  void beginDrain() {
    watchListener(false);
    released = true;
    closeIdle();
  }

  void closeIdle() {
    std::vector<Connection*> idle;
    for (Connection* c : conns) {
      std::unique_lock<std::mutex> lock(c->handover, std::try_to_lock);
      if (lock.owns_lock() && c->phase.load() == Phase::kIdle) idle.push_back(c);
    }
    for (Connection* c : idle) closeConn(c);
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
          reportAcceptFailure(errno);
          watchListener(false);
          resumeAcceptAt = nowMs() + 100;
        }
        return;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      Loop* other = fewest();
      if (other) {
        other->adopt(fd, addr, len);
      } else {
        ++held;
        take(fd, addr, len);
      }
    }
  }

  // The loop that should serve a new connection when it is not this one:
  // whoever wakes first takes the listener's whole backlog, so without this
  // a burst of connections lands on one or two loops, and their clients
  // wait several times longer than the others for every answer.
  Loop* fewest() {
    const auto& loops = core.loops;
    if (loops.size() < 2) return nullptr;
    Loop* best = nullptr;
    size_t least = 0;
    for (size_t i = 0; i < loops.size(); ++i) {
      if (i == index) continue;
      size_t n = loops[i]->held();
      if (!best || n < least) {
        least = n;
        best = loops[i];
      }
    }
    return least + 1 < held.load(std::memory_order_relaxed) ? best : nullptr;
  }

  // Connections handed over by the other loops.
  void takeHanded() {
    std::vector<Handed> taken;
    {
      std::lock_guard<std::mutex> lock(handedMu);
      taken.swap(handed);
    }
    for (const Handed& h : taken) take(h.fd, h.addr, h.len);
  }

  // Watches an accepted connection (already counted in `held`).
  void take(int fd, const sockaddr_storage& addr, socklen_t len) {
    Connection* c = new (std::nothrow) Connection(core.limits());
    if (!c) {
      ::close(fd);
      --held;
      return;
    }
    c->fd = fd;
    try {
      c->peerHost =
          Poco::Net::SocketAddress(reinterpret_cast<const sockaddr*>(&addr), len).host().toString();
    } catch (...) {
    }
    c->phase = Phase::kIdle;
    c->deadline = nowMs() + core.options.requestSeconds * 1000;
    c->slot = conns.size();
    conns.push_back(c);
    ++core.connections;
    c->watching = true;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = c;
    ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
  }

  void closeConn(Connection* c) {
    Connection* last = conns.back();
    conns[c->slot] = last;
    last->slot = c->slot;
    conns.pop_back();
    ::close(c->fd);
    noteFreed(c->in.capacity() + c->out.capacity());
    delete c;
    --core.connections;
    --held;
  }

  void noteFreed(size_t bytes) {
    if (bytes >= (256u << 10)) core.freedSinceTrim += bytes;
  }

  void onEvent(Connection* c, uint32_t events) {
    {
      // A watched connection reports arrivals while a request thread serves
      // it, too: those are the thread's, whose hand-back arms it again. The
      // lock is held across every hand-back, so once it is free and the
      // phase is not kBusy, the thread is done with the connection. It is
      // waited for, not tried: the thread arms the connection before it
      // lets go of the lock, and the event that arming reports (bytes that
      // came meanwhile, room to write) is the only one that will come.
      std::lock_guard<std::mutex> lock(c->handover);
      if (c->phase.load() == Phase::kBusy) return;
    }
    try {
      handle(c, events);
    } catch (const std::bad_alloc&) {
      // Out of memory for this connection: it goes, the server stays.
      closeConn(c);
    }
  }

  void handle(Connection* c, uint32_t events) {
    switch (c->phase.load()) {
      case Phase::kIdle:
      case Phase::kReading:
        if (readable(c, events)) proceed(c);
        break;
      case Phase::kWriting:
        if (flush(c) == Flush::kDone) afterWritten(c);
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
  // (a request it did not finish never is). A short read took all that
  // had come, but the client's end may wait behind it: once the event says
  // the client ended its side, reading goes on to that end, since a watched
  // connection gets no further event for it.
  bool readable(Connection* c, uint32_t events) {
    const bool ended = (events & (EPOLLRDHUP | EPOLLHUP)) != 0;
    size_t got = 0;
    while (got < kReadPerTurn) {
      ssize_t n = ::recv(c->fd, readBuf.data(), readBuf.size(), 0);
      if (n > 0) {
        c->in.append(readBuf.data(), static_cast<size_t>(n));
        got += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < readBuf.size() && !ended) break;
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
    // Left unread for the other connections' turn: no new arrival may come
    // to report it, so the next wait arms again (which looks at once).
    if (got >= kReadPerTurn) c->watching = false;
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
    if (!listening && !released && now >= resumeAcceptAt) watchListener(true);
    if (released) closeIdle();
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
    trim(now);
  }

  void trim(int64_t now) {
    size_t freed = core.freedSinceTrim.load(std::memory_order_relaxed);
    if (freed >= kTrimAfterBytes) {
      core.freedSinceTrim -= freed;
      trimHeap();
    }
    if (index != 0) return;
    const size_t served = core.served.load(std::memory_order_relaxed);
    if (served != lastServed || core.inFlight.load(std::memory_order_relaxed) != 0) {
      lastServed = served;
      lastActive = now;
      trimmed = false;
    } else if (!trimmed && now - lastActive >= kIdleTrimMs) {
      trimHeap();
      trimmed = true;
      trimmedAt = now;
      threadsAtTrim = core.pool ? core.pool->threads() : 0;
    } else if (trimmed && core.pool && core.pool->threads() < threadsAtTrim &&
               now - trimmedAt >= kIdleTrimMs) {
      // Request threads that ended since left what they held (their
      // caches, buffers kept for the next request) free in the arenas.
      trimHeap();
      trimmedAt = now;
      threadsAtTrim = core.pool->threads();
    }
  }

  // Past the whole-request deadline: 408 if the socket takes it, then close.
  void timedOut(Connection* c) {
    std::string version = c->framer.headDone() ? c->framer.head().getVersion() : "HTTP/1.1";
    logAccess("", "", 408, {});
    std::string bytes = replyBytes(version, false, "GET", frameRefusal(408, false));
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
        c->deadline = nowMs() + core.options.requestSeconds * 1000;
        c->phase = Phase::kWriting;
        arm(c, EPOLLOUT);
        return Flush::kWaiting;
      }
      // The client is gone: the loop closes it at its next sweep.
      closeLater(c);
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
  void afterWritten(Connection* c) {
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
      std::optional<Work> work = frameNext(c, true);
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
      core.reserved->post([this, c, shared] { runOn(c, std::move(*shared)); });
    else
      core.pool->post([this, c, shared] { runOn(c, std::move(*shared)); });
  }

  // A request thread serves the connection's requests while they are there
  // (pipelined ones in order), then hands it back.
  void runOn(Connection* c, Work work) {
    for (;;) {
      if (!serve(c, work)) return;
      std::lock_guard<std::mutex> lock(c->handover);
      std::optional<Work> next = frameNext(c, false);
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

  Work workOf(Connection* c, std::string body, BodyCharge charge, int refused) {
    const Poco::Net::HTTPRequest& head = c->framer.head();
    Work w;
    w.req = requestOf(head, std::move(body), c->peerHost);
    w.req.refused = refused;
    w.version = head.getVersion();
    w.keepAlive = head.getKeepAlive();
    w.charge = std::move(charge);
    // A refusal waits on nothing: the loop writes it.
    if (!refused) {
      w.req.route = core.router.match(w.req.method, w.req.path);
      w.req.routed = true;
    }
    w.lane = refused ? Lane::kLoop : Router::laneOf(w.req.method, w.req.route);
    c->phase = Phase::kBusy;
    ++core.inFlight;
    return w;
  }

  // Frames what has arrived. Returns the next request to serve (the
  // connection is then kBusy), or nothing when the connection went back to
  // waiting or to closing. The caller owns the connection (a request
  // thread holds its hand-over lock); `onLoop`: the caller is the loop.
  std::optional<Work> frameNext(Connection* c, bool onLoop) {
    if (c->in.empty() && !c->framer.headDone()) {
      if (c->peerDone || core.draining.load(std::memory_order_relaxed)) {
        closeLater(c);
        return std::nullopt;
      }
      int secs = c->sawByte ? core.options.keepAliveSeconds : core.options.requestSeconds;
      c->deadline = nowMs() + secs * 1000;
      c->phase = Phase::kIdle;
      awaitInput(c, onLoop);
      return std::nullopt;
    }
    c->sawByte = true;
    if (c->phase.load() != Phase::kReading) {
      c->deadline = nowMs() + core.options.requestSeconds * 1000;
      c->phase = Phase::kReading;
    }
    RequestFramer::State state = c->framer.advance(c->in);
    if (state == RequestFramer::State::kNeedMore) {
      if (c->peerDone) {
        closeLater(c);
        return std::nullopt;
      }
      sendContinue(c);
      awaitInput(c, onLoop);
      return std::nullopt;
    }
    if (state == RequestFramer::State::kRefused) {
      int status = c->framer.refusalStatus();
      // A body refused after its head is a request like any other for the
      // middleware (the audit trail).
      if ((status == 413 || status == 503) && c->framer.headDone())
        return workOf(c, "", BodyCharge{}, status);
      bool head = c->framer.headDone();
      logAccess(head ? c->framer.head().getMethod() : "", "", status, {});
      startReply(
          c,
          replyBytes(head ? c->framer.head().getVersion() : "HTTP/1.1", false,
                     head ? c->framer.head().getMethod() : "GET", frameRefusal(status, false)),
          true);
      return std::nullopt;
    }
    sendContinue(c);
    std::string body = c->framer.takeBody(c->in);
    Work w = workOf(c, std::move(body), c->framer.takeCharge(), 0);
    c->framer.reset();
    c->continueSent = false;
    return w;
  }

  // Serves one request and starts its reply; true when the reply is out
  // and the caller still owns the connection.
  bool serve(Connection* c, Work& work) {
    const auto started = std::chrono::steady_clock::now();
    std::string bytes;
    bool keepAlive = false;
    try {
      Request& req = work.req;
      noteFreed(req.body.capacity());
      Reply reply;
      reply.pretty = req.pretty;
      if (!req.refused) {
        FormRead form = parseForm(req, core.options.formFieldLimit);
        if (form == FormRead::kNoBoundary) req.refused = 400;
        if (form == FormRead::kTooManyFields) req.refused = 413;
      }
      serveOne(core.middleware, core.router, req, reply);
      keepAlive = work.keepAlive && !req.refused && !repliesClose(reply) &&
                  !core.draining.load(std::memory_order_relaxed);
      bytes = replyBytes(work.version, keepAlive, req.method, reply);
      const auto took = std::chrono::steady_clock::now() - started;
      afterReply(core.middleware, req, reply, took);
      logAccess(req.method, req.path, reply.status, took);
    } catch (const std::bad_alloc&) {
      // No memory for this request: 503 if even that can be written, and
      // the connection closes; the process goes on.
      keepAlive = false;
      try {
        bytes = replyBytes(work.version, false, work.req.method, frameRefusal(503, false));
      } catch (const std::bad_alloc&) {
        bytes.clear();
      }
    }
    work.req = Request{};
    work.charge.release();
    --core.inFlight;
    ++core.served;
    std::lock_guard<std::mutex> lock(c->handover);
    if (bytes.empty()) {
      closeLater(c);
      return false;
    }
    return startReply(c, std::move(bytes), !keepAlive) == Flush::kDone;
  }
};

Loop::Loop(FrameCore& core, int listenFd, size_t index)
    : state_(std::make_unique<State>(core, listenFd, index)) {}

Loop::~Loop() = default;

void Loop::start() {
  State* s = state_.get();
  s->thread = std::thread([s] { s->run(); });
}

void Loop::wake() { state_->wake(); }

void Loop::join() {
  if (state_->thread.joinable()) state_->thread.join();
}

bool Loop::listenerReleased() const { return state_->released.load(); }

size_t Loop::held() const { return state_->held.load(std::memory_order_relaxed); }

void Loop::adopt(int fd, const sockaddr_storage& addr, socklen_t len) {
  ++state_->held;
  {
    std::lock_guard<std::mutex> lock(state_->handedMu);
    state_->handed.push_back({fd, addr, len});
  }
  state_->wake();
}

}  // namespace quillon
