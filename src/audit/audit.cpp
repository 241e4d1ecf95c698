// One connected socket is kept for all records: a socket per record costs a
// connect per request. Each record is a single write, so concurrent records
// never mix; a write that fails reconnects once before giving up.
#include "audit/audit.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>

namespace quillon {
namespace {

constexpr const char* kTag = "Quillon-API";

struct Trail {
  // Datagram sends are atomic, so they share the lock; reconnecting and
  // stream writes (which may be partial) take it alone.
  std::shared_mutex mu;
  bool stream = false;
  std::vector<std::string> paths{"/dev/log", "/var/run/syslog", "/var/run/log"};
  int fd = -1;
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

bool writeAll(int fd, const std::string& rec) {
  const char* p = rec.data();
  size_t left = rec.size();
  while (left > 0) {
    ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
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
  std::unique_lock<std::shared_mutex> lock(t.mu);
  t.paths = std::move(socketPaths);
  if (t.fd >= 0) ::close(t.fd);
  t.fd = -1;
}

std::string auditRecord(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char head[96];
  std::snprintf(head, sizeof(head), "<6>%s %2d %02d:%02d:%02d %s[%d]: ", kMonths[tm.tm_mon],
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, kTag, processId());
  char msgTime[64];
  std::snprintf(msgTime, sizeof(msgTime), "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string rec;
  rec.reserve(sizeof(head) + text.size() + 32);
  rec += head;
  rec += msgTime;
  rec += text;
  rec += '\n';
  return rec;
}

void audit(std::string_view text) {
  std::string rec = auditRecord(text);
  Trail& t = trail();
  {
    std::shared_lock<std::shared_mutex> shared(t.mu);
    if (t.fd >= 0 && !t.stream && writeAll(t.fd, rec)) return;
  }
  std::unique_lock<std::shared_mutex> lock(t.mu);
  // Alone now: the kept socket (perhaps renewed by another thread meanwhile),
  // then one fresh connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (t.fd < 0) t.fd = connectAny(t.paths, &t.stream);
    if (t.fd < 0) giveUp(t.paths);
    if (writeAll(t.fd, rec)) return;
    ::close(t.fd);
    t.fd = -1;
  }
  giveUp(t.paths);
}

std::string auditProblem() {
  std::vector<std::string> paths;
  {
    std::shared_lock<std::shared_mutex> lock(trail().mu);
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
