// One MySQL connection over TCP with its prepared statements: the only
// place that talks to the client library.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"

struct st_mysql;
struct st_mysql_stmt;

namespace quillon::mysql {

struct ConnectOptions {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string database;
  int connectTimeoutSeconds = 5;
  int ioTimeoutSeconds = 30;  // per read or write on an open connection
};

// "host:port", "host" (port 3306) or "[v6]:port" into `options`; false when
// the port is not a number.
bool parseHostPort(const std::string& text, ConnectOptions& options);

// A bound statement parameter: text, a 64-bit integer, or NULL.
struct Param {
  enum class Kind { kText, kInt, kNull };
  Kind kind = Kind::kNull;
  std::string text;
  int64_t number = 0;

  Param(std::string t) : kind(Kind::kText), text(std::move(t)) {}  // NOLINT
  Param(const char* t) : kind(Kind::kText), text(t) {}             // NOLINT
  Param(int64_t n) : kind(Kind::kInt), number(n) {}                // NOLINT
  Param(int n) : kind(Kind::kInt), number(n) {}                    // NOLINT
  static Param null() { return Param(); }

 private:
  Param() = default;
};

// Every column read as text; NULL as nullopt.
using Row = std::vector<std::optional<std::string>>;

class Connection {
 public:
  // Connects with the connect timeout; errors are kDatabase and never
  // carry the password.
  static Result<std::unique_ptr<Connection>> open(const ConnectOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a statement that returns no rows; the number of rows it changed.
  Result<int64_t> execute(const std::string& sql, const std::vector<Param>& params);
  // Runs a query and reads every row.
  Result<std::vector<Row>> query(const std::string& sql, const std::vector<Param>& params);

  // True after a failure of the connection itself (as opposed to a refused
  // statement): it must not be used again.
  bool broken() const { return broken_; }
  // True when the last failure happened before the statement reached the
  // server (the command could not be written), so running it again on
  // another connection cannot run it twice.
  bool failedUnsent() const { return unsent_; }
  // An idle connection the server has closed (restart, KILL, idle
  // timeout) has its end of file waiting on the socket; this looks for it
  // without a round trip.
  bool looksAlive() const;

 private:
  explicit Connection(st_mysql* handle) : handle_(handle) {}
  Result<st_mysql_stmt*> prepared(const std::string& sql);
  Result<st_mysql_stmt*> run(const std::string& sql, const std::vector<Param>& params);
  Error fail(st_mysql_stmt* stmt);

  st_mysql* handle_;
  std::unordered_map<std::string, st_mysql_stmt*> statements_;
  bool broken_ = false;
  bool unsent_ = false;
};

}  // namespace quillon::mysql
