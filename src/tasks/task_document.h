// The stored API call of a bring-up task (`addVMTask`): a request that a
// later scheduler run replays.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillon {

struct TaskHeader {
  std::string Name;
  std::string Value;
};

struct AddVMTask {
  std::string url;
  std::string JSON;  // the request body as text
  std::string method;
  std::vector<TaskHeader> headers;  // in sending order
};

// The document with two-blank indentation, members in the order above; a
// header's Name or Value that is empty is left out, no headers is null.
std::string writeAddVMTask(const AddVMTask& task);

// Reads a stored document leniently (member names in any letter case,
// unknown members ignored, missing ones empty). Text that is not JSON
// yields an empty document and sets `error` when given.
AddVMTask readAddVMTask(std::string_view text, std::string* error = nullptr);

}  // namespace quillon
