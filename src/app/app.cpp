// The command line and the start-up order: settings, scheduler, router
// with its global middleware, the start-up audit line, routes, listener.
// The commands other than the two-argument form print to the terminal and
// need no syslog.
#include "app/app.h"

#include <Poco/Exception.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "app/middleware.h"
#include "app/migrate_command.h"
#include "app/wiring.h"
#include "audit/audit.h"
#include "base/json_reply.h"
#include "base/log.h"
#include "base/metrics.h"
#include "http/access_log.h"
#include "http/server.h"
#include "routes/health.h"
#include "routes/routes.h"
#include "store/migrations.h"
#include "tasks/scheduler.h"

namespace quillon {
namespace {

constexpr const char* kAppName = "Quillon-API";
constexpr const char* kAppVersion = "0.1";

std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ','))
    if (!item.empty()) out.push_back(item);
  return out;
}

// A listener failure is one JSON line at fatal level whatever LogFormat
// says: that is the line the process has always ended with.
void fatal(const std::string& message) {
  Json line;
  line["time"] = utcTimestamp();
  line["level"] = "FATAL";
  line["prefix"] = kAppName;
  line["message"] = message;
  std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
}

LogLevel logLevel(const std::string& name) {
  if (name == "debug") return LogLevel::kDebug;
  if (name == "warn") return LogLevel::kWarn;
  if (name == "error") return LogLevel::kError;
  return LogLevel::kInfo;
}

const char* const kUsage =
    "Usage: quillon-api ADDRESS PORT     serve HTTP on ADDRESS:PORT (e.g. 0.0.0.0 8080)\n"
    "       quillon-api check-config     read the settings as the server would and print\n"
    "                                    every problem, or \"ok\" (exit status 0 or 1)\n"
    "       quillon-api migrate [--check] bring the database's schema to this build's\n"
    "                                    (0 done, 1 failed, 3 schema newer than this\n"
    "                                    build; --check changes nothing, 4: pending)\n"
    "       quillon-api --version        print the name and version\n"
    "       quillon-api --help           print this text\n"
    "\n"
    "Settings come from the file named by QUILLON_CONFIG (default\n"
    "/etc/quillon-api/quillon-api.conf) and from environment variables of the\n"
    "same names, which win. SIGTERM or SIGINT stops the server gracefully:\n"
    "/readyz answers 503, requests in flight get ShutdownGrace seconds.\n";

int checkConfig() {
  SettingsCheck check = checkSettings();
  for (const auto& w : check.warnings) std::cout << "warning: " << w << "\n";
  for (const auto& p : check.problems) std::cout << p << "\n";
  if (check.problems.empty()) std::cout << "ok\n";
  std::cout << std::flush;
  return check.problems.empty() ? 0 : 1;
}

// The commands (migrate, and those of one argument); nullopt for every other argument list.
std::optional<int> command(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "migrate") return runMigrate(argc, argv);
  if (argc != 2) return std::nullopt;
  const std::string arg = argv[1];
  if (arg == "--version") {
    std::cout << kAppName << " " << kAppVersion << std::endl;
    return 0;
  }
  if (arg == "--help" || arg == "-h") {
    std::cout << kUsage << std::flush;
    return 0;
  }
  if (arg == "check-config") return checkConfig();
  return std::nullopt;
}

// A port as digits only: the listener would also take a service name
// such as "http", and the operator would not learn which port it is.
bool validPort(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  int n = std::stoi(text);
  return n >= 1 && n <= 65535;
}

void banner() {
  printLine(R"(   ____       _ _ _)");
  printLine(R"(  / __ \_   _(_) | | ___  _ __)");
  printLine(R"( | |  | | | | | | |/ _ \| '_ \)");
  printLine(R"( | |__| | |_| | | | (_) | | | |)");
  printLine(R"(  \___\_\\__,_|_|_|\___/|_| |_|)");
  printLine(std::string(kAppName) + " v" + kAppVersion);
  printLine("Self-service cloud panel API");
}

// Waits for SIGTERM or SIGINT, then: /readyz answers 503, the listener
// closes and requests in flight get ShutdownGrace seconds to finish while
// the scheduler claims nothing new and waits for the handlers it started;
// idle connections close. Returns the exit status, 0.
int stopGracefully(const sigset_t& stopSignals, const Settings& settings, HttpServer& server,
                   Scheduler& scheduler) {
  int signal = 0;
  while (sigwait(&stopSignals, &signal) != 0) {
  }
  setStopping();
  const auto grace = std::chrono::seconds(settings.ShutdownGrace);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  printLine(std::string(signal == SIGINT ? "SIGINT" : "SIGTERM") + ": stopping within " +
            std::to_string(settings.ShutdownGrace) + " s");
  bool runsEnded = false;
  std::thread runs([&] { runsEnded = scheduler.stop(deadline); });
  const bool drained = server.drain(std::chrono::duration_cast<std::chrono::milliseconds>(grace));
  if (!drained)
    logLine(LogLevel::kWarn, "requests still in flight after ShutdownGrace were cut off");
  server.stop();
  metrics::setHttpGauges(nullptr, nullptr);
  runs.join();
  if (!runsEnded)
    logLine(LogLevel::kWarn, "scheduler runs still under way after ShutdownGrace were left");
  printLine("stopped");
  return 0;
}

}  // namespace

