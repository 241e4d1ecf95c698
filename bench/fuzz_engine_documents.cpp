// libFuzzer target: the engine's documents read leniently; the first byte
// picks the document, the rest is the reply body.
#include <cstdint>
#include <string>

#include "engine/documents.h"

namespace {

template <class T>
void decodeOne(std::string_view body) {
  T doc;
  std::string error;
  // A body that is not JSON is reported, never thrown.
  if (!quillon::decode(body, doc, error) && error.empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 12) {
    case 0:
      decodeOne<quillon::OvirtObject>(body);
      break;
    case 1:
      decodeOne<quillon::listVMs>(body);
      break;
    case 2:
      decodeOne<quillon::Vm>(body);
      break;
    case 3:
      decodeOne<quillon::VMNIC>(body);
      break;
    case 4:
      decodeOne<quillon::ListDisks>(body);
      break;
    case 5:
      decodeOne<quillon::DiskDetail>(body);
      break;
    case 6:
      decodeOne<quillon::VMStatistics>(body);
      break;
    case 7:
      decodeOne<quillon::Statistic>(body);
      break;
    case 8:
      decodeOne<quillon::templateList>(body);
      break;
    case 9:
      decodeOne<quillon::graphicConsoleList>(body);
      break;
    case 10:
      decodeOne<quillon::vnc>(body);
      break;
    default:
      (void)quillon::readConsoleFile(body);
      break;
  }
  return 0;
}
