// Start-up: from the command line to a serving process.
#pragma once

#include <functional>
#include <memory>

#include "app/settings.h"
#include "routes/services.h"
#include "tasks/task_handlers.h"

namespace quillon {

// Makes the scheduler's handlers for the server's settings and services.
using MakeTaskHandlers =
    std::function<std::shared_ptr<TaskHandlers>(const Settings&, const Services&)>;

// Runs the server with argv-style arguments; returns the exit status when
// start-up fails, or 0 once SIGTERM or SIGINT has stopped it gracefully. The scheduler
// gets the handlers `makeHandlers` makes, or the production ones
// (makeTaskHandlers) when it is empty.
int runServer(int argc, char** argv, MakeTaskHandlers makeHandlers = nullptr);

}  // namespace quillon
