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

// One database server of a list, as host and port.
struct Node {
  std::string host;
  unsigned port = 3306;
  std::string text() const;  // "host:port" ("[v6]:port" for an IPv6 address)
};

// A comma-separated list of nodes, each as parseHostPort takes it, blanks
// around the commas ignored: "db1:3306,db2:3306". False when a node does not
// parse or the list has an empty entry; a single node is a list of one.
bool parseNodeList(const std::string& text, std::vector<Node>& nodes);

// The server error a certification failure or a deadlock gives: the
// statement was rolled back as a whole and may simply run again.
constexpr unsigned kDeadlock = 1213;
// The server error of a row whose key is taken.
constexpr unsigned kDuplicateEntry = 1062;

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
  // carry the password. On a Galera node (wsrep_on) the node must report
  // itself Synced (wsrep_local_state_comment), else the connection is
  // refused with an error naming its state; the session then reads
  // causally (wsrep_sync_wait), so a statement sees every change the
  // cluster committed before it began, wherever it was written.
  static Result<std::unique_ptr<Connection>> open(const ConnectOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a statement that returns no rows; the number of rows it changed.
  Result<int64_t> execute(const std::string& sql, const std::vector<Param>& params);
  // Runs a query and reads every row.
  Result<std::vector<Row>> query(const std::string& sql, const std::vector<Param>& params);

  // A transaction on this connection: begin() turns autocommit off,
  // commit() and rollback() end it and turn autocommit back on. A
  // connection given back to the pool in a transaction is rolled back
  // first, so no half transaction outlives its operation.
  Result<Unit> begin();
  Result<Unit> commit();
  void rollback();
  bool inTransaction() const { return inTransaction_; }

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
  // The server's error number of the last failure (0 after a success or
  // for a failure of the client's own).
  unsigned lastErrorCode() const { return lastCode_; }
  // Whether the server is a Galera node, and which node this is.
  bool galera() const { return galera_; }
  const std::string& node() const { return node_; }

 private:
  explicit Connection(st_mysql* handle) : handle_(handle) {}
  Result<Unit> prepareSession();
  Result<st_mysql_stmt*> prepared(const std::string& sql);
  Result<st_mysql_stmt*> run(const std::string& sql, const std::vector<Param>& params);
  Error fail(st_mysql_stmt* stmt);

  st_mysql* handle_;
  std::unordered_map<std::string, st_mysql_stmt*> statements_;
  bool broken_ = false;
  bool unsent_ = false;
  bool inTransaction_ = false;
  unsigned lastCode_ = 0;
  bool galera_ = false;
  std::string node_;
};

}  // namespace quillon::mysql
