// Writing task rows and replaying a stored request.
#pragma once

#include <string>

#include "base/result.h"
#include "store/store.h"
#include "tasks/task_document.h"
#include "transport/outbound.h"

namespace quillon {

// Sets the task's `active` flag; a failure prints a diagnostic line only.
void toggleTask(TaskStore& store, const std::string& taskId, int active);

// Sends the document's request (method, url, "JSON" as body, every header
// in order, a repeated name sending each value) and returns the reply
// body whatever its status. Errors are those of HttpClient::send.
Result<std::string> runAPICall(HttpClient& client, const AddVMTask& apiCall);

}  // namespace quillon
