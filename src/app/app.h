// Start-up: from the command line to a serving process.
#pragma once

namespace quillon {

// Runs the server with argv-style arguments; returns the exit status when
// start-up fails (serving itself never returns normally).
int runServer(int argc, char** argv);

}  // namespace quillon
