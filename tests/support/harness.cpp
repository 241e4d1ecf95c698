// Child processes are started with fork/exec and ended by their PID.
#include "harness.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>

#include "reply_log.h"

// Starts the program under test and its simulated peers as child processes and talks to them over
// local sockets. Children are started by spawn, with their output sent to files in a fresh
// temporary directory; ServerProcess and Peers poll such a file until the child reports itself
// ready, while runToExit reads both once the child has ended. Servers and peers are ended through
// endProcess, which also reaps them. Replies fetched by http and rawExchange are handed to the
// reply log as well; those fetched by https are not.
extern char** environ;

namespace qtest {

std::string sourceDir() { return QUILLON_SOURCE_DIR; }
std::string binaryPath() { return QUILLON_BINARY; }

std::string tempDir(const std::string& tag) {
  std::string tmpl = "/tmp/quillon-" + tag + "-XXXXXX";
  // mkdtemp replaces the six X's in place, so it needs a writable buffer with its own terminating
  // zero.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  return buf.data();
}

// The kernel may hand out a port it just let go again, so two servers of
// one test could be given the same one: a port given out before is never
// given out again.
int freePort() {
  // The set is shared by the threads of this process only. Another test process may still take the
  // port before the server binds it, which is why ServerProcess tries again with a new one.
  static std::mutex mu;
  static std::set<int> given;
  std::lock_guard<std::mutex> lock(mu);
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then reads back which one it was.
    a.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    close(fd);
    // The socket is closed by now, so the server can bind the port. For a port already in the set,
    // insert reports false and the loop asks for another.
    if (given.insert(port).second) return port;
  }
}

// A file that cannot be opened reads as an empty string, not as an error. The polling loops below
// rely on this while the child has not created its output file yet.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

