// A migration runs statement by statement (MySQL commits each schema change
// by itself, so a migration cannot be one transaction) and is recorded at
// once after its last statement: a failure leaves the earlier migrations
// applied and recorded, and the failing one to be fixed and run again.
// Migrations are therefore written so that running one again after a
// partial failure is harmless (IF NOT EXISTS and the like).
#include "store/migrations.h"

#include <algorithm>
#include <cstdio>

#include "base/lenient.h"

namespace quillon {
namespace {

using mysql::Connection;
using mysql::Row;

// Holds the database's migrate lock for the life of one migrate. Named
// locks are server-wide, so the name carries the database.
class MigrateLock {
 public:
  // Only keeps the connection. The lock is asked for by take(), because a constructor could not
  // return the error.
  explicit MigrateLock(Connection& c) : c_(c) {}
  ~MigrateLock() {
    // Released only when take() got it, and the result is dropped because a destructor has no one
    // to report to. The server also frees a named lock when its session ends.
    if (held_) (void)c_.query("SELECT RELEASE_LOCK(CONCAT('quillon-migrate:', DATABASE()))", {});
  }
  // GET_LOCK answers 1 when the lock is granted, 0 after the 60 s wait and NULL on an error, so
  // anything but "1" counts as not taken and leaves held_ false.
  Result<Unit> take() {
    Result<std::vector<Row>> r =
        c_.query("SELECT GET_LOCK(CONCAT('quillon-migrate:', DATABASE()), 60)", {});
    if (!r) return r.error();
    if (r->empty() || !r->front()[0] || *r->front()[0] != "1")
      return makeError(ErrorKind::kDatabase,
                       "another migrate of this database has been running for over 60 s");
    held_ = true;
    return Unit{};
  }

 private:
  // A named lock belongs to the session that took it, so the migrations must run on this same
  // connection, which must outlive the lock object.
  Connection& c_;
  bool held_ = false;
};

}  // namespace

// Pads to four digits: version 7 named "orders" gives "0007-orders". A longer number is kept
// whole, and 16 bytes hold any int.
std::string migrationLabel(const Migration& m) {
  char number[16];
  std::snprintf(number, sizeof(number), "%04d", m.version);
  return std::string(number) + "-" + m.name;
}

// With versions {1, 2, 5} applied and {1, 2, 3} known, newest is 5, unknown is {5} and pending is
// {3}. The pending pointers point into `migrations`, so that vector must outlive the status.
SchemaStatus schemaStatus(const std::vector<int>& applied,
                          const std::vector<Migration>& migrations) {
  SchemaStatus status;
  for (int v : applied) {
    status.newest = std::max(status.newest, v);
    bool known = false;
    for (const Migration& m : migrations) known = known || m.version == v;
    if (!known) status.unknown.push_back(v);
  }
  for (const Migration& m : migrations)
    if (std::find(applied.begin(), applied.end(), m.version) == applied.end())
      status.pending.push_back(&m);
  return status;
}

int requiredSchemaVersion() {
  const std::vector<Migration>& all = knownMigrations();
  // Relies on the list being in ascending order: the last entry is taken, not the highest looked
  // for.
  return all.empty() ? 0 : all.back().version;
}

// Works line by line: "CREATE TABLE t (" followed by "  a INT);" becomes one statement with the
// newline kept and the final ";" removed. A ";" with more text after it on its line does not end a
// statement.
std::vector<std::string> migrationStatements(const std::string& sql) {
  std::vector<std::string> out;
  std::string current;
  size_t pos = 0;
  while (pos < sql.size()) {
    size_t end = sql.find('\n', pos);
    if (end == std::string::npos) end = sql.size();
    std::string line = sql.substr(pos, end - pos);
    pos = end + 1;
    size_t first = line.find_first_not_of(" \t\r");
    // Blank lines and comment lines are dropped even in the middle of a statement.
    if (first == std::string::npos || line.compare(first, 2, "--") == 0) continue;
    size_t last = line.find_last_not_of(" \t\r");
    current += line.substr(0, last + 1);
    if (line[last] == ';') {
      current.pop_back();
      out.push_back(current);
      current.clear();
    } else {
      current += "\n";
    }
  }
  // A last statement without its ";" is still returned.
  if (current.find_first_not_of(" \t\r\n") != std::string::npos) out.push_back(current);
  return out;
}

// Looks for the table first, so that a database without it reads as "nothing applied" and not as a
// failed query.
Result<std::vector<int>> readAppliedVersions(Connection& c) {
  Result<std::vector<Row>> table = c.query(
      "SELECT COUNT(*) FROM information_schema.tables "
      "WHERE table_schema = DATABASE() AND table_name = 'schema_version'",
      {});
  if (!table) return table.error();
  std::vector<int> versions;
  if (table->empty() || !table->front()[0] || *table->front()[0] == "0") return versions;
  Result<std::vector<Row>> rows =
      c.query("SELECT version FROM schema_version ORDER BY version", {});
  if (!rows) return rows.error();
  for (const Row& r : rows.value())
    if (r[0]) versions.push_back(static_cast<int>(lenient::parseInt(*r[0])));
  return versions;
}

Result<MigrateOutcome> migrateSchema(Connection& c, const std::vector<Migration>& migrations,
                                     const std::function<void(const std::string&)>& progress) {
  MigrateLock lock(c);
  if (Result<Unit> taken = lock.take(); !taken) return taken.error();
  // Read only once the lock is held: a migrate that waited for another one then sees what that one
  // recorded and does not apply it twice.
  Result<std::vector<int>> applied = readAppliedVersions(c);
  if (!applied) return applied.error();
  SchemaStatus status = schemaStatus(applied.value(), migrations);
  MigrateOutcome outcome;
  outcome.before = outcome.after = status.newest;
  // Checked before the first statement runs, which is what makes this refusal leave the schema
  // untouched.
  if (!status.unknown.empty()) {
    std::string versions;
    for (int v : status.unknown) versions += (versions.empty() ? "" : ", ") + std::to_string(v);
    return makeError(ErrorKind::kRefused,
                     "the database schema is at version " + std::to_string(status.newest) +
                         ", newer than this build knows (it has migration " + versions +
                         "): run a build at least as new as the one that migrated it");
  }
  for (const Migration* pending : status.pending) {
    const Migration& m = *pending;
    // `progress` may be empty; calling an empty std::function would throw.
    if (progress) progress("applying " + migrationLabel(m));
    for (const std::string& statement : migrationStatements(m.sql)) {
      Result<int64_t> r = c.execute(statement, {});
      if (!r)
        return makeError(ErrorKind::kDatabase, migrationLabel(m) + " failed: " + r.error().text);
    }
    Result<int64_t> recorded = c.execute(
        "INSERT INTO schema_version (`version`, `name`, `applied_at`) VALUES (?, ?, NOW())",
        {m.version, m.name});
    if (!recorded)
      return makeError(
          ErrorKind::kDatabase,
          migrationLabel(m) + " ran but could not be recorded: " + recorded.error().text);
    // A pending version can lie below the newest: with 4 applied and 3 pending, `after` stays 4.
    outcome.after = std::max(outcome.after, m.version);
    outcome.applied.push_back(migrationLabel(m));
  }
  return outcome;
}

}  // namespace quillon
