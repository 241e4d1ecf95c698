// Member order here is the reply order clients read.
#include "engine/records.h"

namespace quillon {

Json toJson(const DiskEntry& d) {
  Json j;
  j["Name"] = d.Name;
  j["TotalSize"] = d.TotalSize;
  j["ActualSize"] = d.ActualSize;
  return j;
}

Json toJson(const NICEntry& n) {
  Json j;
  j["mac"] = n.mac;
  j["IPv4"] = n.IPv4;
  j["IPv6"] = n.IPv6;
  Json r;
  r["mac"] = n.reported_devices.mac;
  r["IPv4"] = n.reported_devices.IPv4;
  r["IPv6"] = n.reported_devices.IPv6;
  j["reported_devices"] = std::move(r);
  return j;
}

}  // namespace quillon
