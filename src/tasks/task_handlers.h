// What the periodic job hands due tasks to: the provisioning steps
// `createVM` (type 0) and `VMInitialization` (type 1). The composition root
// makes them (src/orders/) and passes them to the scheduler.
#pragma once

#include <memory>
#include <string>

#include "store/store.h"

namespace quillon {

// A creation task (type 0) as its handler read it when the task was
// selected, handed back when the task is handled, so its stored request is
// read once: the VM name it creates (its key across runs and processes,
// claimed beside the task; "" claims no name) and whatever else the
// handler keeps.
struct CreationPlan {
  virtual ~CreationPlan() = default;
  std::string name;
};

class TaskHandlers {
 public:
  virtual ~TaskHandlers() = default;
  // Creates the machine of a paid order (task.relatedUuid is the invoice,
  // task.apiCall the stored request). The job has already marked the task
  // under way (2) and holds the claims of the task and of its VM name.
  // Once the engine has answered, the handler records the machine and
  // switches the task off in one step (CreationStore::recordCreation); while no
  // answer was had it leaves the mark, and a later run calls resumeVm.
  virtual void createVM(const DueTask& task, const CreationPlan& plan) = 0;
  // A creation task left marked under way by a run that did not record its
  // machine (its process died, or the engine's answer never came). The VM
  // name is the order's key: the handler adopts the VM of that name when
  // the engine has one that no service row carries, and creates it
  // otherwise. Claims as for createVM.
  virtual void resumeVm(const DueTask& task, const CreationPlan& plan) = 0;
  // Starts the machine (task.relatedUuid) once the engine reports it down
  // or suspended, then switches the task off; otherwise leaves it for the
  // next run.
  virtual void VMInitialization(const DueTask& task) = 0;
  // Reads a creation task once, when it is selected; the plan of a handler
  // that keeps nothing claims no name.
  virtual std::unique_ptr<CreationPlan> planCreation(const DueTask& task) const {
    (void)task;
    return std::make_unique<CreationPlan>();
  }
};

}  // namespace quillon
