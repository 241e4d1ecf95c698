// Result<T>: the value of an outside call, or the error that stopped it.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace quillon {

// Broad kinds of failure, so callers can pick the reply a failure deserves.
enum class ErrorKind {
  kUnreachable,  // no exchange took place: connect, TLS, timeout, name lookup
  kBadRequest,   // the request could not be built (malformed base URL, ...)
  kBadReply,     // the peer answered, but not in a readable shape
  kRefused,      // the peer answered with a refusal
  kDatabase,     // the database could not be reached or refused the statement
  kInternal,
};

struct Error {
  ErrorKind kind = ErrorKind::kInternal;
  std::string text;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}      // NOLINT: implicit on purpose
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T* operator->() const { return &*value_; }
  T* operator->() { return &*value_; }
  const Error& error() const { return error_; }

 private:
  std::optional<T> value_;
  Error error_;
};

struct Unit {};

inline Error makeError(ErrorKind kind, std::string text) { return Error{kind, std::move(text)}; }

}  // namespace quillon
