// Each test binary works in databases of its own, so binaries run in
// parallel on one server without seeing each other's rows.
#include "test_db.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "harness.h"

// Creates and removes MySQL databases for tests. TestDatabase makes a uniquely named database over
// an administrator connection, loads the schema and drops it at the end, while PrivateMariaDb
// installs a server in a temporary directory and runs it as a child process. Both split SQL files
// with schemaStatements() and build connection options with optionsFor(). settings() and env()
// hand out the application account, whereas fixture statements run as the administrator. Outside
// the destructors, a failed statement or server start throws std::runtime_error.
extern char** environ;

namespace qtest {
namespace {

using quillon::Result;
using quillon::mysql::Connection;
using quillon::mysql::ConnectOptions;
using quillon::mysql::Param;

// A variable set to "" counts as unset and gives the fallback.
std::string envOr(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Two digits per byte, high half first: 0x3f gives "3f", and 12 bytes give 24 characters. Only hex
// digits come out, so the result fits inside SQL quotes unescaped.
std::string randomHex(size_t bytes) {
  std::ifstream in("/dev/urandom", std::ios::binary);
  std::string out;
  static const char* kHex = "0123456789abcdef";
  for (size_t i = 0; i < bytes; ++i) {
    unsigned char c = static_cast<unsigned char>(in.get());
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

ConnectOptions optionsFor(const DbServer& s, const std::string& user, const std::string& pass,
                          const std::string& db) {
  // A cluster's nodes share every database: fixtures go to the first.
  ConnectOptions o;
  std::vector<quillon::mysql::Node> nodes;
  if (!quillon::mysql::parseNodeList(s.host, nodes)) throw std::runtime_error("bad host " + s.host);
  o.host = nodes.front().host;
  o.port = nodes.front().port;
  o.user = user;
  o.password = pass;
  o.database = db;
  o.connectTimeoutSeconds = 5;
  return o;
}

// A file of SQL as single statements, comments removed.
std::vector<std::string> schemaStatements(const std::string& path) {
  // Cutting at "--" and ';' takes no notice of quotes, so SQL files read here must keep both out
  // of string literals. Each statement needs its closing ';': what remains in `current` after the
  // last line is not returned.
  std::istringstream in(readFile(path));
  std::string line, current;
  std::vector<std::string> out;
  while (std::getline(in, line)) {
    size_t dash = line.find("--");
    if (dash != std::string::npos) line = line.substr(0, dash);
    // The space replaces the line break: words on neighbouring lines stay apart, and a statement
    // spread over several lines comes out as one, as the init file of PrivateMariaDb needs.
    current += line + " ";
    size_t semi;
    while ((semi = current.find(';')) != std::string::npos) {
      std::string stmt = current.substr(0, semi);
      if (stmt.find_first_not_of(" \t") != std::string::npos) out.push_back(stmt);
      current = current.substr(semi + 1);
    }
  }
  return out;
}

// Returns once the child is launched; the caller has to wait for the pid. The log is opened for
// appending, so output from before a stop() and start() is kept.
int spawnLogged(const std::vector<std::string>& argv, const std::string& logPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Actions run in the order they were added: descriptor 1 must already be the log when it is
  // copied to 2.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> av;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

}  // namespace

DbServer sharedDbServer() {
  DbServer s;
  s.host = envOr("QUILLON_TEST_MYSQL_HOST");
  s.user = envOr("QUILLON_TEST_MYSQL_USER");
  s.pass = envOr("QUILLON_TEST_MYSQL_PASS");
  s.adminUser = envOr("QUILLON_TEST_MYSQL_ADMIN_USER");
  s.adminPass = envOr("QUILLON_TEST_MYSQL_ADMIN_PASS");
  if (s.host.empty() || s.adminUser.empty())
    throw std::runtime_error(
        "no test database: run scripts/test, or source scripts/lib/mariadb.sh and call "
        "mariadb_start DIR first");
  return s;
}

TestDatabase::TestDatabase(const std::string& tag, Schema schema)
    : TestDatabase(sharedDbServer(), tag, schema) {}

TestDatabase::TestDatabase(const DbServer& server, const std::string& tag, Schema schema)
    : server_(server) {
  static std::atomic<int> counter{0};
  std::string clean;
  // Tag "Auth-2" in process 4711 gives "qt__uth_2_4711_0" for the first database. The pid
  // separates test binaries, the counter separates databases within one, and the reduced alphabet
  // needs no escaping between backticks.
  for (char c : tag) clean.push_back((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '_');
  name_ = "qt_" + clean.substr(0, 30) + "_" + std::to_string(getpid()) + "_" +
          std::to_string(counter++);
  // No database is named because it does not exist yet; the USE below selects it once created.
  Result<std::unique_ptr<Connection>> c =
      Connection::open(optionsFor(server_, server_.adminUser, server_.adminPass, ""));
  if (!c) throw std::runtime_error(c.error().text);
  admin_ = std::move(c).value();
  auto must = [this](const std::string& sql) {
    Result<int64_t> r = admin_->execute(sql, {});
    if (!r) throw std::runtime_error(sql + ": " + r.error().text);
  };
  must("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_bin");
  must("GRANT ALL PRIVILEGES ON `" + name_ + "`.* TO '" + server_.user + "'@'%'");
  must("USE `" + name_ + "`");
  if (schema == Schema::kCurrent)
    for (const std::string& stmt : schemaStatements(sourceDir() + "/db/schema.sql")) must(stmt);
}

TestDatabase::~TestDatabase() {
  // A destructor must not throw, so a failed drop is ignored.
  if (admin_) (void)admin_->execute("DROP DATABASE IF EXISTS `" + name_ + "`", {});
}

// Replaces a broken connection, for instance after the test restarted the server. The new one
// names the database at once, since the constructor's USE was lost with the old session.
Connection& TestDatabase::admin() {
  if (!admin_ || admin_->broken()) {
    Result<std::unique_ptr<Connection>> c =
        Connection::open(optionsFor(server_, server_.adminUser, server_.adminPass, name_));
    if (!c) throw std::runtime_error(c.error().text);
    admin_ = std::move(c).value();
  }
  return *admin_;
}

quillon::Settings TestDatabase::settings() const {
  quillon::Settings s;
  // Passes on the whole host list, where optionsFor() takes the first node.
  s.MySQLHOST = server_.host;
  s.MySQLUSER = server_.user;
  s.MySQLPASS = server_.pass;
  s.MySQLDB = name_;
  s.MySQLConnectTimeout = 3;
  return s;
}

std::map<std::string, std::string> TestDatabase::env() const {
  return {{"MySQLHOST", server_.host},
          {"MySQLUSER", server_.user},
          {"MySQLPASS", server_.pass},
          {"MySQLDB", name_}};
}

void TestDatabase::exec(const std::string& sql, const std::vector<Param>& params) {
  Result<int64_t> r = admin().execute(sql, params);
  if (!r) throw std::runtime_error(sql + ": " + r.error().text);
}

void TestDatabase::execFile(const std::string& path) {
  for (const std::string& stmt : schemaStatements(path)) exec(stmt);
}

std::vector<DbRow> TestDatabase::query(const std::string& sql, const std::vector<Param>& params) {
  Result<std::vector<DbRow>> r = admin().query(sql, params);
  if (!r) throw std::runtime_error(sql + ": " + r.error().text);
  return r.value();
}

std::string TestDatabase::scalar(const std::string& sql, const std::vector<Param>& params) {
  std::vector<DbRow> rows = query(sql, params);
  if (rows.empty() || rows[0].empty() || !rows[0][0]) return "";
  return *rows[0][0];
}

PrivateMariaDb::PrivateMariaDb() {
  dir_ = tempDir("mariadb");
  port_ = freePort();
  server_.host = "127.0.0.1:" + std::to_string(port_);
  server_.user = "apigw";
  server_.pass = randomHex(12);
  server_.adminUser = "quillon_admin";
  server_.adminPass = randomHex(12);

  // The init file runs at every start; each statement must be one line.
  std::ofstream init(dir_ + "/init.sql");
  // IF NOT EXISTS lets these statements repeat on the data directory that a restart keeps. WITH
  // GRANT OPTION lets the administrator pass on rights, as a TestDatabase built on server() has
  // to.
  init << "CREATE DATABASE IF NOT EXISTS quillon CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;\n"
       << "CREATE USER IF NOT EXISTS '" << server_.user << "'@'%' IDENTIFIED BY '" << server_.pass
       << "';\n"
       << "GRANT ALL PRIVILEGES ON quillon.* TO '" << server_.user << "'@'%';\n"
       << "CREATE USER IF NOT EXISTS '" << server_.adminUser << "'@'%' IDENTIFIED BY '"
       << server_.adminPass << "';\n"
       << "GRANT ALL PRIVILEGES ON *.* TO '" << server_.adminUser << "'@'%' WITH GRANT OPTION;\n"
       << "USE quillon;\n";
  for (const std::string& stmt : schemaStatements(sourceDir() + "/db/schema.sql"))
    init << stmt << ";\n";
  // Closing flushes the stream; otherwise SQL could still sit in its buffer when start() launches
  // mariadbd, which reads this file.
  init.close();

  // Its own temporary directory too: servers set up side by side must not meet in /tmp.
  mkdir((dir_ + "/tmp").c_str(), 0700);
  std::vector<std::string> install{"mariadb-install-db",
                                   "--no-defaults",
                                   "--datadir=" + dir_ + "/data",
                                   "--tmpdir=" + dir_ + "/tmp",
                                   "--auth-root-authentication-method=socket",
                                   "--skip-test-db"};
  if (getuid() == 0) install.push_back("--user=root");
  int pid = spawnLogged(install, dir_ + "/install.log");
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status, so WIFEXITED is tested first.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("mariadb-install-db failed: " + readFile(dir_ + "/install.log"));
  start();
}

PrivateMariaDb::~PrivateMariaDb() {
  // The server must have ended before its data directory is deleted.
  stop();
  std::string cmd = "rm -rf '" + dir_ + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
}

void PrivateMariaDb::start() {
  // A second call while the child is up does nothing.
  if (pid_ > 0) return;
  std::vector<std::string> argv{"mariadbd",
                                "--no-defaults",
                                "--datadir=" + dir_ + "/data",
                                "--tmpdir=" + dir_ + "/tmp",
                                "--socket=" + dir_ + "/mysqld.sock",
                                "--pid-file=" + dir_ + "/mysqld.pid",
                                "--port=" + std::to_string(port_),
                                "--bind-address=127.0.0.1",
                                "--skip-name-resolve",
                                "--init-file=" + dir_ + "/init.sql",
                                "--innodb-buffer-pool-size=64M",
                                "--innodb-flush-log-at-trx-commit=2",
                                "--skip-log-bin"};
  // mariadbd refuses to run as root unless that user is named outright.
  if (getuid() == 0) argv.push_back("--user=root");
  pid_ = spawnLogged(argv, dir_ + "/mariadb.log");
  // Readiness is a login with the application account to "quillon". On the first start both come
  // from the init file, so success shows more than an open port.
  ConnectOptions o = optionsFor(server_, server_.user, server_.pass, "quillon");
  o.connectTimeoutSeconds = 1;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (Connection::open(o)) return;
    int status = 0;
    // A server that exits early ends the wait at once instead of using up the 60 seconds; its log
    // goes into the exception.
    if (waitpid(pid_, &status, WNOHANG) == pid_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("mariadbd did not start: " + readFile(dir_ + "/mariadb.log"));
}

void PrivateMariaDb::stop() {
  endProcess(pid_, std::chrono::seconds(30));  // InnoDB may take a while to shut down
  // Without this reset, the check at the top of start() would take the server for running and
  // return.
  pid_ = -1;
}

quillon::Settings PrivateMariaDb::settings() const {
  quillon::Settings s;
  s.MySQLHOST = server_.host;
  s.MySQLUSER = server_.user;
  s.MySQLPASS = server_.pass;
  s.MySQLDB = "quillon";
  s.MySQLConnectTimeout = 2;
  return s;
}

}  // namespace qtest
