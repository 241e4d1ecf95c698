// libFuzzer target: the stored task documents (the bring-up request and
// the creation request) read leniently; a bring-up document reads the same
// after it is written back.
#include <cstdint>
#include <string>

#include "orders/documents.h"
#include "tasks/task_document.h"

namespace {

bool same(const quillon::AddVMTask& a, const quillon::AddVMTask& b) {
  if (a.url != b.url || a.JSON != b.JSON || a.method != b.method) return false;
  if (a.headers.size() != b.headers.size()) return false;
  for (size_t i = 0; i < a.headers.size(); ++i)
    if (a.headers[i].Name != b.headers[i].Name || a.headers[i].Value != b.headers[i].Value)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quillon::AddVMTask task = quillon::readAddVMTask(text);
  quillon::AddVMTask again = quillon::readAddVMTask(quillon::writeAddVMTask(task));
  if (!same(task, again)) __builtin_trap();
  (void)quillon::readAddVMRequest(text);
  return 0;
}
