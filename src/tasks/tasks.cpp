// Callers of toggleTask cannot act on a failure (the customer's
// request is answered or long gone), so the operator gets a line instead.
#include "tasks/tasks.h"

#include "base/log.h"

namespace quillon {

void toggleTask(TaskStore& store, const std::string& taskId, int active) {
  Result<Unit> r = store.setTaskActive(taskId, active);
  if (!r) printLine("toggleTask " + taskId + ": " + r.error().text);
}

Result<std::string> runAPICall(HttpClient& client, const AddVMTask& apiCall) {
  HttpRequest req;
  req.method = apiCall.method;
  req.url = apiCall.url;
  req.body = apiCall.JSON;
  for (const TaskHeader& h : apiCall.headers) req.headers.emplace_back(h.Name, h.Value);
  Result<HttpResponse> resp = client.send(req);
  if (!resp) return resp.error();
  return std::move(resp.value().body);
}

}  // namespace quillon
