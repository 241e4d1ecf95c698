// The scheduler's handlers of an order's life after payment: creation and
// its resumption (type 0 tasks), bring-up (type 1: an order's
// initialization task or a start task), over the engine client and the
// store. The composition root makes them in makeTaskHandlers
// (src/app/wiring.cpp) and passes them to the scheduler.
#pragma once

#include <memory>
#include <string>

#include "auth/cipher.h"
#include "engine/engine_client.h"
#include "store/store.h"
#include "tasks/task_handlers.h"

namespace quillon {

// Seconds a bring-up marked under way may still find its VM "down" before
// its start is sent again: the engine leaves "down" within seconds of
// carrying a start out.
constexpr int64_t kBringUpLeaseSeconds = 60;

// Console lines are the only report: the customer's request was answered
// long ago.
//  - createVM opens the stored creation request (its Authorization under
//    any known key) and sends its VM description to the engine's VM
//    collection with the engine client. A VM id in the answer is recorded
//    (Store::recordCreation). An answer without one is, when the engine
//    has a VM of the order's name that no service row carries (a creation
//    of this very order sent by another run), that VM, recorded; otherwise
//    a refusal, recorded with the engine's fault text (Store::
//    recordRefusal: state -4, bring-up off, one console line). A request
//    sealed under no known key is recorded as refused "sealed with an
//    unknown key" before anything is sent. No reply at all leaves the task
//    marked under way for resumeVm; a request that cannot be built
//    switches the task off.
//  - resumeVm: an order whose own service row already carries a VM id is
//    done (recorded again, nothing sent). Otherwise it asks the engine
//    (administrative credential) for VMs of the order's name; one that no
//    service row carries is adopted, none means the creation is sent as
//    createVM sends it. An engine that cannot say leaves the task for a
//    later run.
//  - VMInitialization, exactly once per bring-up: a due task (1) whose VM
//    is "down" or "suspended" is marked under way (2) before its start is
//    sent to OvirtURL/ovirt-engine/api/vms/<related id>/start (the stored
//    url is not used), then switched off. A marked task whose VM is "up",
//    "powering_up" or "reboot_in_progress" is switched off (its start was
//    carried out); one still "down" or "suspended" kBringUpLeaseSeconds
//    after its mark is sent again; any other state waits. A task whose
//    sealed parts open under no known key is switched off with a console
//    line.
class Provisioning : public TaskHandlers {
 public:
  Provisioning(CipherKeys keys, std::shared_ptr<EngineClient> engine,
               std::shared_ptr<CreationStore> creations, std::shared_ptr<TaskStore> tasks);

  void createVM(const DueTask& task, const CreationPlan& plan) override;
  void resumeVm(const DueTask& task, const CreationPlan& plan) override;
  void VMInitialization(const DueTask& task) override;
  std::unique_ptr<CreationPlan> planCreation(const DueTask& task) const override;

 private:
  struct Creation;
  Creation read(const DueTask& task, const CreationPlan& plan) const;
  void send(const DueTask& task, const Creation& creation);
  void record(const DueTask& task, const std::string& vmId);
  void refuse(const DueTask& task, const std::string& reason);
  void start(const DueTask& task);
  // The id of a VM of this exact name that no service row carries, "" when
  // there is none; fails when the engine or the database cannot say.
  Result<std::string> unrecordedVm(const std::string& name);

  CipherKeys keys_;
  std::shared_ptr<EngineClient> engine_;
  std::shared_ptr<CreationStore> creations_;
  std::shared_ptr<TaskStore> tasks_;
};

}  // namespace quillon
