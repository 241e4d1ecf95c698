// Where a request ends: the framer over whole requests, over the same bytes
// arriving one at a time, and over pipelined requests.
#include "http/framing.h"

#include <gtest/gtest.h>

#include "http/request.h"

using namespace quillon;

namespace {

struct Outcome {
  RequestFramer::State state;
  int status = 0;
  std::string body;
  std::string rest;  // bytes left for the next request
};

Outcome frame(std::string bytes, bool byteByByte, FrameLimits limits = {}) {
  RequestFramer f(limits);
  std::string buffer;
  RequestFramer::State s = RequestFramer::State::kNeedMore;
  if (byteByByte) {
    for (char c : bytes) {
      buffer.push_back(c);
      s = f.advance(buffer);
      if (s != RequestFramer::State::kNeedMore) break;
    }
  } else {
    buffer = bytes;
    s = f.advance(buffer);
  }
  Outcome o{s};
  if (s == RequestFramer::State::kRefused) o.status = f.refusalStatus();
  if (s == RequestFramer::State::kComplete) {
    o.body = f.takeBody(buffer);
    o.rest = buffer;
  }
  return o;
}

const std::string kPost = "POST /x HTTP/1.1\r\nHost: h\r\n";

}  // namespace

TEST(Framing, StrictRules) {
  using S = RequestFramer::State;
  struct Case {
    const char* what;
    std::string bytes;
    S state;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no body", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", S::kComplete, 0, ""},
      {"length", kPost + "Content-Length: 3\r\n\r\nabc", S::kComplete, 0, "abc"},
      {"equal lengths", kPost + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", S::kComplete,
       0, "abc"},
      {"equal length list", kPost + "Content-Length: 3, 3\r\n\r\nabc", S::kComplete, 0, "abc"},
      {"short body", kPost + "Content-Length: 5\r\n\r\nabc", S::kNeedMore, 0, ""},
      {"length not a number", kPost + "Content-Length: abc\r\n\r\n", S::kRefused, 400, ""},
      {"negative length", kPost + "Content-Length: -1\r\n\r\n", S::kRefused, 400, ""},
      {"signed length", kPost + "Content-Length: +3\r\n\r\nabc", S::kRefused, 400, ""},
      {"empty length", kPost + "Content-Length:\r\n\r\n", S::kRefused, 400, ""},
      {"lengths differ", kPost + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", S::kRefused,
       400, ""},
      {"length list differs", kPost + "Content-Length: 3, 4\r\n\r\nabcd", S::kRefused, 400, ""},
      {"length and chunked",
       kPost + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", S::kRefused, 400,
       ""},
      {"chunked", kPost + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n",
       S::kComplete, 0, "abcde"},
      {"chunked with trailer",
       kPost + "Transfer-Encoding: Chunked\r\n\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n",
       S::kComplete, 0, "0123456789"},
      {"bad chunk size", kPost + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       S::kRefused, 400, ""},
      {"chunk size with junk", kPost + "Transfer-Encoding: chunked\r\n\r\n3x\r\nabc\r\n0\r\n\r\n",
       S::kRefused, 400, ""},
      {"chunk longer than its size",
       kPost + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcdef\r\n0\r\n\r\n", S::kRefused, 400, ""},
      {"unknown coding", kPost + "Transfer-Encoding: gzip\r\n\r\n", S::kRefused, 501, ""},
      {"coding before chunked", kPost + "Transfer-Encoding: gzip, chunked\r\n\r\n", S::kRefused,
       501, ""},
      {"chunked not last", kPost + "Transfer-Encoding: chunked, gzip\r\n\r\n", S::kRefused, 400,
       ""},
      {"chunked in HTTP/1.0", "POST /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       S::kRefused, 400, ""},
      {"blank before colon", kPost + "Content-Length : 3\r\n\r\nabc", S::kRefused, 400, ""},
      {"folded field", kPost + "X-A: 1\r\n  2\r\n\r\n", S::kRefused, 400, ""},
      {"bad request line", "GARBAGE\r\n\r\n", S::kRefused, 400, ""},
      {"bad version", "GET / HTTP/9.9\r\n\r\n", S::kRefused, 400, ""},
      {"body too large", kPost + "Content-Length: 17\r\n\r\n", S::kRefused, 413, ""},
      {"huge length", kPost + "Content-Length: 99999999999999999999999\r\n\r\n", S::kRefused, 413,
       ""},
      {"chunked too large", kPost + "Transfer-Encoding: chunked\r\n\r\n11\r\n", S::kRefused, 413,
       ""},
      {"head too large", "GET / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n", S::kRefused,
       431, ""},
  };
  FrameLimits limits{256, 16};
  for (const Case& c : cases) {
    for (bool byteByByte : {false, true}) {
      Outcome o = frame(c.bytes, byteByByte, limits);
      EXPECT_EQ(o.state, c.state) << c.what << (byteByByte ? " (byte by byte)" : "");
      EXPECT_EQ(o.status, c.status) << c.what;
      EXPECT_EQ(o.body, c.body) << c.what;
    }
  }
}

TEST(Framing, PipelinedRequestsComeApartInOrder) {
  std::string bytes = kPost + "Content-Length: 3\r\n\r\nabc" + "\r\n" + kPost +
                      "Transfer-Encoding: chunked\r\n\r\n2\r\nde\r\n0\r\n\r\n" +
                      "GET /third HTTP/1.1\r\n\r\nGET /fou";
  RequestFramer f;
  std::vector<std::string> seen;
  while (f.advance(bytes) == RequestFramer::State::kComplete) {
    seen.push_back(f.head().getURI() + " " + f.takeBody(bytes));
    f.reset();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"/x abc", "/x de", "/third "}));
  EXPECT_EQ(bytes, "GET /fou");
}
