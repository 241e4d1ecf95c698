// One connected socket is kept for all records: a socket per record costs a
// connect per request. Records are written one at a time, in arrival order:
// callers queue their record, and one of them (the writer) writes what is
// queued, then passes the role on. The host's datagram queue is short, so
// when the daemon is slow every writer waits on it; left to the kernel, who
// goes next is a scramble in which a request could wait for many seconds
// behind later ones. Each write has a time limit, so a stalled daemon ends
// in the documented stop (and a restart by the service manager) within a
// few seconds instead of freezing every request.
// While the writer is not waiting for room, a thread sends its record on a
// datagram socket of its own, connected to the same socket path: a socket
// shared by every request thread, and the lock each send took on it, were a
// line they all queued on. Only a writer that finds the daemon's queue full
// stops those sends (and so its wait for room is never overtaken); records
// queued behind a writer that got through leave the line again at once,
// instead of every later record queueing behind them for as long as the
// line stays non-empty.
#include "audit/audit.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/metrics.h"

namespace quillon {
namespace {

constexpr const char* kTag = "Quillon-API";
constexpr int kWriteLimitMs = 2000;

using Batch = std::vector<struct Waiter*>;

// One queued record and how its caller learns what became of it.
struct Waiter {
  const std::string* record = nullptr;
  enum class State { kQueued, kWritten, kWriter } state = State::kQueued;
  // Set with kWritten: the batch it was written in and its place there.
  std::shared_ptr<const Batch> batch;
  size_t index = 0;
  std::mutex mu;
  std::condition_variable cv;

  void set(State s, std::shared_ptr<const Batch> b = nullptr, size_t i = 0) {
    std::lock_guard<std::mutex> lock(mu);
    state = s;
    batch = std::move(b);
    index = i;
    cv.notify_one();
  }
};

// Callers of a written batch are woken as a tree, each waking the next two:
// one thread waking hundreds in turn was what limited the request rate.
void wakeBelow(const std::shared_ptr<const Batch>& batch, size_t index, const Waiter* self) {
  for (size_t child : {2 * index + 1, 2 * index + 2}) {
    if (child >= batch->size()) continue;
    Waiter* w = (*batch)[child];
    if (w == self)
      wakeBelow(batch, child, self);
    else
      w->set(Waiter::State::kWritten, batch, child);
  }
}

struct Trail {
  std::mutex mu;  // guards queue and writing
  std::vector<Waiter*> queue;
  bool writing = false;
  // Set while the writer waits for room in the daemon's queue: records
  // then join the line rather than take the room it waits for.
  std::atomic<bool> full{false};
  bool stream = false;
  std::vector<std::string> paths{"/dev/log", "/var/run/syslog", "/var/run/log"};
  int fd = -1;  // the writer's
  // The datagram socket path the writer is connected to (guarded by mu),
  // and its generation: bumped at each connect, so that the threads'
  // own sockets follow; 0 while there is none (or it is a stream).
  std::string directPath;
  std::atomic<uint64_t> generation{0};
};

// A thread's own socket for direct records.
struct LocalSocket {
  int fd = -1;
  uint64_t generation = 0;
  ~LocalSocket() {
    if (fd >= 0) ::close(fd);
  }
};

Trail& trail() {
  static Trail t;
  return t;
}

int connectTo(const std::string& path, int type) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The write time limit: a blocked send (or stream connect) gives up after it.
  timeval limit{kWriteLimitMs / 1000, (kWriteLimitMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Datagram sockets first, then stream sockets, in path order.
int connectAny(const std::vector<std::string>& paths, bool* stream,
               std::string* connected = nullptr) {
  for (int type : {SOCK_DGRAM, SOCK_STREAM})
    for (const auto& p : paths) {
      int fd = connectTo(p, type);
      if (fd >= 0) {
        *stream = type == SOCK_STREAM;
        if (connected) *connected = p;
        return fd;
      }
    }
  return -1;
}

// What an operator needs to mend a trail that cannot be written.
std::string unreachable(const std::vector<std::string>& paths) {
  std::string tried;
  for (const auto& p : paths) tried += (tried.empty() ? "" : ", ") + p;
  return "no syslog socket could be reached (tried " + (tried.empty() ? "none" : tried) +
         ", as datagram and as stream sockets); set SyslogSockets to the socket of this host's "
         "syslog daemon, comma-separated";
}

// A stream record within the time limit (it may go in parts).
bool writeStream(int fd, const std::string& rec) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteLimitMs);
  const char* p = rec.data();
  size_t left = rec.size();
  while (left > 0) {
    ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || std::chrono::steady_clock::now() > deadline) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

std::string stamp(const char* fmt) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), fmt, &tm);
  return buf;
}

