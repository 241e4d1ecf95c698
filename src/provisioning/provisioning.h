// The scheduler's handlers live here: createVM (creation tasks, type 0) and
// VMInitialization (bring-up tasks, type 1), over the engine, the store and
// the outbound client. They implement TaskHandlers (src/tasks/); the
// composition root makes them in makeTaskHandlers (src/app/wiring.cpp) and
// passes them to the scheduler. Their settings (cloud-init values, the
// engine URL) come as CloudInitSettings and plain values, not as Settings.
#pragma once
