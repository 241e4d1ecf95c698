// Schema versions as an operator meets them: `quillon-api migrate` on an
// empty database, on one made before versions were recorded, on one newer
// than the build; a migration that fails; the server on an older schema.
#include <gtest/gtest.h>

#include "store/migrations.h"
#include "support/harness.h"
#include "support/test_db.h"

using namespace qtest;
using namespace std::chrono_literals;

namespace {

// Runs the migrate command as a child process against databases made for each test, and once calls
// migrateSchema directly with a list that has extra entries. Most results are judged by
// describe(), which turns a schema into lines that can be compared with those of a freshly
// installed database. The exit statuses expected are 0 for done or nothing pending, 2 for an
// unknown flag, 3 for a schema newer than the build and 4 for pending migrations. Child processes
// get an empty configuration file, so their settings come from the environment.
std::map<std::string, std::string> dbEnv(const TestDatabase& db) {
  std::map<std::string, std::string> env = db.env();
  env["QUILLON_CONFIG"] = "/dev/null";
  return env;
}

// An empty flag is left out altogether, as it would otherwise reach the program as an empty
// argument. The run is given 60 seconds.
ExitResult migrate(const TestDatabase& db, const std::string& flag = "") {
  std::vector<std::string> args{"migrate"};
  if (!flag.empty()) args.push_back(flag);
  return runToExit(args, dbEnv(db), 60s);
}

// The statement must have exactly one placeholder, which receives the database name, and just its
// first column is read. SQL NULL becomes the text "NULL".
std::vector<std::string> column(TestDatabase& db, const std::string& sql) {
  std::vector<std::string> out;
  for (const DbRow& r : db.query(sql, {db.name()})) out.push_back(r[0] ? *r[0] : "NULL");
  return out;
}

// Every column, index and recorded version, one line each, so two
// databases compare in one assertion.
std::vector<std::string> describe(TestDatabase& db) {
  // CONCAT_WS drops NULL arguments, so IFNULL puts a "-" where a column has no default or
  // collation. The position is part of the line, so a different column order counts as a
  // difference.
  std::vector<std::string> out = column(
      db,
      "SELECT CONCAT_WS(' ', table_name, ordinal_position, column_name, column_type, is_nullable, "
      "IFNULL(column_default, '-'), IFNULL(collation_name, '-')) FROM information_schema.columns "
      "WHERE table_schema = ? ORDER BY table_name, ordinal_position");
  // An index over two columns gives two lines, told apart by seq_in_index.
  for (const std::string& s : column(
           db,
           "SELECT CONCAT_WS(' ', table_name, index_name, seq_in_index, column_name, non_unique) "
           "FROM information_schema.statistics WHERE table_schema = ? "
           "ORDER BY table_name, index_name, seq_in_index"))
    out.push_back(s);
  // Leaves out the time a version was recorded, which differs between databases that are otherwise
  // equal.
  for (const DbRow& r :
       db.query("SELECT CONCAT(version, ' ', name) FROM schema_version ORDER BY version"))
    out.push_back(*r[0]);
  return out;
}

// Opens a connection through the application's own MySQL class. The caller's keep owns it, and the
// returned reference is good for as long as keep holds it.
quillon::mysql::Connection& appConnection(const TestDatabase& db,
                                          std::unique_ptr<quillon::mysql::Connection>& keep) {
  quillon::Settings s = db.settings();
  quillon::mysql::ConnectOptions o;
  quillon::mysql::parseHostPort(s.MySQLHOST, o);
  o.user = s.MySQLUSER;
  o.password = s.MySQLPASS;
  o.database = s.MySQLDB;
  auto c = quillon::mysql::Connection::open(o);
  if (!c) throw std::runtime_error(c.error().text);
  keep = std::move(c).value();
  return *keep;
}

TEST(Migrate, AnEmptyDatabaseGetsTheFreshInstallSchema) {
  // The reference: a database with the default test schema, next to one that starts with no
  // tables.
  TestDatabase fresh("migrate_ref");
  TestDatabase empty("migrate_empty", Schema::kEmpty);

  ExitResult first = migrate(empty);
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("applying 0001-baseline"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("schema version " + std::to_string(quillon::requiredSchemaVersion()) +
                           " (was none)"),
            std::string::npos)
      << first.out;
  EXPECT_EQ(describe(empty), describe(fresh)) << "db/schema.sql and db/migrations/ disagree";

  // A second run must succeed without applying anything, so an operator can repeat the command.
  ExitResult again = migrate(empty);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("nothing to do"), std::string::npos) << again.out;
  EXPECT_EQ(migrate(empty, "--check").status, 0);
}