int runServer(int argc, char** argv, MakeTaskHandlers makeHandlers) {
  if (std::optional<int> status = command(argc, argv)) return *status;
  if (argc != 3) {
    std::cout << "Wrong Usage:\n\t ./CMD IP Port" << std::endl;
    configureAudit(splitComma(rawSetting("SyslogSockets", Settings{}.SyslogSockets)));
    audit("Application in the wrong way");
    return 1;
  }

  // SIGTERM and SIGINT are taken by the main thread alone (sigwait below):
  // blocked here, before any thread starts, every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::vector<std::string> warnings;
  Result<Settings> loaded = loadSettings(&warnings);
  for (const auto& w : warnings) std::cerr << "warning: " + w + "\n" << std::flush;
  if (!loaded) {
    std::cerr << "settings: " + loaded.error().text + "\n" << std::flush;
    return 1;
  }
  const Settings& settings = loaded.value();
  configureLog(settings.LogFormat == "json" ? LogFormat::kJson : LogFormat::kText,
               logLevel(settings.LogLevel));
  configureAudit(splitComma(settings.SyslogSockets));
  metrics::setEnabled(settings.Metrics == "on");
  // A setting naming something that cannot be used (a CA file that is not
  // there or holds no certificates) ends start-up with a line, as an
  // invalid setting does.
  Services services;
  try {
    services = makeServices(settings);
  } catch (const Poco::Exception& e) {
    std::cerr << "start-up: " + e.displayText() + "\n" << std::flush;
    return 1;
  } catch (const std::exception& e) {
    std::cerr << std::string("start-up: ") + e.what() + "\n" << std::flush;
    return 1;
  }

  // Tables are changed by `quillon-api migrate` only; a server on an older
  // schema would fail statement by statement, so it does not start. A
  // database that cannot be reached now does not stop start-up.
  if (Result<std::vector<int>> applied = services.store->appliedMigrations(); !applied) {
    printLine("schema version not checked: " + applied.error().text);
  } else if (SchemaStatus schema = schemaStatus(applied.value()); !schema.pending.empty()) {
    std::string missing;
    for (const Migration* m : schema.pending)
      missing += (missing.empty() ? "" : ", ") + migrationLabel(*m);
    fatal("the database schema is at version " + std::to_string(schema.newest) +
          " and lacks migrations this build needs (" + missing +
          "): run `quillon-api migrate` first");
    return 1;
  }

  // The five-second job starts here, on its own thread.
  if (!makeHandlers) makeHandlers = makeTaskHandlers;
  std::unique_ptr<Scheduler> scheduler =
      startTaskScheduler(services.store, makeHandlers(settings, services),
                         std::chrono::seconds(settings.TaskClaimLease));

  ServerOptions options;
  options.threads = settings.HTTPThreads;
  setAccessLog(settings.AccessLog == "on");
  options.requestSeconds = settings.RequestTimeout;
  options.formFieldLimit = static_cast<size_t>(settings.FormFieldLimit);
  options.bodyMemoryLimit = static_cast<size_t>(settings.BodyMemoryLimit) << 20;

  const char* user = std::getenv("USER");
  audit(std::string("Application ") + kAppName + " (" + kAppVersion + ") Started by " +
        (user ? user : ""));

  Router router = routes::buildRouter(services);
  std::vector<std::string> paths;
  for (const Route& r : router.routes()) paths.push_back(r.path);
  metrics::declareRoutes(paths);
  HttpServer server(router, globalMiddleware(settings.trustedPeers), options);
  if (!validPort(argv[2])) {
    fatal(std::string("port \"") + argv[2] + "\" is not a number from 1 to 65535");
    return 1;
  }
  try {
    server.listen(argv[1], argv[2]);
    banner();
    printLine(std::string("\xE2\x87\xA8 http server started on ") + server.address());
    server.start();
    metrics::setHttpGauges([&server] { return static_cast<int64_t>(server.counts().inFlight); },
                           [&server] { return static_cast<int64_t>(server.counts().connections); });
  } catch (const Poco::Exception& e) {
    fatal(e.displayText());
    return 1;
  } catch (const std::exception& e) {
    fatal(e.what());
    return 1;
  }
  return stopGracefully(stopSignals, settings, server, *scheduler);
}

}  // namespace quillon
