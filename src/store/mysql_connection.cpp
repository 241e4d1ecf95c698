// Statements are prepared once per connection and kept, so an operation
// costs one round trip. Results are read as text whatever the column type,
// which is what the callers want and keeps one fetch path.
#include "store/mysql_connection.h"

#include <mysql/errmsg.h>
#include <mysql/mysql.h>
#include <poll.h>

#include <mutex>

namespace quillon::mysql {
namespace {

// A Galera node outside the primary component refuses every statement
// ("WSREP has not yet prepared node for application use"); nothing ran.
constexpr unsigned kNodeNotReady = 1047;

// Bytes each result column gets at first; query() fetches a longer value a second time into a
// buffer of its size.
constexpr unsigned long kInitialColumnBuffer = 256;

// mysql_library_init is not thread-safe, so threads opening their first connections at the same
// moment must go through one call_once.
void initLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Errors that mean the connection itself is gone or unusable, not that the
// server refused one statement.
bool connectionLost(unsigned code) {
  // The CR_ range holds the client library's own errors. A server error outside this list, such as
  // a duplicate key (1062), leaves the connection usable.
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || code == 1053 /* shutdown */ ||
         code == 1927 /* connection killed */ || code == 4031 /* idle disconnect */ ||
         code == kNodeNotReady;
}

// Reads wait for the cluster to catch up with what was committed before
// they began, and so do updates and deletes (a payment's UPDATE ... WHERE
// EXISTS must find an order placed on another node): 1 + 2. Plain inserts
// read nothing and do not wait; the claims' insert-or-update needs no wait
// either, as certification settles a claim taken on two nodes at once.
constexpr int kSyncWait = 3;

}  // namespace

// "db1:3307" gives db1 and 3307, "db1" and "db1:" give port 3306, ":3307" gives 127.0.0.1. The
// host is stored before the port is checked, so after a false `options` may already be changed.
bool parseHostPort(const std::string& text, ConnectOptions& options) {
  std::string host = text;
  std::string port;
  // Brackets keep an IPv6 address's own colons apart from the port's: "[::1]:3307" gives host ::1
  // and port 3307.
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      port = text.substr(close + 2);
    }
  } else {
    size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
    }
  }
  if (host.empty()) host = "127.0.0.1";
  options.host = host;
  options.port = 3306;
  if (port.empty()) return true;
  unsigned long n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned long>(c - '0');
    // Tested after each digit, so a long run of digits is refused as soon as it passes 65535 and n
    // cannot overflow.
    if (n > 65535) return false;
  }
  options.port = static_cast<unsigned>(n);
  return true;
}

// Puts the brackets back around a host with colons, so parseHostPort can read the text again.
std::string Node::text() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

// All or nothing: `nodes` is replaced only when every item parses. "a, b:3307" gives a:3306 and
// b:3307 in that order; an empty text or an empty item, as in "a,,b", is refused.
bool parseNodeList(const std::string& text, std::vector<Node>& nodes) {
  std::vector<Node> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string item =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t b = item.find_first_not_of(" \t");
    size_t e = item.find_last_not_of(" \t");
    if (b == std::string::npos) return false;
    ConnectOptions o;
    if (!parseHostPort(item.substr(b, e - b + 1), o)) return false;
    out.push_back({o.host, o.port});
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  nodes = std::move(out);
  return true;
}

