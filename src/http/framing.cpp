// POCO reads the request line and the header fields; the body's framing is
// decided here, because a loop must know without blocking whether a request
// is complete, and because every way two parsers could disagree about where a
// request ends (two lengths, a length beside chunking, an unreadable chunk
// size) is refused outright instead of guessed: a proxy in front may have
// guessed differently.
#include "http/framing.h"

#include <Poco/Net/NetException.h>
#include <Poco/String.h>

#include <algorithm>
#include <sstream>
#include <vector>

namespace quillon {
namespace {

constexpr size_t kMaxChunkLine = 4096;
// A body is charged at least this much once its head is read, so that a new
// body meets a spent budget at once rather than after its first bytes.
constexpr size_t kFirstCharge = 64u << 10;

bool isTchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::vector<std::string> listItems(const std::string& value) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t comma = value.find(',', pos);
    out.push_back(trimmed(value.substr(pos, comma == std::string::npos ? comma : comma - pos)));
    if (comma == std::string::npos) return out;
    pos = comma + 1;
  }
}

// Field lines as sent: POCO folds continuation lines and tolerates blanks
// before the colon, both of which RFC 9112 asks a server to refuse, since
// another parser may read such a field differently.
bool fieldLinesWellFormed(const std::string& head) {
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    pos += 2;
    size_t eol = head.find("\r\n", pos);
    if (eol == std::string::npos || eol == pos) return true;
    size_t colon = head.find(':', pos);
    if (colon == std::string::npos || colon > eol || colon == pos) return false;
    for (size_t i = pos; i < colon; ++i)
      if (!isTchar(static_cast<unsigned char>(head[i]))) return false;
    pos = eol;
  }
  return true;
}

}  // namespace

bool RequestFramer::expectContinue() const {
  return headDone_ && Poco::icompare(head_.get("Expect", ""), "100-continue") == 0;
}

void RequestFramer::reset() {
  headDone_ = false;
  headBytes_ = 0;
  scanned_ = 0;
  checked_ = 0;
  head_ = Poco::Net::HTTPRequest();
  body_ = Body::kNone;
  length_ = 0;
  chunk_ = Chunk::kSize;
  pos_ = 0;
  chunkLeft_ = 0;
  decoded_.clear();
  decoded_.shrink_to_fit();
  consumed_ = 0;
  refusalStatus_ = 0;
  refusalMessage_.clear();
  charge_ = BodyCharge(limits_.budget);
}

RequestFramer::State RequestFramer::refuse(int status, const std::string& message) {
  charge_.release();  // what was received is dropped with the connection
  refusalStatus_ = status;
  refusalMessage_ = message;
  return State::kRefused;
}

bool RequestFramer::charge(size_t heldBytes) {
  if (charge_.growTo(heldBytes)) return true;
  refuse(503, "Service Unavailable");
  return false;
}

RequestFramer::State RequestFramer::advance(std::string& buffer) {
  if (refusalStatus_) return State::kRefused;
  if (!headDone_) {
    State s = readHead(buffer);
    if (!headDone_) return s;
    if (s == State::kRefused) return s;
  }
  switch (body_) {
    case Body::kNone:
      consumed_ = headBytes_;
      return State::kComplete;
    case Body::kLength: {
      const size_t held = std::min<size_t>(buffer.size() - headBytes_, length_);
      if (!charge(std::max(held, std::min<size_t>(length_, kFirstCharge)))) return State::kRefused;
      if (held < length_) return State::kNeedMore;
      consumed_ = headBytes_ + static_cast<size_t>(length_);
      return State::kComplete;
    }
    case Body::kChunked: {
      State s = readChunks(buffer);
      if (s == State::kRefused) return s;
      // The chunks as received and as decoded are both held until the end.
      const size_t held = (pos_ - headBytes_) + decoded_.size();
      if (!charge(std::max(held, kFirstCharge))) return State::kRefused;
      return s;
    }
  }
  return State::kNeedMore;
}

