// The schema's versions: the migrations this build carries (db/migrations/,
// embedded at build time), reading a database's version and bringing a
// database up to date.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "store/mysql_connection.h"

namespace quillon {

// One file db/migrations/NNNN-name.sql.
struct Migration {
  int version = 0;   // NNNN
  std::string name;  // the file name's rest, without ".sql"
  std::string sql;   // the file's text
};

// Every migration of this build, by ascending version.
const std::vector<Migration>& knownMigrations();

// The version this build needs: that of its last migration.
int requiredSchemaVersion();

// A migration's statements: lines that start with "--" are comments, and a
// statement ends with ";" at the end of a line.
std::vector<std::string> migrationStatements(const std::string& sql);

// The versions recorded in schema_version, ascending; none when the
// database has no such table (empty, or made before versions were
// recorded).
Result<std::vector<int>> readAppliedVersions(mysql::Connection& c);

// A database's versions against a build's migrations. Migrations are
// numbered in ranges by the branches that write them, so one may land
// below another already applied: what is missing is every known version
// not recorded, not only those above the highest.
struct SchemaStatus {
  int newest = 0;                         // highest version recorded; 0 for none
  std::vector<const Migration*> pending;  // known, not recorded, ascending
  std::vector<int> unknown;               // recorded, not known: a newer build's
};
SchemaStatus schemaStatus(const std::vector<int>& applied,
                          const std::vector<Migration>& migrations = knownMigrations());

// "NNNN-name" of a migration.
std::string migrationLabel(const Migration& m);

// What migrate did: the version found, the version left, the migrations applied.
struct MigrateOutcome {
  int before = 0;
  int after = 0;
  std::vector<std::string> applied;  // "NNNN-name", in order
};

// Applies, in order, every migration of `migrations` (ascending) above the database's version,
// each recorded in schema_version as soon as its statements have run;
// `progress` hears one line per migration before it runs. One migrate at a
// time per database (a named lock, waited for up to 60 s). Errors:
// kDatabase for a database that cannot be reached or a statement that
// fails (the error names the migration; those before it stay applied);
// kRefused, with nothing changed, when the database records a version
// that is not among `migrations` (it was migrated by a newer build).
Result<MigrateOutcome> migrateSchema(mysql::Connection& c, const std::vector<Migration>& migrations,
                                     const std::function<void(const std::string&)>& progress);

}  // namespace quillon
