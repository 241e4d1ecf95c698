// What the periodic job hands due tasks to: the provisioning steps
// `createVM` (type 0) and `VMInitialization` (type 1).
#pragma once

#include <memory>
#include <string>

namespace quillon {

enum class CreationSent {
  kNotSent,  // the request certainly never left (not built, connection refused)
  kSent,     // it went out, or may have (a reply cut short counts as sent)
};

class TaskHandlers {
 public:
  virtual ~TaskHandlers() = default;
  // Creates the machine of a paid order. The job has already switched the
  // task off; on kNotSent it switches it back on for a later run, so a
  // creation request is sent at most once.
  virtual CreationSent createVM(const std::string& invoice_uuid, const std::string& apiJson,
                                const std::string& uuid) = 0;
  // Starts the machine once the engine reports it down or suspended, then
  // switches the task off; otherwise leaves it for the next run.
  virtual void VMInitialization(const std::string& relatedUuid, const std::string& apiCall,
                                const std::string& uuid) = 0;
};

// Handlers that start-up gives the scheduler instead of its own, when set
// before the server starts (programs embedding the server, tests).
void installTaskHandlers(std::shared_ptr<TaskHandlers> handlers);
std::shared_ptr<TaskHandlers> installedTaskHandlers();

}  // namespace quillon
