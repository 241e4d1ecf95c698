// What the periodic job hands due tasks to: the provisioning steps
// `createVM` (type 0) and `VMInitialization` (type 1). The composition root
// makes them (src/provisioning/) and passes them to the scheduler.
#pragma once

#include "store/store.h"

namespace quillon {

enum class CreationSent {
  kNotSent,  // the request certainly never left (not built, connection refused)
  kSent,     // it went out, or may have (a reply cut short counts as sent)
};

class TaskHandlers {
 public:
  virtual ~TaskHandlers() = default;
  // Creates the machine of a paid order (task.relatedUuid is the invoice,
  // task.apiCall the stored request). The job has already switched the
  // task off; on kNotSent it switches it back on for a later run, so a
  // creation request is sent at most once.
  virtual CreationSent createVM(const DueTask& task) = 0;
  // Starts the machine (task.relatedUuid) once the engine reports it down
  // or suspended, then switches the task off; otherwise leaves it for the
  // next run.
  virtual void VMInitialization(const DueTask& task) = 0;
};

}  // namespace quillon
