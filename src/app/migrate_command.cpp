// The operator's schema command: the server itself never changes tables,
// it only refuses to start on a schema older than it needs.
#include "app/migrate_command.h"

#include <iostream>
#include <string>

#include "app/settings.h"
#include "app/wiring.h"
#include "store/migrations.h"
#include "store/store.h"

namespace quillon {
namespace {

// Compares the migrations recorded in the database with those of this build, then reports the
// difference or applies what is pending. runMigrate settles the arguments first, then the
// settings, and only then contacts the database. Failures of settings, database or migration leave
// through failed(), as one line on standard error and status 1; results go to standard output.
int failed(const std::string& why) {
  std::cerr << "migrate: " + why + "\n" << std::flush;
  return kMigrateFailed;
}

// Version 0 means that no migration has been applied, so it reads "none".
std::string versionText(int v) { return v == 0 ? "none" : std::to_string(v); }

}  // namespace

int runMigrate(int argc, char** argv) {
  // A misspelt option leaves check false with argc 3, which the next test turns into the usage
  // error instead of a real migration.
  const bool check = argc == 3 && std::string(argv[2]) == "--check";
  if (argc > 3 || (argc == 3 && !check)) {
    std::cerr << "usage: quillon-api migrate [--check]\n" << std::flush;
    return kMigrateUsage;
  }
  std::vector<std::string> warnings;
  // With kDatabaseOnly a missing JWTSecret or CipherKey is no error; values that are set are still
  // checked.
  Result<Settings> settings = loadSettings(&warnings, SettingsUse::kDatabaseOnly);
  for (const auto& w : warnings) std::cerr << "warning: " + w + "\n" << std::flush;
  if (!settings) return failed("settings: " + settings.error().text);
  const StoreOptions options = storeOptions(settings.value());
  const std::string where = "database " + options.database + " on " + options.hostPort;
  const int needed = requiredSchemaVersion();

  if (check) {
    Result<std::vector<int>> applied = makeMySqlStore(options)->appliedMigrations();
    if (!applied) return failed(where + ": " + applied.error().text);
    SchemaStatus status = schemaStatus(applied.value());
    std::cout << where << ": schema version " << versionText(status.newest) << ", this build needs "
              << needed;
    for (const Migration* m : status.pending) std::cout << "; pending " << migrationLabel(*m);
    for (int v : status.unknown) std::cout << "; unknown to this build: " << v;
    std::cout << "\n" << std::flush;
    // Tested before pending, so a schema with both unknown and pending migrations gives 3, not 4.
    if (!status.unknown.empty()) return kMigrateTooNew;
    return status.pending.empty() ? kMigrateDone : kMigratePending;
  }

  Result<MigrateOutcome> outcome = migrateDatabase(options, [](const std::string& line) {
    std::cout << line << "\n" << std::flush;
  });
  if (!outcome) {
    // A refusal gets its own status, so that scripts can tell it from a failure.
    if (outcome.error().kind == ErrorKind::kRefused) {
      std::cerr << "migrate: " + where + ": " + outcome.error().text + "\n" << std::flush;
      return kMigrateTooNew;
    }
    return failed(where + ": " + outcome.error().text);
  }
  if (outcome->applied.empty())
    std::cout << where << ": schema version " << outcome->after << ", nothing to do\n";
  else
    std::cout << where << ": schema version " << outcome->after << " (was "
              << versionText(outcome->before) << ")\n";
  std::cout << std::flush;
  return kMigrateDone;
}

}  // namespace quillon
