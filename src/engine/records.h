// The reply records of the VM inventory, metrics and template routes, with
// their members in reply order, and the one function that writes each.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "http/json_reply.h"

namespace quillon {

struct DiskEntry {
  std::string Name, TotalSize, ActualSize;
};

struct NICEntry {
  struct Reported {
    std::string mac, IPv4, IPv6;
  };
  std::string mac;
  std::string IPv4 = "1.1.1.1";  // fixed placeholders: the guest's own
  std::string IPv6 = "Null";     // addresses are under reported_devices
  Reported reported_devices;
};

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

// One entry of the order details stored with a service row.
struct JSONDetails {
  std::string name, value, type;
};

// Reads the `details` column: a JSON array of JSONDetails in order (Period,
// cpuThread, mem, Disk, nic, extraBW, coupon, Template). Entries past the
// eighth are ignored; absent or unreadable ones read as empty.
std::array<JSONDetails, 8> readOrderDetails(const std::string& details);

// The name a customer sees: `engineName` without the owner prefix
// (`engineUserId` + "-_-") when it begins with exactly that prefix; any
// other name whole.
std::string withoutOwnerPrefix(const std::string& engineName, const std::string& engineUserId);

Json toJson(const DiskEntry& d);
Json toJson(const NICEntry& n);
Json toJson(const VMEntry& v);
Json toJson(const listVMResponse& r);
Json toJson(const vmDetailsResponse& r);
Json toJson(const StatisticEntry& s);
Json toJson(const VMStatisticsResponse& r);
Json toJson(const templateListResponse& r);

}  // namespace quillon
