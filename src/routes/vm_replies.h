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

struct VmEntry {
  std::string fqdn;
  int64_t startTime = 0;
  std::string status, name, description, comment, id;
  std::string cores, sockets, threads;  // cpu.topology
  std::string memory;
  int64_t creationTime = 0;
  std::vector<DiskEntry> disks;
  std::vector<NicEntry> nics;
};

struct VmListReply {
  std::vector<VmEntry> vm;
  std::string message, origin;
  int code = 0;
};

struct VmDetailsReply {
  struct Message {
    std::string disk, memory, cpu, nic, traffic, status, name, templateName;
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

struct VmStatisticsReply {
  std::vector<StatisticEntry> statistic;
  std::string message, origin;
  int code = 0;
};

struct TemplateListReply {
  std::vector<std::string> names;  // template names, each written as {"name": ...}
  std::string message, origin;
  int code = 0;
};

Json toJson(const VmEntry& v);
Json toJson(const VmListReply& r);
Json toJson(const VmDetailsReply& r);
Json toJson(const StatisticEntry& s);
Json toJson(const VmStatisticsReply& r);
Json toJson(const TemplateListReply& r);

}  // namespace quillon