// Line ends are CRLF only: a parser in front that honours a bare LF (or
// CR) would see other fields, or another request, than this one. NUL, VT
// and FF are refused too, since some parsers trim them around values.
bool RequestFramer::headBytesClean(const std::string& buffer, size_t end) {
  size_t i = checked_;
  for (; i < end; ++i) {
    const char c = buffer[i];
    if (c == '\r') {
      if (i + 1 >= buffer.size()) break;  // its LF may be on the way
      if (buffer[i + 1] != '\n') return false;
      ++i;
    } else if (c == '\n' || c == '\0' || c == '\v' || c == '\f') {
      return false;
    }
  }
  checked_ = i;
  return true;
}

RequestFramer::State RequestFramer::readHead(std::string& buffer) {
  // Blank lines ahead of a request line are ignored (RFC 9112, 2.2).
  size_t lead = 0;
  while (lead + 1 < buffer.size() && buffer[lead] == '\r' && buffer[lead + 1] == '\n') lead += 2;
  if (lead) {
    buffer.erase(0, lead);
    scanned_ = 0;
    checked_ = 0;
  }

  // A head arriving a byte at a time is searched once, not once per byte.
  size_t end = buffer.find("\r\n\r\n", scanned_);
  if (!headBytesClean(buffer, end == std::string::npos
                                  ? std::min(buffer.size(), limits_.maxHeadBytes + 1)
                                  : end + 4))
    return refuse(400, "Bad Request");
  if (end == std::string::npos) {
    scanned_ = buffer.size() < 3 ? 0 : buffer.size() - 3;
    if (buffer.size() > limits_.maxHeadBytes) return refuse(431, "Request Header Fields Too Large");
    return State::kNeedMore;
  }
  headBytes_ = end + 4;
  if (headBytes_ > limits_.maxHeadBytes) return refuse(431, "Request Header Fields Too Large");

  std::string text = buffer.substr(0, headBytes_);
  try {
    std::istringstream in(text);
    head_.read(in);
  } catch (const Poco::Net::MessageException& e) {
    const std::string& why = e.message();
    if (why.rfind("Field", 0) == 0 || why.find("Too many") != std::string::npos)
      return refuse(431, "Request Header Fields Too Large");
    return refuse(400, "Bad Request");
  } catch (const Poco::Exception&) {
    return refuse(400, "Bad Request");
  }
  const std::string& version = head_.getVersion();
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return refuse(400, "Bad Request");
  if (!fieldLinesWellFormed(text)) return refuse(400, "Bad Request");
  // One Host, and in HTTP/1.1 always one (RFC 9112, 3.2).
  size_t hosts = 0;
  for (const auto& field : head_)
    if (Poco::icompare(field.first, "Host") == 0) ++hosts;
  if (hosts > 1 || (hosts == 0 && version == "HTTP/1.1")) return refuse(400, "Bad Request");
  headDone_ = true;

  std::vector<std::string> lengths, codings;
  for (const auto& [name, value] : head_) {
    if (Poco::icompare(name, "Content-Length") == 0)
      for (auto& item : listItems(value)) lengths.push_back(std::move(item));
    else if (Poco::icompare(name, "Transfer-Encoding") == 0)
      for (auto& item : listItems(value)) codings.push_back(Poco::toLower(item));
  }

  if (!codings.empty()) {
    if (!lengths.empty() || version == "HTTP/1.0") return refuse(400, "Bad Request");
    for (size_t i = 0; i < codings.size(); ++i) {
      const std::string& c = codings[i];
      if (c.empty()) return refuse(400, "Bad Request");
      if (c == "chunked") {
        // Chunked must be the last coding, once.
        if (i + 1 != codings.size()) return refuse(400, "Bad Request");
      } else {
        return refuse(501, "Not Implemented");
      }
    }
    body_ = Body::kChunked;
    pos_ = headBytes_;
    return State::kNeedMore;
  }

  if (!lengths.empty()) {
    for (const std::string& l : lengths) {
      if (l.empty() || l.find_first_not_of("0123456789") != std::string::npos || l != lengths[0])
        return refuse(400, "Bad Request");
    }
    const std::string& digits = lengths[0];
    size_t firstDigit = digits.find_first_not_of('0');
    if (firstDigit != std::string::npos && digits.size() - firstDigit > 18)
      return refuse(413, "Request Entity Too Large");
    length_ = std::stoull(digits);
    if (length_ > limits_.maxBodyBytes) return refuse(413, "Request Entity Too Large");
    // The buffer grows as the bytes arrive, never by what a head declares:
    // a thousand heads that declare 16 MiB and send nothing cost nothing.
    body_ = length_ ? Body::kLength : Body::kNone;
  }
  return State::kNeedMore;
}