// The server never forks, so the id is read once.
int processId() {
  static const int pid = static_cast<int>(::getpid());
  return pid;
}

[[noreturn]] void giveUp(const std::vector<std::string>& paths) {
  std::string line =
      stamp("%Y/%m/%d %H:%M:%S") + " Unix syslog delivery error\n" + unreachable(paths) + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  ::_exit(1);
}

}  // namespace

void configureAudit(std::vector<std::string> socketPaths) {
  Trail& t = trail();
  std::lock_guard<std::mutex> lock(t.mu);
  t.paths = std::move(socketPaths);
  if (t.fd >= 0) ::close(t.fd);
  t.fd = -1;
  t.directPath.clear();
  t.generation = 0;
}

std::string auditRecord(std::string_view text) {
  // Both time stamps, made once a second per thread: localtime_r takes the
  // C library's time zone lock, which every request would otherwise meet.
  struct Stamps {
    std::time_t second = -1;
    std::string text;  // the syslog head and the message's own time
  };
  thread_local Stamps stamps;
  const std::time_t now = std::time(nullptr);
  if (now != stamps.second) {
    std::tm tm{};
    localtime_r(&now, &tm);
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char head[160];
    std::snprintf(
        head, sizeof(head), "<6>%s %2d %02d:%02d:%02d %s[%d]: %04d/%02d/%02d %02d:%02d:%02d ",
        kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, kTag, processId(),
        tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    stamps.text = head;
    stamps.second = now;
  }
  std::string rec;
  rec.reserve(stamps.text.size() + text.size() + 32);
  rec += stamps.text;
  // Control bytes, non-ASCII bytes and the backslash are written as \xHH:
  // a text (a client address from a header, say) can then never end the
  // record early, start a forged one or pass for an escape.
  static const char* kHex = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7F || c == '\\') {
      rec += "\\x";
      rec += kHex[c >> 4];
      rec += kHex[c & 15];
    } else {
      rec += static_cast<char>(c);
    }
  }
  rec += '\n';
  return rec;
}

namespace {

// The writer's part: each record on the kept socket, and a record that
// fails there once more on a fresh connection. Datagrams go out many to a
// system call; the kernel waits for room in the daemon's queue within the
// send time limit.
void writeBatch(Trail& t, const Batch& batch) {
  constexpr size_t kPerCall = 64;
  size_t i = 0;
  bool retried = false;
  while (i < batch.size()) {
    if (t.fd < 0) {
      std::string path;
      t.fd = connectAny(t.paths, &t.stream, &path);
      std::lock_guard<std::mutex> lock(t.mu);
      t.directPath = t.fd >= 0 && !t.stream ? path : "";
      static std::atomic<uint64_t> connects{0};
      t.generation = t.directPath.empty() ? 0 : ++connects;
    }
    if (t.fd < 0) giveUp(t.paths);
    size_t sent = 0;
    if (t.stream) {
      sent = writeStream(t.fd, *batch[i]->record) ? 1 : 0;
    } else {
      mmsghdr msgs[kPerCall];
      iovec iov[kPerCall];
      size_t count = std::min(kPerCall, batch.size() - i);
      for (size_t k = 0; k < count; ++k) {
        const std::string& rec = *batch[i + k]->record;
        iov[k] = {const_cast<char*>(rec.data()), rec.size()};
        msgs[k] = {};
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
      }
      // First without waiting; a queue with no room stops the direct
      // sends, then the send waits for room within the time limit.
      const bool waitForRoom = t.full.load(std::memory_order_relaxed);
      int r = ::sendmmsg(t.fd, msgs, static_cast<unsigned>(count),
                         MSG_NOSIGNAL | (waitForRoom ? 0 : MSG_DONTWAIT));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && !waitForRoom && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        t.full.store(true, std::memory_order_release);
        continue;
      }
      sent = r > 0 ? static_cast<size_t>(r) : 0;
    }
    if (sent == 0) {
      if (retried) giveUp(t.paths);
      retried = true;
      ::close(t.fd);
      t.fd = -1;
      continue;
    }
    retried = false;
    i += sent;
  }
  t.full.store(false, std::memory_order_release);
}