SyslogSink::SyslogSink(std::string path) : path_(std::move(path)) {
  // A socket file left at this path would make bind fail.
  unlink(path_.c_str());
  // Not inherited by the servers a test starts: a copy held open there would
  // keep a "stopped" sink alive for them.
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies one byte less than the array holds, so the zero from the initializer ends the string;
  // the path has to fit in that length.
  std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    throw std::runtime_error("cannot bind syslog sink " + path_);
  int big = 4 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  // 100000 microseconds, a tenth of a second: recv must return now and then even without traffic,
  // or the reader would not see stop_ and the destructor would hang in join.
  timeval tv{0, 100000};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  reader_ = std::thread([this] {
    std::vector<char> buf(65536);
    while (!stop_) {
      ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
      // A timeout gives -1 and an empty datagram 0; both only lead back to the check of stop_.
      if (n <= 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      records_.emplace_back(buf.data(), static_cast<size_t>(n));
    }
  });
}

SyslogSink::~SyslogSink() {
  // The order matters: the reader uses fd_ until it has been joined, so the socket may be closed
  // only after that.
  stop_ = true;
  reader_.join();
  close(fd_);
  unlink(path_.c_str());
}

// Returns a copy made under the lock, so a caller can walk through it while the reader goes on
// appending.
std::vector<std::string> SyslogSink::records() {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

// Searches the records from the first one on in every round, so a match that arrived before the
// call counts too.
bool SyslogSink::waitFor(const std::string& needle, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& r : records())
      if (r.find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

namespace {

// Lays env over the environment of the test process. The map keeps one entry per name: an
// inherited A=1 and a given A=2 yield only A=2. Entries are split at the first equals sign, so
// X=a=b keeps the value a=b.
std::vector<std::string> envList(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
  return out;
}

// Returns the child's PID, which the caller must reap. A program that cannot be executed is not
// reported here: the child then exits with 127, which the caller sees through waitpid.
int spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& outPath, const std::string& errPath) {
  // The argument and environment arrays are built before the fork. The test process may have other
  // threads, such as the reader of a SyslogSink, and allocating in the child could then wait
  // forever on a lock one of them held.
  std::vector<char*> av;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  std::vector<std::string> envs = envList(env);
  std::vector<char*> ev;
  for (auto& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("cannot start " + argv[0]);
  if (pid == 0) {
    // A test binary that dies (a crash, a timeout kill) takes its servers
    // and peers along.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died between fork and prctl, the death signal would never come; a changed
    // parent PID reveals that case.
    if (getppid() != parent) _exit(127);
    int in = open("/dev/null", O_RDONLY);
    // Truncating matters when ServerProcess tries again with the same file: the output of the
    // earlier attempt must not mix with the new one.
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execvpe(av[0], av.data(), ev.data());
    // Reached only when exec failed. _exit skips the exit handlers and buffered output that the
    // child copied from the test process.
    _exit(127);
  }
  return pid;
}

}  // namespace

ExitResult runToExit(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env,
                     std::chrono::milliseconds timeout) {
  std::string dir = tempDir("run");
  std::vector<std::string> argv{binaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  int pid = spawn(argv, env, dir + "/out", dir + "/err");
  ExitResult r;
  auto end = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // An exit code is passed on as it is; a death by signal becomes 128 plus its number, so
      // signal 11 gives 139.
      r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Still -1 means the time ran out. The status stays -1 after the kill, so the caller can tell a
  // timeout from an exit, and the output written so far is still returned.
  if (r.status == -1) {
    ::kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  r.out = readFile(dir + "/out");
  r.err = readFile(dir + "/err");
  return r;
}

// A starting set that a test may extend or change before it starts a server. Names not listed here
// still come through from the environment of the test run, since spawn merges the two.
std::map<std::string, std::string> baseEnv(const std::string& syslogPath) {
  return {
      {"QUILLON_CONFIG", "/dev/null"},
      {"JWTSecret", "test-jwt-secret-0123456789abcdef0123"},
      {"CipherKey", "0123456789abcdef0123456789abcdef"},
      {"SyslogSockets", syslogPath},
      {"OutboundTimeout", "10"},
      {"HTTPThreads", "64"},
      // The tasks of a server a test kills are taken over within seconds.
      {"TaskClaimLease", "3"},
  };
}

// Returns once the server has announced itself on its output, and throws otherwise. Port 0 means
// choose one, with up to five attempts; a given port is tried once.
ServerProcess::ServerProcess(std::map<std::string, std::string> env, int port,
                             std::vector<std::string> command) {
  if (command.empty()) command.push_back(binaryPath());
  std::string dir = tempDir("server");
  outPath_ = dir + "/out";
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = port ? port : freePort();
    std::vector<std::string> argv = command;
    // Host and port go last, after a caller's own command too. They are added to a copy because
    // the next attempt may use another port.
    argv.insert(argv.end(), {"127.0.0.1", std::to_string(port_)});
    pid_ = spawn(argv, env, outPath_, dir + "/err");
    // A server that cannot start exits; one that is slow to start on a
    // loaded machine is given a minute.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      if (readFile(outPath_).find("http server started on") != std::string::npos) {
        noteServerPort(port_);
        return;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // waitpid has reaped the child, so its PID may be reused; -1 keeps kill from signalling a
        // stranger.
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Only a child that outlived the minute is still there. It must be ended here, because the
    // destructor does not run when the constructor throws.
    if (pid_ > 0) kill();
    if (port) break;
  }
  throw std::runtime_error("server did not start: " + output() + errors());
}

ServerProcess::~ServerProcess() { kill(); }

bool ServerProcess::running() const {
  if (pid_ <= 0) return false;
  return ::kill(pid_, 0) == 0;
}

std::string ServerProcess::output() const { return readFile(outPath_); }

std::string ServerProcess::errors() const {
  // Swaps the last three characters, "out", for "err", so outPath_ has to end in that name.
  return readFile(outPath_.substr(0, outPath_.size() - 3) + "err");
}

// Calls done about every 100 ms, so it must bear being repeated. A call that blocks is not cut
// short by the limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void endProcess(int pid, std::chrono::milliseconds grace) {
  // Guards more than an unset PID: kill with 0 would signal the test's own process group, and with
  // -1 every process it may signal.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  auto end = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

void ServerProcess::kill() {
  endProcess(pid_);
  // Makes a second call harmless, such as the destructor's after a test has killed the server
  // itself.
  pid_ = -1;
}

// Compares names without regard to case and returns the first match. An absent header and an empty
// one both give "".
std::string Response::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

std::vector<std::string> Response::headerValues(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) out.push_back(v);
  return out;
}

namespace {
Response exchange(Poco::Net::HTTPClientSession& s, const std::string& method,
                  const std::string& target, const Headers& headers, const std::string& body) {
  s.setTimeout(Poco::Timespan(30, 0));
  Poco::Net::HTTPRequest req(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
  for (const auto& [k, v] : headers) req.add(k, v);
  // A POST without a body still announces a length of 0; other methods without a body send no
  // Content-Length.
  if (!body.empty() || method == "POST")
    req.setContentLength(static_cast<std::streamsize>(body.size()));
  std::ostream& os = s.sendRequest(req);
  os << body;
  Poco::Net::HTTPResponse resp;
  std::istream& is = s.receiveResponse(resp);
  Response r;
  r.status = resp.getStatus();
  for (const auto& [k, v] : resp) r.headers.emplace_back(k, v);
  Poco::StreamCopier::copyToString(is, r.body);
  return r;
}
}  // namespace

Response http(int port, const std::string& method, const std::string& target,
              const Headers& headers, const std::string& body) {
  Poco::Net::HTTPClientSession s("127.0.0.1", static_cast<Poco::UInt16>(port));
  Response r = exchange(s, method, target, headers, body);
  recordReply(port, method, target, r.status, r.header("Content-Type"), r.body);
  return r;
}

// Sends the bytes as they are and collects the answer until the server closes or stays silent for
// the timeout. The timeout applies to each recv, not to the whole exchange. A refused connection
// gives an empty string and is not logged.
std::string rawExchange(int port, const std::string& raw, std::chrono::milliseconds timeout) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return "";
  }
  // Splits the milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (!raw.empty()) send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  recordRawReply(port, raw, out);
  return out;
}

RawConnection::RawConnection(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd_);
    // A failed connect does not throw: the object counts as closed, send returns false and
    // readUntilClose returns at once.
    fd_ = -1;
    closed_ = true;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) close(fd_);
}

