// The scheduler's handlers: createVM and resumeVM (creation tasks, type 0)
// and VMInitialization (bring-up tasks, type 1), over the engine, the store
// and the outbound client. The composition root makes them in
// makeTaskHandlers (src/app/wiring.cpp) and passes them to the scheduler.
#pragma once

#include <memory>
#include <string>

#include "engine/engine_client.h"
#include "store/store.h"
#include "tasks/task_handlers.h"
#include "transport/outbound.h"

namespace quillon {

struct ProvisioningOptions {
  std::string ovirtURL;   // OvirtURL: where bring-up requests are sent
  std::string cipherKey;  // CipherKey: opens the sealed parts of stored requests
};

// Console lines are the only report: the customer's request was answered
// long ago.
//  - createVM sends the stored creation request (Authorization opened) and
//    records the engine's VM id with Store::recordCreation. A refusal
//    records "" unless the engine has a VM of the order's name that no
//    service row carries (a creation of this order sent by another run);
//    that one is recorded. No reply at all leaves the task marked under way
//    for resumeVM; a request that cannot be built switches the task off.
//  - resumeVM asks the engine (administrative credential) for VMs of the
//    order's name; one that no service row carries is adopted, none means
//    the creation is sent as createVM sends it. An engine that cannot say
//    leaves the task for a later run.
//  - VMInitialization looks up the VM's status; when "down" or
//    "suspended" it replays the stored start request to OvirtURL +
//    "/ovirt-engine/api/vms/" + the task's related id + "/start" (the
//    stored url is not used) and switches the task off. A start with no
//    reply at all leaves the task active for the next run.
class Provisioning : public TaskHandlers {
 public:
  Provisioning(ProvisioningOptions options, std::shared_ptr<EngineClient> engine,
               std::shared_ptr<HttpClient> http, std::shared_ptr<Store> store);

  void createVM(const DueTask& task) override;
  void resumeVM(const DueTask& task) override;
  void VMInitialization(const DueTask& task) override;

 private:
  struct Creation;
  Creation read(const DueTask& task);
  void send(const DueTask& task, const Creation& creation);
  void record(const DueTask& task, const std::string& vmId);
  // The id of a VM of this exact name that no service row carries, "" when
  // there is none; fails when the engine or the database cannot say.
  Result<std::string> unrecordedVM(const std::string& name);
  std::string open(const std::string& sealed) const;

  ProvisioningOptions options_;
  std::shared_ptr<EngineClient> engine_;
  std::shared_ptr<HttpClient> http_;
  std::shared_ptr<Store> store_;
};

}  // namespace quillon
