// An in-memory engine for unit tests: canned replies by request target
// below the engine API, every request kept for inspection.
#pragma once

#include <string>

#include "engine/engine_client.h"
#include "support/recording_http.h"

namespace enginetest {

inline const std::string kBase = "https://engine.test";
inline const std::string kApi = kBase + "/ovirt-engine/api";

// The engine's side of the recording client: targets below kApi; a target
// without a reply answers the engine's empty 404.
class FakeHttp : public qtest::RecordingHttp {
 public:
  FakeHttp() : RecordingHttp(kApi) {}
};

// A VM's statistics list in the engine's order (installed memory, used
// memory, guest, hypervisor and total CPU; ids s0..s4) and the three
// single statistics the usage lookup reads, with the given datums.
inline void statisticsOf(FakeHttp& http, const std::string& vm, const std::string& installed,
                         const std::string& used, const std::string& cpu) {
  std::string list = R"({"statistic":[)";
  const char* names[] = {"memory.installed", "memory.used", "cpu.current.guest",
                         "cpu.current.hypervisor", "cpu.current.total"};
  for (int i = 0; i < 5; ++i) {
    if (i) list += ",";
    list += std::string(R"({"name":")") + names[i] + R"(","id":"s)" + std::to_string(i) +
            R"(","values":{"value":[{"datum":0}]}})";
  }
  http.answer("/vms/" + vm + "/statistics", 200, list + "]}");
  auto one = [&](int i, const std::string& datum) {
    http.answer("/vms/" + vm + "/statistics/s" + std::to_string(i), 200,
                R"({"values":{"value":[{"datum":)" + datum + "}]}}");
  };
  one(0, installed);
  one(1, used);
  one(4, cpu);
}

inline std::shared_ptr<quillon::EngineClient> engineOver(std::shared_ptr<FakeHttp> http) {
  return quillon::makeEngineClient({kBase, "admin@internal", "AdminPass1"}, std::move(http));
}

}  // namespace enginetest
