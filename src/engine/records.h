// The entries the engine lookups give for a VM's disks and NICs, with
// their members in reply order, and the one function that writes each.
#pragma once

#include <string>

#include "base/json_reply.h"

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

Json toJson(const DiskEntry& d);
Json toJson(const NICEntry& n);

}  // namespace quillon
