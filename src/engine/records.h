// The entries the engine lookups give for a VM's disks and NICs, with
// their members in reply order, and the one function that writes each.
#pragma once

#include <string>

#include "base/json_reply.h"

namespace quillon {

struct DiskEntry {
  std::string name, totalSize, actualSize;
};

struct NicEntry {
  struct Reported {
    std::string mac, ipv4, ipv6;
  };
  std::string mac;
  std::string ipv4 = "1.1.1.1";  // fixed placeholders: the guest's own
  std::string ipv6 = "Null";     // addresses are under reportedDevices
  Reported reportedDevices;
};

Json toJson(const DiskEntry& d);
Json toJson(const NicEntry& n);

}  // namespace quillon
