// The scheduler's handlers live here: createVM (creation tasks, type 0) and
// VMInitialization (bring-up tasks, type 1), over the engine, the store and
// the outbound client. They implement TaskHandlers (src/tasks/); the
// composition root (src/app/) makes them and passes them to the scheduler.
#pragma once

#include <string>

namespace quillon {

// The settings the provisioning handlers read, each named after its setting.
struct ProvisioningSettings {
  std::string CloudInitHostName;
  std::string CloudInitAddress;
  std::string CloudInitGateway;
  std::string CloudInitNetmask;
  std::string CloudInitDNS;
};

}  // namespace quillon
