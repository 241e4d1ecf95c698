// Test harness: the real server binary as a child process, a syslog sink
// socket, and a small HTTP client for talking to either.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qtest {

using Headers = std::vector<std::pair<std::string, std::string>>;

std::string sourceDir();
std::string binaryPath();
// A fresh private directory under the system temp dir.
std::string tempDir(const std::string& tag);
int freePort();
std::string readFile(const std::string& path);

// A Unix datagram socket collecting whole records, like a syslog daemon.
class SyslogSink {
 public:
  explicit SyslogSink(std::string path);
  ~SyslogSink();
  const std::string& path() const { return path_; }
  std::vector<std::string> records();
  // Waits up to `timeout` for a record containing `needle`.
  bool waitFor(const std::string& needle,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> records_;
};

struct ExitResult {
  int status = -1;  // exit status, or -1 when it did not end in time
  std::string out;
  std::string err;
};

// Runs the server binary to completion (for start-up failures).
ExitResult runToExit(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Polls `done` every 100 ms until it holds or `limit` has passed; whether it held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Sends SIGTERM to a child, waits up to `grace` for it to end, then sends
// SIGKILL; the child is reaped either way.
void endProcess(int pid, std::chrono::milliseconds grace = std::chrono::seconds(2));

// Settings that make a server start: keys, the sink socket, short timeouts.
std::map<std::string, std::string> baseEnv(const std::string& syslogPath);

// The server binary serving on 127.0.0.1 and a free port until destroyed.
// `command` replaces the binary: a program and its leading arguments, to
// which the address and port are appended (a test binary serving itself).
class ServerProcess {
 public:
  ServerProcess(std::map<std::string, std::string> env, int port = 0,
                std::vector<std::string> command = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  bool running() const;
  int port() const { return port_; }
  int pid() const { return pid_; }
  std::string output() const;  // what it printed so far
  std::string errors() const;  // what it printed on standard error so far
  void kill();

 private:
  int pid_ = -1;
  int port_ = 0;
  std::string outPath_;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  std::string header(const std::string& name) const;
  std::vector<std::string> headerValues(const std::string& name) const;
};

// One HTTP/1.1 exchange with 127.0.0.1:port (plain HTTP).
Response http(int port, const std::string& method, const std::string& target,
              const Headers& headers = {}, const std::string& body = "");

// Writes `raw` to a fresh connection and returns everything read until the
// server closes it or `timeout` passes.
std::string rawExchange(int port, const std::string& raw,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A plain TCP connection to 127.0.0.1:port, for framing and timing tests.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool send(const std::string& bytes);
  void endWriting();  // half-close: the server reads end of input
  // What arrives until the server closes (closed() is then true) or until
  // `timeout` passes.
  std::string readUntilClose(std::chrono::milliseconds timeout);
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

// One exchange with an https URL, trusting `caFile` (for the simulated peers).
Response https(const std::string& url, const std::string& method, const std::string& caFile,
               const Headers& headers = {}, const std::string& body = "");

// The simulated peers (sim/run.py) in a child process.
class Peers {
 public:
  // `flags` are run.py flags, e.g. {"--identity", "--engine", "--syslog"}.
  explicit Peers(std::vector<std::string> flags, const std::string& seed = "test");
  ~Peers();
  std::string ca() const { return ca_; }
  std::string syslog() const { return syslog_; }
  int identityPort() const { return identityPort_; }
  int enginePort() const { return enginePort_; }
  int billingPort() const { return billingPort_; }
  int smtpPort() const { return smtpPort_; }
  int smtpControlPort() const { return smtpControlPort_; }
  std::string mailDir() const { return mailDir_; }
  std::string dir() const { return dir_; }
  std::string identityURL() const;
  std::string engineURL() const;
  // Control calls on a peer: GET/POST https://127.0.0.1:PORT/_sim/<what>.
  std::string control(int port, const std::string& method, const std::string& what,
                      const std::string& body = "");

 private:
  int pid_ = -1;
  std::string dir_, ca_, syslog_;
  int identityPort_ = 0, enginePort_ = 0, billingPort_ = 0, smtpPort_ = 0, smtpControlPort_ = 0;
  std::string mailDir_;
};

}  // namespace qtest
