// The lookups never fail their callers for a bad engine reply: they degrade
// to empty results and leave a diagnostic line on standard output.
#include "engine/lookups.h"

#include <cstdio>
#include <cstdlib>

#include "base/log.h"

namespace quillon {
namespace {

void noteDecodeFailure(const char* what, const std::string& error) {
  printLine(std::string("Error in ") + what + ": " + error);
}

// The largest finite double needs 317 characters in this format (sign, 309 digits, point, six
// decimals), so the buffer holds any value untruncated.
std::string sixDecimals(double v) {
  char buf[512];
  std::snprintf(buf, sizeof(buf), "%.6f", v);
  return buf;
}

// One error stands for every way a VM's usage can fail, so callers cannot tell a 404 from a short
// list or a missing value.
Error unexpected() { return makeError(ErrorKind::kBadReply, "unexpected Error"); }

}  // namespace

namespace {

// Shared by login() and addEngineUserId(), so a direct read and a round read give the same
// document and diagnostics. Without a reply the document is empty, but a reply that fails to
// decode still yields the members read before the failure.
OvirtObject loginFrom(const Result<Decoded<OvirtObject>>& root) {
  if (!root) {
    printLine(root.error().text);
    return {};
  }
  if (!root->decoded) noteDecodeFailure("login", root->error);
  return root->doc;
}

// Unlike loginFrom() and diskEntry(), this drops a partly decoded document entirely, so a caller
// gets the complete list or none. A missing reply gives an empty list without a diagnostic.
std::vector<NICEntry> nicEntries(const Result<Decoded<VMNIC>>& nics) {
  if (!nics) return {};
  if (!nics->decoded) {
    noteDecodeFailure("listNIC", nics->error);
    return {};
  }
  std::vector<NICEntry> out;
  for (const Nic& nic : nics->doc.nic) {
    NICEntry e;
    e.mac = nic.mac;
    // A NIC without reported devices still gets its entry, with the reported members blank, so the
    // size of the result remains the VM's NIC count, which vmDetails reports.
    if (!nic.reported_devices.empty()) {
      const ReportedDevice& first = nic.reported_devices.front();
      e.reported_devices.mac = first.mac;
      // Taken by position: the guest agent lists the IPv4 address first.
      if (first.ips.size() >= 2) {
        e.reported_devices.IPv4 = first.ips[0];
        e.reported_devices.IPv6 = first.ips[1];
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The braces fill DiskEntry by position: alias becomes Name, provisioned_size TotalSize and
// actual_size ActualSize. Reordering that struct's members would silently swap them here.
DiskEntry diskEntry(const Result<Decoded<DiskDetail>>& disk) {
  if (!disk) return {};
  if (!disk->decoded) noteDecodeFailure("DiskDetails", disk->error);
  return {disk->doc.alias, disk->doc.provisioned_size, disk->doc.actual_size};
}

// Taken by value so that the id list can be moved out of the reply instead of copied.
std::vector<std::string> diskIdsFrom(Result<Decoded<ListDisks>> attachments) {
  if (!attachments) return {};
  if (!attachments->decoded) {
    noteDecodeFailure("listDisks", attachments->error);
    return {};
  }
  return std::move(attachments->doc.diskIds);
}

}  // namespace

OvirtObject login(EngineClient& engine, const std::string& credential) {
  return loginFrom(engine.apiRoot(credential));
}

std::string engineUserId(EngineClient& engine, const std::string& credential) {
  return login(engine, credential).authenticated_user.id;
}

// Asks with the administrative credential, so the answer does not depend on what a caller may see.
// The HTTP status is not examined: whether the body decodes decides between the VM's status and
// "".
std::string vmStatus(EngineClient& engine, const std::string& vmId) {
  auto vm = engine.vm(vmId, engine.adminCredential());
  if (!vm) {
    printLine("Error in vmStatus  " + vm.error().text);
    return "";
  }
  if (!vm->decoded) {
    printLine("Error in vmStatus  " + vm->error);
    return "";
  }
  return vm->doc.status;
}

std::vector<NICEntry> listNIC(EngineClient& engine, const std::string& vmId,
                              const std::string& credential) {
  return nicEntries(engine.nics(vmId, credential));
}

DiskEntry DiskDetails(EngineClient& engine, const std::string& diskId,
                      const std::string& credential) {
  return diskEntry(engine.disk(diskId, credential));
}

// Two steps, because the disk requests need the ids from the attachment list. The limit given to
// run() equals the number of disks, so they may all be in flight together.
std::vector<DiskEntry> listDisks(EngineClient& engine, const std::string& vmId,
                                 const std::string& credential) {
  const std::vector<std::string> ids = diskIdsFrom(engine.diskAttachments(vmId, credential));
  std::vector<DiskEntry> out;
  EngineRound round;
  addDisks(round, ids, credential, out);
  round.run(engine, ids.size());
  return out;
}

void addEngineUserId(EngineRound& round, const std::string& credential, std::string& out) {
  round.read<OvirtObject>(apiRootRequest(credential), [&out](Result<Decoded<OvirtObject>> r) {
    out = loginFrom(r).authenticated_user.id;
  });
}

void addNICs(EngineRound& round, const std::string& vmId, const std::string& credential,
             std::vector<NICEntry>& out) {
  round.read<VMNIC>(nicsRequest(vmId, credential),
                    [&out](Result<Decoded<VMNIC>> r) { out = nicEntries(r); });
}

void addDisk(EngineRound& round, const std::string& diskId, const std::string& credential,
             DiskEntry& out) {
  round.read<DiskDetail>(diskRequest(diskId, credential),
                         [&out](Result<Decoded<DiskDetail>> r) { out = diskEntry(r); });
}

void addDisks(EngineRound& round, const std::vector<std::string>& diskIds,
              const std::string& credential, std::vector<DiskEntry>& out) {
  // Sized before any handler takes a reference to its slot; growing the vector afterwards could
  // move the entries and leave those references dangling. A disk that cannot be read keeps an
  // empty entry, so positions still match `diskIds`.
  out.resize(diskIds.size());
  for (size_t i = 0; i < diskIds.size(); ++i) addDisk(round, diskIds[i], credential, out[i]);
}

void addDiskIds(EngineRound& round, const std::string& vmId, const std::string& credential,
                std::vector<std::string>& out) {
  round.read<ListDisks>(diskAttachmentsRequest(vmId, credential),
                        [&out](Result<Decoded<ListDisks>> r) { out = diskIdsFrom(std::move(r)); });
}

Result<VmUsage> vmStatistics(EngineClient& engine, const std::string& credential,
                             const std::string& vmId) {
  EngineRound first;
  // One id gives exactly one result, so front() is always there to move from.
  return std::move(vmStatistics(engine, credential, {vmId}, first, 1).front());
}

std::vector<Result<VmUsage>> vmStatistics(EngineClient& engine, const std::string& credential,
                                          const std::vector<std::string>& vmIds, EngineRound& first,
                                          size_t atOnce) {
  struct Reading {
    bool failed = false;
    std::vector<std::string> ids;  // of the statistics, in the list's order
    std::string texts[3];
  };
  // Given its full length here and not resized later, since the handlers below hold references to
  // its elements. They run on the calling thread, so the elements need no lock.
  std::vector<Reading> reads(vmIds.size());
  for (size_t v = 0; v < vmIds.size(); ++v) {
    first.read<VMStatistics>(statisticsRequest(vmIds[v], credential),
                             [&r = reads[v]](Result<Decoded<VMStatistics>> list) {
                               if (!list) {
                                 r.failed = true;
                                 return;
                               }
                               printLine("Code:  " + std::to_string(list->status));
                               if (list->status == 404) {
                                 r.failed = true;
                                 return;
                               }
                               if (!list->decoded)
                                 printLine("Error in vmStatistics 3:  " + list->error);
                               // Position 4 is the highest one picked below, so five entries are
                               // the least that will do. A list that decoded only in part is still
                               // used if it got that far.
                               if (list->doc.statistic.size() < 5) {
                                 r.failed = true;
                                 return;
                               }
                               for (const Statistic& s : list->doc.statistic) r.ids.push_back(s.id);
                             });
  }
  // Must finish before the loop below, which builds its requests from the ids these handlers
  // store.
  first.run(engine, atOnce);

  // Position in the list, and the diagnostic prefix of its single request.
  struct Pick {
    size_t position;
    const char* label;
  };
  // The index of a pick is also its index in `texts`: CPU in 0, used memory in 1, installed memory
  // in 2.
  const Pick picks[3] = {{4, "Error in vmStatistics 4 "},
                         {1, "Error in vmStatistics 5: "},
                         {0, "Error in vmStatistics 6: "}};
  // One round per pick, each finished before the next is built, so a VM that fails in one is left
  // out of the rest. Three VMs that all succeed cost three list requests and then three rounds of
  // three, twelve in all.
  for (int i = 0; i < 3; ++i) {
    EngineRound round;
    for (size_t v = 0; v < vmIds.size(); ++v) {
      Reading& r = reads[v];
      if (r.failed) continue;
      // `r` and `pick` refer to arrays that outlive the round, while `i` is copied because the
      // handler runs after this statement.
      round.read<ItemUsage>(statisticRequest(vmIds[v], r.ids[picks[i].position], credential),
                            [&r, &pick = picks[i], i](Result<Decoded<ItemUsage>> item) {
                              if (!item) {
                                r.failed = true;
                                return;
                              }
                              if (!item->decoded)
                                printLine(std::string(pick.label) + " " + item->error);
                              // Only a missing value fails the VM; a reply with a decoding error
                              // still counts if its first value was read.
                              if (item->doc.values.empty()) {
                                r.failed = true;
                                return;
                              }
                              r.texts[i] = sixDecimals(item->doc.values.front().number);
                            });
    }
    round.run(engine, atOnce);
  }

  std::vector<Result<VmUsage>> out;
  out.reserve(vmIds.size());
  // Each VM adds exactly one result, an error included, which keeps the results aligned with
  // `vmIds`.
  for (const Reading& r : reads) {
    if (r.failed) {
      out.push_back(unexpected());
      continue;
    }
    VmUsage usage;
    // The process keeps the C locale, so "." is the decimal point both ways.
    usage.cpu = std::strtod(r.texts[0].c_str(), nullptr);
    // Both are rounded to float first and divided as doubles: "1073741824.000000" used of
    // "4294967296.000000" gives 0.25, whereas 16777217 would be read as 16777216.
    float used = std::strtof(r.texts[1].c_str(), nullptr);
    float total = std::strtof(r.texts[2].c_str(), nullptr);
    usage.memory = static_cast<double>(used) / static_cast<double>(total);
    out.push_back(usage);
  }
  return out;
}

}  // namespace quillon