// Until the Connection object exists the raw handle has to be closed here by hand. From then on
// its destructor does it, so a failed prepareSession only needs to return.
Result<std::unique_ptr<Connection>> Connection::open(const ConnectOptions& o) {
  initLibraryOnce();
  MYSQL* h = mysql_init(nullptr);
  if (!h) return makeError(ErrorKind::kDatabase, "mysql: out of memory");
  unsigned connectTimeout = static_cast<unsigned>(o.connectTimeoutSeconds);
  unsigned ioTimeout = static_cast<unsigned>(o.ioTimeoutSeconds);
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(h, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_options(h, MYSQL_OPT_READ_TIMEOUT, &ioTimeout);
  mysql_options(h, MYSQL_OPT_WRITE_TIMEOUT, &ioTimeout);
  // Without this the client library takes the host "localhost" to mean the Unix socket and ignores
  // the port.
  mysql_options(h, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(h, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(h, o.host.c_str(), o.user.c_str(), o.password.c_str(), o.database.c_str(),
                          o.port, nullptr, 0)) {
    // The message is copied before mysql_close frees the handle that holds it.
    Error e = makeError(ErrorKind::kDatabase, std::string("mysql: ") + mysql_error(h));
    mysql_close(h);
    return e;
  }
  std::unique_ptr<Connection> c(new Connection(h));
  // Set before prepareSession, whose error names the node.
  c->node_ = Node{o.host, o.port}.text();
  Result<Unit> session = c->prepareSession();
  if (!session) return session.error();
  return c;
}

Result<Unit> Connection::prepareSession() {
  // A server without Galera has no such variable (MySQL) or has it off.
  Result<std::vector<Row>> on = query("SELECT @@wsrep_on", {});
  // A refusal here just means a server without Galera, which is a usable connection, so the code
  // is cleared and the session accepted. Only a lost connection is an error.
  if (!on) {
    if (broken_) return on.error();
    lastCode_ = 0;
    return Unit{};
  }
  if (on->empty() || !on->front()[0] || *on->front()[0] == "0") return Unit{};
  galera_ = true;
  Result<std::vector<Row>> state = query(
      "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
      "WHERE VARIABLE_NAME = 'WSREP_LOCAL_STATE_COMMENT'",
      {});
  if (!state) return state.error();
  std::string comment = !state->empty() && state->front()[0] ? *state->front()[0] : "";
  // Any other state is turned down, including a node that is still joining or is a donor, and the
  // caller gets an error in place of a connection.
  if (comment != "Synced")
    return makeError(ErrorKind::kDatabase, "mysql: node " + node_ + " is " +
                                               (comment.empty() ? "in no state" : comment) +
                                               ", not Synced");
  Result<int64_t> wait = execute("SET SESSION wsrep_sync_wait = " + std::to_string(kSyncWait), {});
  if (!wait) return wait.error();
  return Unit{};
}

Connection::~Connection() {
  // Statements are closed while the connection is still open, so that the server can be told to
  // drop them.
  for (auto& [sql, stmt] : statements_) mysql_stmt_close(stmt);
  mysql_close(handle_);
}

// Costs no round trip: poll with a zero timeout returns 0 when nothing is pending. A peer that
// vanished without closing the connection still looks alive.
bool Connection::looksAlive() const {
  if (broken_) return false;
  pollfd p{};
  p.fd = static_cast<int>(mysql_get_socket(handle_));
  p.events = POLLIN;
  if (p.fd < 0) return false;
  // Nothing may be waiting on an idle connection: readable means closed.
  return ::poll(&p, 1, 0) == 0;
}

// Turning autocommit off opens the transaction. It stays off for every following statement until
// commit() or rollback() turns it on again.
Result<Unit> Connection::begin() {
  if (broken_) return makeError(ErrorKind::kDatabase, "mysql: connection lost");
  if (mysql_autocommit(handle_, 0) != 0) return fail(nullptr);
  inTransaction_ = true;
  return Unit{};
}

Result<Unit> Connection::commit() {
  if (mysql_commit(handle_) != 0) {
    // The error is taken before rollback(), whose own calls would overwrite it on the handle.
    // inTransaction_ is still true here, so rollback() does act.
    Error e = fail(nullptr);
    rollback();
    return e;
  }
  inTransaction_ = false;
  if (mysql_autocommit(handle_, 1) != 0) {
    broken_ = true;
    return fail(nullptr);
  }
  return Unit{};
}

void Connection::rollback() {
  // Makes a call without an open transaction, such as one after a successful commit(), do nothing.
  if (!inTransaction_) return;
  inTransaction_ = false;
  // A connection that cannot say it rolled back is not used again.
  if (mysql_rollback(handle_) != 0 || mysql_autocommit(handle_, 1) != 0) broken_ = true;
}

// Must run before the handle or statement is used again or closed, since code and text are read
// from it. It also updates the connection's state, so library failures after opening go through
// here.
Error Connection::fail(MYSQL_STMT* stmt) {
  unsigned code = stmt ? mysql_stmt_errno(stmt) : mysql_errno(handle_);
  const char* text = stmt ? mysql_stmt_error(stmt) : mysql_error(handle_);
  if (connectionLost(code)) broken_ = true;
  // These two mean the statement did not run. A connection lost while waiting for the answer
  // (2013) marks the connection broken but not this, as the server may have run the statement.
  unsent_ = code == CR_SERVER_GONE_ERROR || code == kNodeNotReady;
  lastCode_ = code;
  return makeError(ErrorKind::kDatabase,
                   "mysql: " + std::to_string(code) + " " + (text ? text : "unknown error"));
}

// The exact SQL text is the key, and entries stay until the connection closes. Values therefore
// belong in parameters: written into the text, each new value would add another kept statement.
// The returned pointer stays owned by the map.
Result<MYSQL_STMT*> Connection::prepared(const std::string& sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  MYSQL_STMT* stmt = mysql_stmt_init(handle_);
  if (!stmt) return fail(nullptr);
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
    // Read before the close, which frees the error text. The statement is not kept, so the next
    // call prepares it afresh.
    Error e = fail(stmt);
    mysql_stmt_close(stmt);
    return e;
  }
  statements_.emplace(sql, stmt);
  return stmt;
}

Result<MYSQL_STMT*> Connection::run(const std::string& sql, const std::vector<Param>& params) {
  if (broken_) return makeError(ErrorKind::kDatabase, "mysql: connection lost");
  Result<MYSQL_STMT*> stmt = prepared(sql);
  if (!stmt) return stmt;
  MYSQL_STMT* s = stmt.value();
  // mysql_stmt_bind_param reads as many binds as the statement has markers, so a shorter list
  // would be read past its end.
  if (mysql_stmt_param_count(s) != params.size())
    return makeError(ErrorKind::kInternal, "mysql: parameter count mismatch");
  std::vector<MYSQL_BIND> binds(params.size());
  // Sized once and never grown, because the binds hold pointers into it. They also point straight
  // into `params`, which only has to live until the execute below returns.
  std::vector<unsigned long> lengths(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    b = MYSQL_BIND{};
    const Param& p = params[i];
    switch (p.kind) {
      case Param::Kind::kText:
        // The length is passed explicitly, so text with zero bytes inside goes through whole.
        lengths[i] = p.text.size();
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(p.text.data());
        b.buffer_length = lengths[i];
        b.length = &lengths[i];
        break;
      case Param::Kind::kInt:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<int64_t*>(&p.number);
        break;
      case Param::Kind::kNull:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(s, binds.data()) != 0) return fail(s);
  if (mysql_stmt_execute(s) != 0) return fail(s);
  lastCode_ = 0;
  return s;
}

// For an UPDATE the server counts rows changed, not rows matched, because the connection is opened
// without CLIENT_FOUND_ROWS: setting a value a row already has gives 0.
Result<int64_t> Connection::execute(const std::string& sql, const std::vector<Param>& params) {
  Result<MYSQL_STMT*> s = run(sql, params);
  if (!s) return s.error();
  return static_cast<int64_t>(mysql_stmt_affected_rows(s.value()));
}

// Rows are read from the server one at a time, not stored first, so the result must be freed on
// each way out before the connection can run another statement.
Result<std::vector<Row>> Connection::query(const std::string& sql,
                                           const std::vector<Param>& params) {
  Result<MYSQL_STMT*> executed = run(sql, params);
  if (!executed) return executed.error();
  MYSQL_STMT* s = executed.value();
  unsigned columns = mysql_stmt_field_count(s);
  std::vector<MYSQL_BIND> binds(columns);
  // The binds point into these buffers, so they are not resized during the loop; a long value gets
  // a buffer of its own.
  std::vector<std::string> buffers(columns, std::string(kInitialColumnBuffer, '\0'));
  std::vector<unsigned long> lengths(columns);
  std::vector<my_bool> nulls(columns);
  auto bindColumn = [&](unsigned i) {
    binds[i] = MYSQL_BIND{};
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = buffers[i].data();
    binds[i].buffer_length = buffers[i].size();
    binds[i].length = &lengths[i];
    binds[i].is_null = &nulls[i];
  };
  for (unsigned i = 0; i < columns; ++i) bindColumn(i);
  if (columns > 0 && mysql_stmt_bind_result(s, binds.data()) != 0) {
    Error e = fail(s);
    mysql_stmt_free_result(s);
    return e;
  }

  std::vector<Row> rows;
  for (;;) {
    int rc = mysql_stmt_fetch(s);
    if (rc == MYSQL_NO_DATA) break;
    // Only 1 is an error. MYSQL_DATA_TRUNCATED passes on to the loop below, where the length check
    // finds the columns that were cut.
    if (rc == 1) {
      Error e = fail(s);
      mysql_stmt_free_result(s);
      return e;
    }
    Row row(columns);
    for (unsigned i = 0; i < columns; ++i) {
      // The column stays unset, which keeps NULL apart from an empty string.
      if (nulls[i]) continue;
      // lengths[i] is the value's full length even when it was cut: 256 bytes are copied from
      // here, while 300 bytes are fetched again.
      if (lengths[i] <= buffers[i].size()) {
        row[i] = std::string(buffers[i].data(), lengths[i]);
        continue;
      }
      // Longer than the buffer: fetch this column again into one that fits.
      std::string big(lengths[i], '\0');
      MYSQL_BIND b{};
      unsigned long len = 0;
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = big.data();
      b.buffer_length = big.size();
      b.length = &len;
      // Reads column i of the current row from offset 0, so it has to come before the next
      // mysql_stmt_fetch.
      if (mysql_stmt_fetch_column(s, &b, i, 0) != 0) {
        Error e = fail(s);
        mysql_stmt_free_result(s);
        return e;
      }
      big.resize(len < big.size() ? len : big.size());
      row[i] = std::move(big);
    }
    rows.push_back(std::move(row));
  }
  mysql_stmt_free_result(s);
  return rows;
}

}  // namespace quillon::mysql
