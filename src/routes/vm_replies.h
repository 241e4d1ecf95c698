// The reply records of the VM inventory, metrics and template routes, with
// their members in reply order, and the one function that writes each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_reply.h"
#include "engine/records.h"
#include "routes/envelope.h"

namespace quillon {

struct VMEntry {
  std::string fqdn;
  int64_t start_time = 0;
  std::string status, name, description, comment, id;
  std::string cores, sockets, threads;  // cpu.topology
  std::string memory;
  int64_t creation_time = 0;
  std::vector<DiskEntry> Disk;
  std::vector<NICEntry> NIC;
};

struct listVMResponse {
  std::vector<VMEntry> vm;
  std::string message, origin;
  int code = 0;
};

struct vmDetailsResponse {
  struct Message {
    std::string Disk, Memory, CPU, NIC, Traffic, Status, Name, Template;
  };
  Message message;
  std::string origin;
  int code = 0;
};

struct StatisticEntry {
  std::string kind, type, unit;
  std::vector<int64_t> values;  // values.value[].datum
  std::string name, description;
};

struct VMStatisticsResponse {
  std::vector<StatisticEntry> statistic;
  std::string message, origin;
  int code = 0;
};

struct templateListResponse {
  std::vector<std::string> Data;  // template names, each written as {"name": ...}
  std::string message, origin;
  int code = 0;
};

Json toJson(const VMEntry& v);
Json toJson(const listVMResponse& r);
Json toJson(const vmDetailsResponse& r);
Json toJson(const StatisticEntry& s);
Json toJson(const VMStatisticsResponse& r);
Json toJson(const templateListResponse& r);

}  // namespace quillon
