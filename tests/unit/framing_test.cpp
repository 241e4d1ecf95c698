// Where a request ends: the framer over whole requests, over the same bytes
// arriving one at a time, and over pipelined requests.
#include "http/framing.h"

#include <gtest/gtest.h>

#include "http/request.h"

using namespace quillon;

namespace {

// A request that is not refused keeps status 0, and body and rest are filled only for a complete
// one. A row that expects kNeedMore therefore also expects 0 and an empty body.
struct Outcome {
  RequestFramer::State state;
  int status = 0;
  std::string body;
  std::string rest;  // bytes left for the next request
};

// Runs one framer over the bytes and reports where it stopped. With byteByByte the same buffer
// grows by one character before each advance, so the framer has to reach its verdict from any
// split of the input.
Outcome frame(std::string bytes, bool byteByByte, FrameLimits limits = {}) {
  RequestFramer f(limits);
  std::string buffer;
  RequestFramer::State s = RequestFramer::State::kNeedMore;
  if (byteByByte) {
    for (char c : bytes) {
      buffer.push_back(c);
      s = f.advance(buffer);
      // The first verdict ends the feeding, so bytes after it never enter the buffer and rest
      // cannot show them in this mode.
      if (s != RequestFramer::State::kNeedMore) break;
    }
  } else {
    buffer = bytes;
    s = f.advance(buffer);
  }
  Outcome o{s, 0, {}, {}};
  if (s == RequestFramer::State::kRefused) o.status = f.refusalStatus();
  if (s == RequestFramer::State::kComplete) {
    // The body is taken before the buffer is copied, so that rest is what remains once takeBody is
    // done with it.
    o.body = f.takeBody(buffer);
    o.rest = buffer;
  }
  return o;
}

// Stops after the Host field without the blank line, so each user appends its own fields and ends
// the head itself. Host has to be there, since an HTTP/1.1 request without one is refused with 400
// and would hide the rule a row is about.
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
  // Rows that look alike differ in status: a coding before chunked gives 501, while chunked
  // followed by another coding gives 400. The huge length does not fit in 64 bits and must come
  // out as 413, not wrap round to a small number. The VT string is split in two because a hex
  // escape takes every hex digit after it, and the c of chunked is one.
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
      // Line ends are CRLF only, and bytes some parsers trim are refused.
      {"bare LF ends the request line", "GET / HTTP/1.1\nHost: h\r\n\r\n", S::kRefused, 400, ""},
      {"bare LF ends a field", kPost + "X-A: 1\nContent-Length: 3\r\n\r\nabc", S::kRefused, 400,
       ""},
      {"bare LF head", "GET / HTTP/1.1\nHost: h\n\n", S::kRefused, 400, ""},
      {"bare CR", kPost + "X-A: 1\rX-B: 2\r\n\r\n", S::kRefused, 400, ""},
      {"NUL in a value", kPost + std::string("X-A: a\0b\r\n\r\n", 14), S::kRefused, 400, ""},
      {"VT before chunked", kPost + "Transfer-Encoding: \x0b" + "chunked\r\n\r\n0\r\n\r\n",
       S::kRefused, 400, ""},
      {"FF after a length", kPost + "Content-Length: 3\x0c\r\n\r\nabc", S::kRefused, 400, ""},
      {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\nX-A: 1\r\n\r\n", S::kRefused, 400, ""},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", S::kRefused, 400, ""},
      {"no Host in HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", S::kComplete, 0, ""},
      {"absolute form", "GET http://h/x?y HTTP/1.1\r\nHost: h\r\n\r\n", S::kComplete, 0, ""},
  };
  // 256 bounds the head and 16 the body, and the rows are sized to them. The 300 letters overrun
  // the head (431), Content-Length 17 is one over the body limit (413), and so is the chunk size
  // 11, which is hexadecimal for 17. Both 413 rows are refused before any body byte is sent.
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
  // Two posts, a GET and the start of a fourth request. The extra CRLF after abc stands before the
  // second request line and must be skipped, not taken for a bad request.
  std::string bytes = kPost + "Content-Length: 3\r\n\r\nabc" + "\r\n" + kPost +
                      "Transfer-Encoding: chunked\r\n\r\n2\r\nde\r\n0\r\n\r\n" +
                      "GET /third HTTP/1.1\r\nHost: h\r\n\r\nGET /fou";
  RequestFramer f;
  std::vector<std::string> seen;
  // A refusal would end this loop as well as kNeedMore does, so the checks below compare both the
  // requests seen and the bytes left.
  while (f.advance(bytes) == RequestFramer::State::kComplete) {
    seen.push_back(f.head().getURI() + " " + f.takeBody(bytes));
    // Readies the framer for the next request in the same buffer, so the head and body must have
    // been read by now.
    f.reset();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"/x abc", "/x de", "/third "}));
  EXPECT_EQ(bytes, "GET /fou");
}

// Bodies are charged to the budget as their bytes arrive, never by what a
// head declares, and given back when their charge ends.
TEST(Framing, BodiesAreHeldWithinTheBudget) {
  using S = RequestFramer::State;
  // 200 KiB is chosen so that 64 + 100 fits and a further 64 does not.
  BodyBudget budget(200u << 10);
  FrameLimits limits{64u << 10, 16u << 20, &budget};

  // Declared 16 MiB, nothing sent: the buffer holds the head only.
  RequestFramer declared(limits);
  std::string waiting = kPost + "Content-Length: 16000000\r\n\r\n";
  // Drops spare capacity first, so that the check after advance would notice a buffer reserved for
  // the declared 16,000,000 bytes.
  waiting.shrink_to_fit();
  EXPECT_EQ(declared.advance(waiting), S::kNeedMore);
  EXPECT_LT(waiting.capacity(), 4096u);
  // The waiting request costs 64 KiB, not the length it declared.
  EXPECT_EQ(budget.used(), 64u << 10);

  // A second body that arrives whole fits next to it; a third does not.
  RequestFramer second(limits);
  std::string body(100u << 10, 'x');
  std::string bytes = kPost + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(second.advance(bytes), S::kComplete);
  EXPECT_EQ(second.takeBody(bytes), body);
  // The charge has to be taken out before reset. Held here, it outlives the framer's request, and
  // the 100 KiB stay counted.
  BodyCharge held = second.takeCharge();
  second.reset();
  EXPECT_EQ(budget.used(), (64u << 10) + body.size());

  RequestFramer third(limits);
  // The chunk size 10000 is hexadecimal for 65536 bytes. No closing zero chunk follows, so even
  // when accepted the request stays at kNeedMore.
  std::string chunked =
      kPost + "Transfer-Encoding: chunked\r\n\r\n10000\r\n" + std::string(0x10000, 'y') + "\r\n";
  // 64 + 100 KiB are in use and 64 more would make 228, over the 200 allowed.
  EXPECT_EQ(third.advance(chunked), S::kRefused);
  EXPECT_EQ(third.refusalStatus(), 503);
  EXPECT_TRUE(third.headDone());

  // Once the held body is done with, the same body fits.
  held.release();
  RequestFramer again(limits);
  EXPECT_EQ(again.advance(chunked), S::kNeedMore);
  declared.reset();
  again.reset();
  // The third framer is still alive and was never reset, so this also shows that a refused request
  // keeps no charge.
  EXPECT_EQ(budget.used(), 0u);
}
