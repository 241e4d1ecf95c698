// Written through the one reply writer, read through the one lenient
// reader, like every other document that crosses a boundary.
#include "tasks/task_document.h"

#include "base/json_reply.h"
#include "base/lenient.h"

namespace quillon {

std::string writeAddVMTask(const AddVMTask& task) {
  Json doc;
  doc["url"] = task.url;
  doc["JSON"] = task.JSON;
  doc["method"] = task.method;
  doc["headers"] = listOrNull(task.headers, [](const TaskHeader& h) {
    Json o = Json::object();
    if (!h.Name.empty()) o["Name"] = h.Name;
    if (!h.Value.empty()) o["Value"] = h.Value;
    return o;
  });
  return writeJson(doc, true);
}

AddVMTask readAddVMTask(std::string_view text, std::string* error) {
  lenient::Doc doc = lenient::parse(text, error);
  AddVMTask t;
  t.url = lenient::text(doc, "url");
  t.JSON = lenient::text(doc, "JSON");
  t.method = lenient::text(doc, "method");
  for (const lenient::Doc& h : lenient::list(doc, "headers"))
    t.headers.push_back({lenient::text(h, "Name"), lenient::text(h, "Value")});
  return t;
}

}  // namespace quillon
