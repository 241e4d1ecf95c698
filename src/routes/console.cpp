// The console link. The runner gets its arguments as a list, never through
// a shell, since the console host and port come from the engine's text.
// What went wrong with the runner is only written to standard output: the
// client's reply is the same either way.
#include "routes/console.h"

#include "base/log.h"
#include "engine/engine_client.h"
#include "process/process.h"

namespace quillon {
namespace {

constexpr const char* kOrigin = "ovirt-VNC";

Answer noConsole(const std::string& message) { return {502, envelope(message, kOrigin, 1001)}; }

}  // namespace

Answer answerConsole(const ConsoleSetup& setup, EngineClient& engine, ProcessLauncher& processes,
                     const std::string& credential, const std::string& vmId) {
  auto consoles = engine.graphicsConsoles(vmId, credential);
  if (!consoles) {
    printLine("console list: " + consoles.error().text);
    return noConsole("The engine cannot be reached");
  }
  if (consoles->doc.graphics_console.empty()) return noConsole("The VM has no graphics console");
  const std::string& consoleId = consoles->doc.graphics_console.front().id;

  auto file = engine.connectionFile(vmId, consoleId, credential);
  if (!file) {
    printLine("console file: " + file.error().text);
    return noConsole("The engine cannot be reached");
  }
  auto console = readConsoleFile(file->doc.remote_viewer_connection_file);
  if (!console) return noConsole("The engine gave no usable console connection file");

  // Held until the runner has exited, by when its relay holds the port.
  ConsolePortLease lease(setup.draw, setup.taken);
  const int port = lease.port();
  auto ran = processes.run(setup.runner, {console->port, console->host, std::to_string(port)},
                           setup.runnerLimit);
  if (!ran)
    printLine("console runner: " + ran.error().text);
  else if (ran->timedOut)
    printLine("console runner " + setup.runner + " ended after " +
              std::to_string(setup.runnerLimit.count() / 1000) + " s");
  else if (ran->status != 0)
    printLine("console runner " + setup.runner + " exited with " + std::to_string(ran->status));

  return {200, envelope("http://" + setup.portalHost + ":" + std::to_string(port) +
                            "/vnc.html?autoconnect=true&password=" + console->password,
                        kOrigin, 1000)};
}

RouteAnswer routes::VNC(const Services& services) {
  ConsoleSetup setup;
  setup.portalHost = services.settings.PortalHost;
  setup.runner = services.settings.ConsoleRunner;
  return [&services, setup](const Request& req, const Caller& caller) {
    return answerConsole(setup, *services.engine, *services.processes,
                         caller.credential.engineCredential, req.field("VmUUID"));
  };
}

}  // namespace quillon