// Unless the writer waits for room, a record goes straight to the thread's
// own datagram socket (a datagram is taken whole or not at all, so
// concurrent records never mix); a send the daemon's queue has no room for
// joins the line instead.
bool sendDirect(Trail& t, const std::string& rec) {
  if (t.full.load(std::memory_order_acquire)) return false;
  const uint64_t generation = t.generation.load(std::memory_order_acquire);
  if (generation == 0) return false;
  thread_local LocalSocket local;
  if (local.generation != generation) {
    if (local.fd >= 0) ::close(local.fd);
    std::string path;
    {
      std::lock_guard<std::mutex> lock(t.mu);
      path = t.directPath;
    }
    local.fd = path.empty() ? -1 : connectTo(path, SOCK_DGRAM);
    local.generation = generation;
  }
  if (local.fd < 0) return false;
  if (::send(local.fd, rec.data(), rec.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
      static_cast<ssize_t>(rec.size()))
    return true;
  if (errno != EAGAIN && errno != EWOULDBLOCK) {
    // The daemon went away: the writer's reconnect gives a new generation.
    ::close(local.fd);
    local.fd = -1;
  }
  return false;
}

}  // namespace

void audit(std::string_view text) {
  metrics::Timed timed(metrics::observeAuditWrite);
  std::string rec = auditRecord(text);
  Trail& t = trail();
  if (sendDirect(t, rec)) return;
  Waiter me;
  me.record = &rec;
  {
    std::unique_lock<std::mutex> lock(t.mu);
    t.queue.push_back(&me);
    if (t.writing) {
      lock.unlock();
      std::unique_lock<std::mutex> own(me.mu);
      me.cv.wait(own, [&] { return me.state != Waiter::State::kQueued; });
      if (me.state == Waiter::State::kWritten) {
        wakeBelow(me.batch, me.index, &me);
        return;
      }
    } else {
      t.writing = true;
    }
  }
  // The writer: what is queued, in order, until this caller's own record
  // is out; then the first caller still queued takes over.
  bool mine = false;
  for (;;) {
    auto batch = std::make_shared<Batch>();
    {
      std::lock_guard<std::mutex> lock(t.mu);
      if (mine) {
        if (t.queue.empty()) {
          t.writing = false;
        } else {
          t.queue.front()->set(Waiter::State::kWriter);
        }
        return;
      }
      batch->swap(t.queue);
    }
    writeBatch(t, *batch);
    mine = std::find(batch->begin(), batch->end(), &me) != batch->end();
    // Every caller but this one is woken once, by its parent in the tree
    // (this caller's children by this caller's parent).
    if (batch->front() == &me)
      wakeBelow(batch, 0, &me);
    else
      batch->front()->set(Waiter::State::kWritten, batch, 0);
  }
}

std::string auditProblem() {
  std::vector<std::string> paths;
  {
    std::lock_guard<std::mutex> lock(trail().mu);
    paths = trail().paths;
  }
  bool stream = false;
  std::string path;
  int fd = connectAny(paths, &stream, &path);
  if (fd < 0) return unreachable(paths);
  // A connected datagram socket polls writable only while the daemon's
  // queue has room: a full queue is a syslog that has fallen behind.
  pollfd p{fd, POLLOUT, 0};
  bool room = ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);
  ::close(fd);
  if (!room) return "syslog socket " + path + " takes no records now (its queue is full)";
  return "";
}

}  // namespace quillon
