// The stored request of a bring-up task: how it is written, how leniently
// it is read, and what its replay puts on the wire.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "tasks/task_document.h"
#include "tasks/tasks.h"
#include "transport/outbound.h"

namespace {

using quillon::AddVMTask;
using quillon::readAddVMTask;
using quillon::writeAddVMTask;

TEST(AddVMTaskDocument, IsWrittenWithTwoBlankIndentationWithoutEmptyHeaderMembers) {
  AddVMTask t{"https://engine.example/ovirt-engine/api/vms/inv-1/start",
              "c2VjcmV0",
              "POST",
              {{"Version", "4"}, {"X-Empty", ""}, {"", "orphan"}}};
  // The comparison is exact, so the raw string's line breaks and blanks are part of the
  // expectation; reindenting it with the surrounding code would fail the test.
  EXPECT_EQ(writeAddVMTask(t), R"({
  "url": "https://engine.example/ovirt-engine/api/vms/inv-1/start",
  "JSON": "c2VjcmV0",
  "method": "POST",
  "headers": [
    {
      "Name": "Version",
      "Value": "4"
    },
    {
      "Name": "X-Empty"
    },
    {
      "Value": "orphan"
    }
  ]
})");
  // A task without headers writes the member as null, neither leaving it out nor giving an empty
  // array.
  EXPECT_NE(writeAddVMTask(AddVMTask{"u", "", "GET", {}}).find("\"headers\": null"),
            std::string::npos);
}

TEST(AddVMTaskDocument, ReadsWhatItWroteAndMemberNamesInAnyCase) {
  // Quotes in the body and &, < and > in the URL make the round trip cover escaping; the repeated
  // name "A" shows that headers are a list, not a map.
  AddVMTask t{"https://e/x?a=1&b=<2>", "{\"async\":\"true\"}", "POST", {{"A", "1"}, {"A", "2"}}};
  AddVMTask back = readAddVMTask(writeAddVMTask(t));
  EXPECT_EQ(back.url, t.url);
  EXPECT_EQ(back.JSON, t.JSON);
  EXPECT_EQ(back.method, t.method);
  ASSERT_EQ(back.headers.size(), 2u);
  EXPECT_EQ(back.headers[1].Value, "2");

  AddVMTask odd = readAddVMTask(
      R"({"URL":"https://e/y","json":"body","Method":"PUT","extra":1,
          "HEADERS":[{"name":"Accept","VALUE":"application/json"},{"Name":7}]})");
  EXPECT_EQ(odd.url, "https://e/y");
  EXPECT_EQ(odd.JSON, "body");
  EXPECT_EQ(odd.method, "PUT");
  // The entry whose Name is a number still counts, so one mistyped member costs neither its header
  // nor the rest of the document.
  ASSERT_EQ(odd.headers.size(), 2u);
  EXPECT_EQ(odd.headers[0].Name, "Accept");
  EXPECT_EQ(odd.headers[0].Value, "application/json");
  EXPECT_EQ(odd.headers[1].Name, "");  // mistyped reads as empty

  std::string error;
  AddVMTask bad = readAddVMTask("not json", &error);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(bad.url, "");
  EXPECT_TRUE(bad.headers.empty());
}

// A one-request HTTP server on loopback that keeps the raw request.
class OneShotServer {
 public:
  // Binding with port 0 left in the address lets the kernel pick a free port, which getsockname
  // then reads back. Listening starts before the thread does, so a client may connect as soon as
  // the constructor returns.
  explicit OneShotServer(std::string reply) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd_, 1);
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, reply] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // A client that stalls for five seconds makes recv fail, which ends the loop; the reply is
      // still sent.
      timeval tv{5, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      char buf[4096];
      for (;;) {
        size_t end = request_.find("\r\n\r\n");
        if (end != std::string::npos) {
          size_t cl = request_.find("Content-Length: ");
          // The 16 skips "Content-Length: ". With a 16-byte body, reading stops once the buffer
          // holds the header block, its 4-byte terminator and 16 more bytes; without that header,
          // the blank line ends the request.
          size_t want = cl == std::string::npos ? 0 : std::stoul(request_.substr(cl + 16));
          if (request_.size() >= end + 4 + want) break;
        }
        ssize_t n = recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
      }
      send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(c);
    });
  }
  // The shutdown comes before the join because the thread may still be blocked in accept when no
  // client ever came; waking it lets the join finish.
  ~OneShotServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  // Joining first makes request_ complete and free of concurrent writes. It blocks until a
  // connection has been served, so call it only after a client has connected.
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

TEST(RunAPICall, SendsEveryHeaderInOrderAndReturnsTheBodyWhateverTheStatus) {
  OneShotServer peer(
      "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 7\r\nConnection: close\r\n\r\n"
      "refused");
  auto client = quillon::makeHttpClient({"", 5, true});
  AddVMTask call{
      "http://127.0.0.1:" + std::to_string(peer.port()) + "/ovirt-engine/api/vms/v/start",
      "{\"async\":\"true\"}",
      "POST",
      {{"Version", "4"}, {"X-Trace", "first"}, {"X-Trace", "second"}}};
  quillon::Result<std::string> body = quillon::runAPICall(*client, call);
  // A 500 reply still counts as success here: only the exchange itself has to work, and the body
  // comes back unchanged.
  ASSERT_TRUE(body.ok()) << body.error().text;
  EXPECT_EQ(body.value(), "refused");

  std::string req = peer.request();
  // Searching backwards from position 0 can match only at the start, so this is a prefix check on
  // the request line.
  EXPECT_EQ(req.rfind("POST /ovirt-engine/api/vms/v/start HTTP/1.1\r\n", 0), 0u) << req;
  size_t first = req.find("X-Trace: first\r\n");
  size_t second = req.find("X-Trace: second\r\n");
  ASSERT_NE(first, std::string::npos) << req;
  ASSERT_NE(second, std::string::npos) << req;
  EXPECT_LT(first, second);
  EXPECT_NE(req.find("Version: 4\r\n"), std::string::npos);
  EXPECT_EQ(req.substr(req.size() - 16), "{\"async\":\"true\"}");
}

TEST(RunAPICall, AnUnreachablePeerIsAnError) {
  int port;
  {
    // Leaving this scope closes the listener, which leaves a port number that was just valid but
    // no longer has anyone accepting on it.
    OneShotServer gone("");
    port = gone.port();
  }
  auto client = quillon::makeHttpClient({"", 5, true});
  AddVMTask call{"http://127.0.0.1:" + std::to_string(port) + "/x", "", "POST", {}};
  quillon::Result<std::string> body = quillon::runAPICall(*client, call);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().kind, quillon::ErrorKind::kUnreachable);
}

}  // namespace
