// Databases for tests: a throw-away database with the schema on the shared
// test server that scripts/test starts, and a private server that a test
// may stop and start again.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/settings.h"
#include "store/mysql_connection.h"

namespace qtest {

using DbRow = std::vector<std::optional<std::string>>;

// Where to reach a MySQL server and with which accounts.
struct DbServer {
  std::string host;  // host:port
  std::string user, pass;
  std::string adminUser, adminPass;
};

// The server of scripts/lib/mariadb.sh (QUILLON_TEST_MYSQL_* variables).
// Fails the calling test when they are not set.
DbServer sharedDbServer();

// What a new test database starts with.
enum class Schema { kCurrent, kEmpty };

// A database of its own, db/schema.sql applied (or nothing, kEmpty), the
// application account granted on it; dropped when destroyed.
class TestDatabase {
 public:
  explicit TestDatabase(const std::string& tag, Schema schema = Schema::kCurrent);
  TestDatabase(const DbServer& server, const std::string& tag, Schema schema = Schema::kCurrent);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  // Settings with MySQLHOST, MySQLUSER, MySQLPASS and MySQLDB of this database.
  quillon::Settings settings() const;
  // The same four as environment for a server process.
  std::map<std::string, std::string> env() const;

  // Fixture statements as the administrator, values bound; throws on failure.
  void exec(const std::string& sql, const std::vector<quillon::mysql::Param>& params = {});
  std::vector<DbRow> query(const std::string& sql,
                           const std::vector<quillon::mysql::Param>& params = {});
  // The first column of the first row ("" when there is none or it is NULL).
  std::string scalar(const std::string& sql, const std::vector<quillon::mysql::Param>& params = {});
  // Runs each statement of a file of SQL (comments on lines of their own).
  void execFile(const std::string& path);

 private:
  quillon::mysql::Connection& admin();

  DbServer server_;
  std::string name_;
  std::unique_ptr<quillon::mysql::Connection> admin_;
};

// A private mariadbd on 127.0.0.1 and a free port, with the application
// account and the database "quillon" (schema applied). stop() and start()
// keep the data directory and the port.
class PrivateMariaDb {
 public:
  PrivateMariaDb();
  ~PrivateMariaDb();
  PrivateMariaDb(const PrivateMariaDb&) = delete;
  PrivateMariaDb& operator=(const PrivateMariaDb&) = delete;

  void start();
  void stop();
  const DbServer& server() const { return server_; }
  quillon::Settings settings() const;  // the "quillon" database

 private:
  std::string dir_;
  int port_ = 0;
  int pid_ = -1;
  DbServer server_;
};

}  // namespace qtest