bool RawConnection::send(const std::string& bytes) {
  // True means the kernel took all the bytes in one call, not that the server has read them.
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test.
  return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                         static_cast<ssize_t>(bytes.size());
}

void RawConnection::endWriting() {
  // Closes the sending half only: the server sees the end of input, and its answer can still be
  // read.
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

std::string RawConnection::readUntilClose(std::chrono::milliseconds timeout) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (fd_ >= 0 && !closed_) {
    // The time left is worked out anew in each round, so a server that trickles bytes cannot
    // stretch the total. When it runs out, closed_ stays false and a later call can read on.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) {
      closed_ = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Response https(const std::string& url, const std::string& method, const std::string& caFile,
               const Headers& headers, const std::string& body) {
  static std::once_flag once;
  std::call_once(once, [] { Poco::Net::initializeSSL(); });
  Poco::URI uri(url);
  // No client key or certificate is given, and the last argument leaves out the system's default
  // CAs, so the server's certificate has to chain to caFile.
  Poco::Net::Context::Ptr ctx =
      new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", caFile,
                             Poco::Net::Context::VERIFY_RELAXED, 9, false);
  Poco::Net::HTTPSClientSession s(uri.getHost(), uri.getPort(), ctx);
  return exchange(s, method, uri.getPathEtc(), headers, body);
}

// The flags choose which peers run. A peer missing from the ready line gets port 0, which callers
// can test for.
Peers::Peers(std::vector<std::string> flags, const std::string& seed) {
  dir_ = tempDir("peers");
  std::vector<std::string> argv{"python3", sourceDir() + "/sim/run.py", "--dir", dir_, "--seed",
                                seed};
  argv.insert(argv.end(), flags.begin(), flags.end());
  std::string out = dir_ + "/ready.out";
  pid_ = spawn(argv, {}, out, dir_ + "/stderr.log");
  // Peers that fail exit; making their certificates can take a loaded machine long.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < end) {
    std::string text = readFile(out);
    // The ready line is parsed only once its newline is there; a half-written line would not be
    // valid JSON.
    size_t nl = text.find('\n');
    if (nl != std::string::npos) {
      auto j = nlohmann::json::parse(text.substr(0, nl));
      ca_ = j.value("ca", "");
      syslog_ = j.value("syslog", "");
      identityPort_ = j.value("identity", 0);
      enginePort_ = j.value("engine", 0);
      billingPort_ = j.value("billing", 0);
      smtpPort_ = j.value("smtp", 0);
      smtpControlPort_ = j.value("smtp_control", 0);
      mailDir_ = j.value("mail_dir", "");
      return;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("simulated peers did not start: " + readFile(dir_ + "/stderr.log"));
}

Peers::~Peers() {
  if (pid_ > 0) endProcess(pid_);
}

std::string Peers::identityURL() const {
  return "https://localhost:" + std::to_string(identityPort_);
}
std::string Peers::engineURL() const { return "https://localhost:" + std::to_string(enginePort_); }

// Returns the body alone, so a caller cannot see the status of the reply. With what set to "log",
// the path is /_sim/log.
std::string Peers::control(int port, const std::string& method, const std::string& what,
                           const std::string& body) {
  Headers h;
  if (!body.empty()) h.emplace_back("Content-Type", "application/json");
  return https("https://localhost:" + std::to_string(port) + "/_sim/" + what, method, ca_, h, body)
      .body;
}

}  // namespace qtest
