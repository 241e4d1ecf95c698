// POST "/ovirtVNC": a browser link to the graphical console of one VM,
// served as a noVNC page on the portal host by the console runner.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "routes/answer.h"
#include "routes/console_port.h"
#include "routes/services.h"

namespace quillon {

class EngineClient;
class ProcessLauncher;

struct ConsoleSetup {
  std::string portalHost;  // PortalHost: the host part of the link
  std::string runner;      // ConsoleRunner: the relay runner program
  std::chrono::milliseconds runnerLimit{30000};
  std::function<int()> draw = drawConsolePort;
  std::function<bool(int)> taken = localPortTaken;
};

// Reads the VM's graphics consoles, takes the first whatever its protocol,
// asks for its connection file, chooses the local port, runs the runner
// with (console port, console host, local port) and waits for it, then
// answers 200 {"message": "http://" PortalHost ":" port
// "/vnc.html?autoconnect=true&password=" password, "origin": "ovirt-VNC",
// "code": 1000}. The runner's exit status does not change the reply; one
// that outlives `runnerLimit` is ended first. 502 with code 1001, and no
// runner started, when the engine cannot be reached, lists no console, or
// gives a connection file that readConsoleFile cannot read.
Answer answerConsole(const ConsoleSetup& setup, EngineClient& engine, ProcessLauncher& processes,
                     const std::string& credential, const std::string& vmId);

namespace routes {
RouteAnswer VNC(const Services& services);
}  // namespace routes

}  // namespace quillon