TEST(Migrate, ADatabaseFromBeforeVersionsIsAdoptedWithItsRows) {
  TestDatabase fresh("migrate_ref");
  TestDatabase old("migrate_old", Schema::kEmpty);
  old.execFile(sourceDir() + "/tests/fixtures/db/schema-before-versions.sql");
  old.exec(
      "INSERT INTO service_profile (uuid, uid, type, note, customer_id, creation_date, "
      "modification_date, active, objectName, details, related_invoice) VALUES ('vm-1', 7, 'VM', "
      "'', 'c-1', NOW(), NOW(), 1, "
      "'c-1-_-web', '{}', 'inv-1')");
  // Together with the row above, this shows later that adoption keeps existing data and not just
  // the table layout.
  old.exec(
      "INSERT INTO scheduler (uuid, task_apiCall, active, cron_expression, origin, description, "
      "related_uuid, type, creation_date) VALUES ('t-1', '{}', 1, '', 'APIGW', 'VM Start', 'vm-1', "
      "1, NOW())");

  // The server does not start on it, and says what to run.
  SyslogSink sink(tempDir("migrate") + "/log.sock");
  std::map<std::string, std::string> env = baseEnv(sink.path());
  // Copied over the base settings, so the database and configuration file of this test win.
  for (const auto& [k, v] : dbEnv(old)) env[k] = v;
  ExitResult refused = runToExit({"127.0.0.1", std::to_string(freePort())}, env);
  EXPECT_EQ(refused.status, 1);
  // The server calls an unrecorded schema version 0, while --check below says "none" for the same
  // state.
  EXPECT_NE(refused.out.find("schema is at version 0 and lacks migrations this build needs "
                             "(0001-baseline, 0002-order-outcomes"),
            std::string::npos)
      << refused.out;
  EXPECT_NE(refused.out.find("run `quillon-api migrate`"), std::string::npos) << refused.out;
  // The refusal has to come before the server starts listening.
  EXPECT_EQ(refused.out.find("http server started"), std::string::npos) << refused.out;

  ExitResult pending = migrate(old, "--check");
  EXPECT_EQ(pending.status, 4) << pending.out << pending.err;
  EXPECT_NE(pending.out.find("schema version none"), std::string::npos) << pending.out;

  ExitResult done = migrate(old);
  EXPECT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_EQ(describe(old), describe(fresh));
  EXPECT_EQ(old.scalar("SELECT COUNT(*) FROM service_profile WHERE uuid = 'vm-1' AND active = 1"),
            "1");
  EXPECT_EQ(old.scalar("SELECT task_apiCall FROM scheduler WHERE uuid = 't-1'"), "{}");

  // The same environment that was refused above now starts; what changed in between is the
  // migrated database.
  ServerProcess server(env);
  EXPECT_TRUE(server.running());
}

