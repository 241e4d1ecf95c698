// An in-memory engine for the engine unit tests: canned replies by request
// target, every request kept for inspection.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engine_client.h"
#include "http/outbound.h"

namespace enginetest {

inline const std::string kBase = "https://engine.test";
inline const std::string kApi = kBase + "/ovirt-engine/api";

class FakeHttp : public quillon::HttpClient {
 public:
  // `target` is the path and query below kApi, e.g. "/vms/x/nics?follow=...".
  void answer(const std::string& target, int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_[kApi + target] = {status, std::move(body), false};
  }
  void unreachable(const std::string& target) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_[kApi + target] = {0, "", true};
  }

  quillon::Result<quillon::HttpResponse> send(const quillon::HttpRequest& request) override {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.push_back(request);
    auto it = replies_.find(request.url);
    if (it == replies_.end()) return quillon::HttpResponse{404, {}, ""};  // the engine's empty 404
    if (it->second.unreachable)
      return quillon::makeError(quillon::ErrorKind::kUnreachable, "connection refused");
    return quillon::HttpResponse{it->second.status, {}, it->second.body};
  }

  std::vector<quillon::HttpRequest> sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  std::vector<std::string> urls() {
    std::vector<std::string> out;
    for (const auto& r : sent()) out.push_back(r.url);
    return out;
  }

 private:
  struct Canned {
    int status;
    std::string body;
    bool unreachable;
  };
  std::mutex mu_;
  std::map<std::string, Canned> replies_;
  std::vector<quillon::HttpRequest> sent_;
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
