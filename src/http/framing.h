// Request framing for the connection loop: finds where one request ends in
// the bytes a connection has received, by the strict rules of HTTP/1.1.
#pragma once

#include <Poco/Net/HTTPRequest.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace quillon {

struct FrameLimits {
  size_t maxHeadBytes = 64u << 10;  // request line and header fields
  size_t maxBodyBytes = 16u << 20;  // the decoded body
};

// Follows one request through the received bytes. Call advance() each time
// more bytes have been appended to the same buffer; once it reports
// kComplete, takeBody() and then reset() for the next request.
class RequestFramer {
 public:
  enum class State { kNeedMore, kComplete, kRefused };

  explicit RequestFramer(FrameLimits limits = {}) : limits_(limits) {}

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

  // kRefused: the status and the text of the {"message": ...} reply; the
  // connection must close after it.
  int refusalStatus() const { return refusalStatus_; }
  const std::string& refusalMessage() const { return refusalMessage_; }

  void reset();

 private:
  enum class Body { kNone, kLength, kChunked };
  enum class Chunk { kSize, kData, kDataEnd, kTrailer };

  State refuse(int status, const std::string& message);
  State readHead(std::string& buffer);
  State readChunks(const std::string& buffer);

  FrameLimits limits_;
  bool headDone_ = false;
  size_t headBytes_ = 0;
  size_t scanned_ = 0;  // the head's end was not found before this offset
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
};

}  // namespace quillon