// Branches number their migrations in ranges, so one can land below a
// version a database already has: it is still applied.
TEST(Migrate, AMigrationNumberedBelowOneAlreadyAppliedIsStillApplied) {
  TestDatabase fresh("migrate_ref");
  TestDatabase db("migrate_gap");
  // Undoes migration 2 by hand, its two tables and its record, and leaves the other recorded
  // versions in place. Comparing just the highest version would miss this gap.
  db.exec("DROP TABLE order_refusals");
  db.exec("DROP TABLE bring_up_marks");
  db.exec("DELETE FROM schema_version WHERE version = 2");
  ExitResult pending = migrate(db, "--check");
  EXPECT_EQ(pending.status, 4);
  EXPECT_NE(pending.out.find("pending 0002-order-outcomes"), std::string::npos) << pending.out;
  ExitResult done = migrate(db);
  EXPECT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_NE(done.out.find("applying 0002-order-outcomes"), std::string::npos) << done.out;
  // A migration that is already recorded must not run again.
  EXPECT_EQ(done.out.find("applying 0001"), std::string::npos) << done.out;
  EXPECT_EQ(describe(db), describe(fresh));
}

TEST(Migrate, ASchemaNewerThanTheBuildIsRefusedAndLeftAlone) {
  TestDatabase db("migrate_newer");
  // One above what the build requires, the smallest version that counts as newer.
  const std::string newer = std::to_string(quillon::requiredSchemaVersion() + 1);
  db.exec("INSERT INTO schema_version VALUES (?, 'from-a-newer-build', NOW())", {newer});
  // Taken after the extra version row went in, so the comparison below shows that neither the
  // refused run nor the check changed the schema or its records.
  std::vector<std::string> before = describe(db);

  ExitResult refused = migrate(db);
  EXPECT_EQ(refused.status, 3) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("schema is at version " + newer + ", newer than this build knows"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(migrate(db, "--check").status, 3);
  EXPECT_EQ(describe(db), before);
  // The database is still too new here, yet the answer is 2 and not 3: the flag is judged before
  // the schema.
  EXPECT_EQ(migrate(db, "--sideways").status, 2);
}

TEST(Migrate, AFailingMigrationIsNamedAndTheOnesBeforeItStayRecorded) {
  TestDatabase db("migrate_fail", Schema::kEmpty);
  std::unique_ptr<quillon::mysql::Connection> keep;
  quillon::mysql::Connection& c = appConnection(db, keep);
  std::vector<quillon::Migration> list = quillon::knownMigrations();
  // The two added migrations are numbered from the last known one, so the test keeps working as
  // the list grows.
  const int base = list.back().version;
  list.push_back({base + 1, "adds-notes", "CREATE TABLE notes (a INT);\n"});
  // The CREATE succeeds and the INSERT then fails. MySQL commits table changes at once, so
  // more_notes is still there on the second run, which is why the statement needs IF NOT EXISTS.
  list.push_back({base + 2, "breaks",
                  "-- the second statement names a column that is not there\n"
                  "CREATE TABLE IF NOT EXISTS more_notes (a INT);\n"
                  "INSERT INTO notes (b)\n  VALUES (1);\n"});

  auto failed = quillon::migrateSchema(c, list, nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, quillon::ErrorKind::kDatabase);
  EXPECT_NE(failed.error().text.find(std::to_string(base + 2) + "-breaks failed"),
            std::string::npos)
      << failed.error().text;
  // The first added migration stays recorded and the failed one is not, though one of its
  // statements took effect.
  EXPECT_EQ(db.scalar("SELECT MAX(version) FROM schema_version"), std::to_string(base + 1));

  // Fixed, it runs again from where it stopped.
  list.back().sql =
      "CREATE TABLE IF NOT EXISTS more_notes (a INT);\nINSERT INTO notes (a) VALUES (1);\n";
  std::vector<std::string> heard;
  auto fixed = quillon::migrateSchema(c, list, [&](const std::string& l) { heard.push_back(l); });
  ASSERT_TRUE(fixed.ok()) << fixed.error().text;
  // The second run starts from base + 1 and ends at base + 2. One progress line shows that it did
  // not repeat the earlier migration.
  EXPECT_EQ(fixed->before, base + 1);
  EXPECT_EQ(fixed->after, base + 2);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_NE(heard[0].find("-breaks"), std::string::npos);
  // The single row comes from the corrected INSERT; the failed run left none.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM notes"), "1");
}

}  // namespace
