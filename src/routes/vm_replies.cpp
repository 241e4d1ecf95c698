// Member order here is the reply order clients read; empty lists are null.
#include "routes/vm_replies.h"

namespace quillon {

// Builds the JSON replies for VM lists, VM details, statistics and templates by assigning members
// one at a time, so moving an assignment moves the member. List replies convert their elements
// first, through the entry overloads where the element is a record, and hand message, origin and
// code to appendOutcome last.
Json toJson(const VMEntry& v) {
  Json j;
  j["fqdn"] = v.fqdn;
  j["start_time"] = v.start_time;
  j["status"] = v.status;
  j["name"] = v.name;
  j["description"] = v.description;
  j["comment"] = v.comment;
  j["id"] = v.id;
  Json topology;
  topology["cores"] = v.cores;
  topology["sockets"] = v.sockets;
  topology["threads"] = v.threads;
  // Indexing creates the enclosing "cpu" object here, which places it between "id" and "memory".
  j["cpu"]["topology"] = std::move(topology);
  j["memory"] = v.memory;
  j["creation_time"] = v.creation_time;
  j["Disk"] = listOrNull(v.Disk, [](const DiskEntry& d) { return toJson(d); });
  j["NIC"] = listOrNull(v.NIC, [](const NICEntry& n) { return toJson(n); });
  return j;
}

Json toJson(const listVMResponse& r) {
  Json j;
  j["vm"] = listOrNull(r.vm, [](const VMEntry& v) { return toJson(v); });
  appendOutcome(j, r.message, r.origin, r.code);
  return j;
}

Json toJson(const vmDetailsResponse& r) {
  const auto& m = r.message;
  Json msg;
  msg["Disk"] = m.Disk;
  msg["Memory"] = m.Memory;
  msg["CPU"] = m.CPU;
  msg["NIC"] = m.NIC;
  msg["Traffic"] = m.Traffic;
  msg["Status"] = m.Status;
  msg["Name"] = m.Name;
  msg["Template"] = m.Template;
  Json j;
  // The whole details object goes out as the message, so this reply has no separate payload
  // member.
  appendOutcome(j, std::move(msg), r.origin, r.code);
  return j;
}

Json toJson(const StatisticEntry& s) {
  Json j;
  j["kind"] = s.kind;
  j["type"] = s.type;
  j["unit"] = s.unit;
  // Values 5 and 7 give "values":{"value":[{"datum":5},{"datum":7}]}; with none, "value" is null
  // but the object around it stays.
  j["values"]["value"] = listOrNull(s.values, [](int64_t datum) {
    Json d;
    d["datum"] = datum;
    return d;
  });
  j["name"] = s.name;
  j["description"] = s.description;
  return j;
}

Json toJson(const VMStatisticsResponse& r) {
  Json j;
  j["statistic"] = listOrNull(r.statistic, [](const StatisticEntry& s) { return toJson(s); });
  appendOutcome(j, r.message, r.origin, r.code);
  return j;
}

Json toJson(const templateListResponse& r) {
  Json j;
  // JSON keys are case-sensitive: this one is capitalised, unlike "vm" and "statistic".
  j["Data"] = listOrNull(r.Data, [](const std::string& name) {
    Json t;
    t["name"] = name;
    return t;
  });
  appendOutcome(j, r.message, r.origin, r.code);
  return j;
}

}  // namespace quillon