RequestFramer::State RequestFramer::readChunks(const std::string& buffer) {
  for (;;) {
    switch (chunk_) {
      case Chunk::kSize: {
        size_t eol = buffer.find("\r\n", pos_);
        if (eol == std::string::npos) {
          if (buffer.size() - pos_ > kMaxChunkLine) return refuse(400, "Bad Request");
          return State::kNeedMore;
        }
        if (eol - pos_ > kMaxChunkLine) return refuse(400, "Bad Request");
        uint64_t size = 0;
        size_t i = pos_;
        for (; i < eol; ++i) {
          char c = buffer[i];
          int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
          if (digit < 0) break;
          if (size > limits_.maxBodyBytes) return refuse(413, "Request Entity Too Large");
          size = size * 16 + static_cast<uint64_t>(digit);
        }
        if (i == pos_) return refuse(400, "Bad Request");
        // What may follow the size: blanks, then extensions after ";".
        size_t rest = i;
        while (rest < eol && (buffer[rest] == ' ' || buffer[rest] == '\t')) ++rest;
        if (rest < eol && buffer[rest] != ';') return refuse(400, "Bad Request");
        if (rest == eol && rest != i) return refuse(400, "Bad Request");
        for (size_t k = rest; k < eol; ++k)
          if (buffer[k] == '\r' || buffer[k] == '\n') return refuse(400, "Bad Request");
        pos_ = eol + 2;
        if (size == 0) {
          chunk_ = Chunk::kTrailer;
          break;
        }
        if (decoded_.size() + size > limits_.maxBodyBytes)
          return refuse(413, "Request Entity Too Large");
        chunkLeft_ = size;
        chunk_ = Chunk::kData;
        break;
      }
      case Chunk::kData: {
        size_t take = static_cast<size_t>(std::min<uint64_t>(buffer.size() - pos_, chunkLeft_));
        decoded_.append(buffer, pos_, take);
        pos_ += take;
        chunkLeft_ -= take;
        if (chunkLeft_ > 0) return State::kNeedMore;
        chunk_ = Chunk::kDataEnd;
        break;
      }
      case Chunk::kDataEnd:
        if (buffer.size() - pos_ < 2) return State::kNeedMore;
        if (buffer.compare(pos_, 2, "\r\n") != 0) return refuse(400, "Bad Request");
        pos_ += 2;
        chunk_ = Chunk::kSize;
        break;
      case Chunk::kTrailer: {
        // Trailer fields are read past and dropped.
        size_t eol = buffer.find("\r\n", pos_);
        if (eol == std::string::npos) {
          if (buffer.size() - pos_ > limits_.maxHeadBytes) return refuse(400, "Bad Request");
          return State::kNeedMore;
        }
        if (eol == pos_) {
          consumed_ = eol + 2;
          return State::kComplete;
        }
        if (buffer[pos_] == ' ' || buffer[pos_] == '\t') return refuse(400, "Bad Request");
        pos_ = eol + 2;
        break;
      }
    }
  }
}

std::string RequestFramer::takeBody(std::string& buffer) {
  std::string body;
  if (body_ == Body::kChunked) {
    body = std::move(decoded_);
    decoded_.clear();
    buffer.erase(0, consumed_);
  } else if (body_ == Body::kLength && buffer.size() == consumed_) {
    body = std::move(buffer);
    buffer.clear();
    body.erase(0, headBytes_);
  } else {
    body = buffer.substr(headBytes_, consumed_ - headBytes_);
    buffer.erase(0, consumed_);
  }
  return body;
}

}  // namespace quillon
