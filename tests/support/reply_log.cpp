// One write per line on an O_APPEND file of this process alone, so test
// binaries running side by side never share a file.
#include "reply_log.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace qtest {
namespace {

// Appends replies from noted server ports to a file of JSON lines. recordRawReply() cuts method,
// target, status and body out of raw bytes and passes them to recordReply(), which filters and
// writes. A port must go through noteServerPort() before its first exchange, or its replies are
// dropped. `mu` guards both the port set and the append.
std::mutex mu;
std::set<int> serverPorts;

}  // namespace

void noteServerPort(int port) {
  std::lock_guard<std::mutex> lock(mu);
  serverPorts.insert(port);
}

void recordReply(int port, const std::string& method, const std::string& target, int status,
                 const std::string& contentType, const std::string& body) {
  // Read once, at the first call; setting the variable later in the process changes nothing.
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
  // A body may hold bytes that are not UTF-8; the default handler would make dump() throw, so they
  // are replaced. Indent -1 keeps the record on one line.
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

  std::lock_guard<std::mutex> lock(mu);
  std::string path = std::string(dir) + "/replies-" + std::to_string(::getpid()) + ".jsonl";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
  ::close(fd);
}

void recordRawReply(int port, const std::string& request, const std::string& response) {
  std::string line = request.substr(0, request.find("\r\n"));
  // For "GET /v1?x=1 HTTP/1.1" sp1 is 3 and sp2 is 11, so the target is the 7 characters from
  // position 4.
  size_t sp1 = line.find(' '), sp2 = line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
  std::string method = sp1 == std::string::npos ? "" : line.substr(0, sp1);
  std::string target = sp2 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);

  size_t at = 0;
  for (;;) {
    if (response.compare(at, 5, "HTTP/") != 0) return;
    size_t headEnd = response.find("\r\n\r\n", at);
    if (headEnd == std::string::npos) return;
    std::string head = response.substr(at, headEnd - at);
    int status = std::atoi(head.c_str() + head.find(' ') + 1);
    std::string contentType;
    size_t length = 0;
    std::istringstream lines(head);
    std::string h;
    std::getline(lines, h);
    while (std::getline(lines, h)) {
      if (!h.empty() && h.back() == '\r') h.pop_back();
      size_t colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string name = h.substr(0, colon), value = h.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (strcasecmp(name.c_str(), "Content-Type") == 0) contentType = value;
      if (strcasecmp(name.c_str(), "Content-Length") == 0)
        length = std::strtoul(value.c_str(), nullptr, 10);
    }
    // Skips the 4 bytes that end the head: here the body begins or, after a 1xx reply, the next
    // status line.
    at = headEnd + 4;
    if (status >= 100 && status < 200) continue;
    if (at + length > response.size()) return;  // cut off: nothing to check
    recordReply(port, method, target, status, contentType, response.substr(at, length));
    return;
  }
}

}  // namespace qtest
