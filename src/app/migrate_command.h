// `quillon-api migrate [--check]`: brings the database of the settings to
// the schema this build needs, or reports where it stands.
#pragma once

namespace quillon {

// Exit statuses of the command, for package hooks and scripts.
constexpr int kMigrateDone = 0;     // the schema is what this build needs
constexpr int kMigrateFailed = 1;   // settings, database or a migration failed
constexpr int kMigrateUsage = 2;    // wrong arguments
constexpr int kMigrateTooNew = 3;   // the schema is newer than this build knows
constexpr int kMigratePending = 4;  // --check: migrations are waiting

// argv[1] is "migrate". Reads the same settings as the server (only the
// MySQL... ones matter). Without arguments applies what is missing and
// prints one line per migration and a last line with the version; with
// --check changes nothing and prints the version found and the one needed.
// Errors go to standard error as one line starting "migrate: ".
int runMigrate(int argc, char** argv);

}  // namespace quillon
