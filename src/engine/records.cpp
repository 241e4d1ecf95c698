// Member order here is the reply order clients read.
#include "engine/records.h"

namespace quillon {

Json toJson(const DiskEntry& d) {
  Json j;
  j["Name"] = d.name;
  j["TotalSize"] = d.totalSize;
  j["ActualSize"] = d.actualSize;
  return j;
}

Json toJson(const NicEntry& n) {
  Json j;
  j["mac"] = n.mac;
  j["IPv4"] = n.ipv4;
  j["IPv6"] = n.ipv6;
  Json r;
  r["mac"] = n.reportedDevices.mac;
  r["IPv4"] = n.reportedDevices.ipv4;
  r["IPv6"] = n.reportedDevices.ipv6;
  j["reported_devices"] = std::move(r);
  return j;
}

}  // namespace quillon
