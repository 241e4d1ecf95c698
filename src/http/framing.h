// Request framing for the connection loop: finds where one request ends in
// the bytes a connection has received, by the strict rules of HTTP/1.1.
#pragma once

#include <Poco/Net/HTTPRequest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/body_budget.h"

namespace quillon {

struct FrameLimits {
  size_t maxHeadBytes = 64u << 10;  // request line and header fields
  size_t maxBodyBytes = 16u << 20;  // the decoded body
  // Received body bytes are charged here as they arrive (none: unbounded).
  BodyBudget* budget = nullptr;
};

// Follows one request through the received bytes. Call advance() each time
// more bytes have been appended to the same buffer; once it reports
// kComplete, takeBody() and then reset() for the next request.
// A head is refused (400) for a bare CR or LF, a NUL, VT or FF anywhere in
// it, and an HTTP/1.1 head without Host or any head with two. A body whose
// bytes do not fit the budget is refused with 503.
class RequestFramer {
 public:
  enum class State { kNeedMore, kComplete, kRefused };

  explicit RequestFramer(FrameLimits limits = {}) : limits_(limits), charge_(limits.budget) {}

  State advance(std::string& buffer);

  // Once the head has been read (kNeedMore with headDone(), kComplete, or a
  // kRefused that has a head).
  bool headDone() const { return headDone_; }
  const Poco::Net::HTTPRequest& head() const { return head_; }
  bool expectContinue() const;

  // kComplete: removes the request's bytes from the front of `buffer` and
  // returns its decoded body (a Content-Length body that nothing follows is
  // moved out of the buffer itself, so it is never held twice).
  std::string takeBody(std::string& buffer);
  // kComplete, after takeBody(): what the body holds of the budget, to be
  // kept while the body is (given back when the charge ends).
  BodyCharge takeCharge() { return std::move(charge_); }

  // kRefused: the status and the text of the {"message": ...} reply; the
  // connection must close after it. 503 is a body the budget has no room
  // for (a head has been read).
  int refusalStatus() const { return refusalStatus_; }
  const std::string& refusalMessage() const { return refusalMessage_; }

  void reset();

 private:
  enum class Body { kNone, kLength, kChunked };
  enum class Chunk { kSize, kData, kDataEnd, kTrailer };

  State refuse(int status, const std::string& message);
  State readHead(std::string& buffer);
  State readChunks(const std::string& buffer);
  bool headBytesClean(const std::string& buffer, size_t end);
  bool charge(size_t heldBytes);

  FrameLimits limits_;
  bool headDone_ = false;
  size_t headBytes_ = 0;
  size_t scanned_ = 0;  // the head's end was not found before this offset
  size_t checked_ = 0;  // the head's bytes before this offset are clean
  Poco::Net::HTTPRequest head_;
  Body body_ = Body::kNone;
  uint64_t length_ = 0;
  // Chunked bodies: where decoding stands in the buffer.
  Chunk chunk_ = Chunk::kSize;
  size_t pos_ = 0;
  uint64_t chunkLeft_ = 0;
  std::string decoded_;
  size_t consumed_ = 0;
  int refusalStatus_ = 0;
  std::string refusalMessage_;
  BodyCharge charge_;
};

}  // namespace quillon
