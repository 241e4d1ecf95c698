// The start-up order: command line, settings, scheduler, router with its
// global middleware, the start-up audit line, routes, listener.
#include "app/app.h"

#include <Poco/Exception.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <sstream>
#include <thread>

#include "app/wiring.h"
#include "audit/audit.h"
#include "base/log.h"
#include "http/json_reply.h"
#include "http/server.h"
#include "routes/routes.h"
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

void fatal(const std::string& message) {
  std::time_t now = std::time(nullptr);
  char ts[40];
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(ts, sizeof(ts), "%Y-%m-%dT%H:%M:%S%z", &tm);
  Json line;
  line["time"] = ts;
  line["level"] = "FATAL";
  line["prefix"] = kAppName;
  line["message"] = message;
  printLine(line.dump(-1, ' ', false, Json::error_handler_t::replace));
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

}  // namespace

int runServer(int argc, char** argv, MakeTaskHandlers makeHandlers) {
  if (argc != 3) {
    printLine("Wrong Usage:\n\t ./CMD IP Port");
    configureAudit(splitComma(rawSetting("SyslogSockets", Settings{}.SyslogSockets)));
    audit("Application in the wrong way");
    return 1;
  }

  Result<Settings> loaded = loadSettings();
  if (!loaded) {
    std::cerr << loaded.error().text << std::endl;
    return 1;
  }
  const Settings& settings = loaded.value();
  configureAudit(splitComma(settings.SyslogSockets));
  const Services services = makeServices(settings);

  // The five-second job starts here, on its own thread.
  if (!makeHandlers) makeHandlers = makeTaskHandlers;
  std::unique_ptr<Scheduler> scheduler =
      startTaskScheduler(services.store, makeHandlers(settings, services));

  ServerOptions options;
  options.threads = settings.HTTPThreads;

  const char* user = std::getenv("USER");
  audit(std::string("Application ") + kAppName + " (" + kAppVersion + ") Started by " +
        (user ? user : ""));

  Router router = routes::buildRouter(services);
  HttpServer server(router, options);
  try {
    server.listen(argv[1], argv[2]);
    banner();
    printLine(std::string("\xE2\x87\xA8 http server started on ") + server.address());
    server.start();
  } catch (const Poco::Exception& e) {
    fatal(e.displayText());
    return 1;
  } catch (const std::exception& e) {
    fatal(e.what());
    return 1;
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace quillon
