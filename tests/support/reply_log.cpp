// One write per line on an O_APPEND file of this process alone, so test
// binaries running side by side never share a file.
#include "reply_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

namespace qtest {
namespace {

std::mutex mu;
std::set<int> serverPorts;

}  // namespace

void noteServerPort(int port) {
  std::lock_guard<std::mutex> lock(mu);
  serverPorts.insert(port);
}

void recordReply(int port, const std::string& method, const std::string& target, int status,
                 const std::string& contentType, const std::string& body) {
  static const char* dir = std::getenv("QUILLON_REPLY_LOG");
  if (!dir || !*dir) return;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!serverPorts.count(port)) return;
  }
  nlohmann::json line{{"method", method},
                      {"path", target.substr(0, target.find('?'))},
                      {"status", status},
                      {"contentType", contentType},
                      {"body", body}};
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

  std::lock_guard<std::mutex> lock(mu);
  std::string path = std::string(dir) + "/replies-" + std::to_string(::getpid()) + ".jsonl";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
  ::close(fd);
}

}  // namespace qtest
