// The engine lookups the VM handlers and the dashboard are built from: the
// identity probe, the administrative status lookup, a VM's NICs and disks,
// and its current usage.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "engine/documents.h"
#include "engine/engine_client.h"
#include "engine/records.h"

namespace quillon {

// The API root as the engine shows it to `credential`. A refused credential
// (the engine's HTML 401) or an unreachable engine gives an empty document,
// so the engine user identifier is "" rather than an error.
OvirtObject login(EngineClient& engine, const std::string& credential);

// authenticated_user.id of login(): the engine user identifier.
std::string engineUserId(EngineClient& engine, const std::string& credential);

// The `status` of a VM, asked with the administrative credential; "" when
// the VM is unknown, the id empty or the exchange fails (each failure
// writes an "Error in vmStatus " line).
std::string vmStatus(EngineClient& engine, const std::string& vmId);

// The NICs of a VM in the engine's order; empty on any failure.
std::vector<NICEntry> listNIC(EngineClient& engine, const std::string& vmId,
                              const std::string& credential);

// One disk's name and sizes, the engine's strings unchanged; empty members
// when the disk cannot be read.
DiskEntry DiskDetails(EngineClient& engine, const std::string& diskId,
                      const std::string& credential);

// The disks attached to a VM, in the engine's order; empty when the
// attachment list cannot be read. The disks are read together, in one round.
std::vector<DiskEntry> listDisks(EngineClient& engine, const std::string& vmId,
                                 const std::string& credential);

// The lookups above as reads of a round (EngineRound): each fills `out`
// when the round has run, as the lookup would have returned it, with the
// same diagnostics. `out` must stay in place until then.
void addEngineUserId(EngineRound& round, const std::string& credential, std::string& out);
void addNICs(EngineRound& round, const std::string& vmId, const std::string& credential,
             std::vector<NICEntry>& out);
void addDisk(EngineRound& round, const std::string& diskId, const std::string& credential,
             DiskEntry& out);
// addDisk() for each of `diskIds`, into `out` made as long as the list.
void addDisks(EngineRound& round, const std::vector<std::string>& diskIds,
              const std::string& credential, std::vector<DiskEntry>& out);
// The ids of the disks attached to a VM, in the engine's order; empty when
// the attachment list cannot be read (listDisks' first step).
void addDiskIds(EngineRound& round, const std::string& vmId, const std::string& credential,
                std::vector<std::string>& out);

struct VmUsage {
  double cpu = 0;     // current total CPU usage
  double memory = 0;  // used / installed memory (inf or nan when installed is 0)
};

// The current usage of a VM, from four requests made one after the other:
// the statistics list, then the statistics at positions 4 (CPU), 1 (used
// memory) and 0 (installed memory). Each value goes through "%.6f"; memory
// is then read back at single precision. Fails with "unexpected Error" when
// the list answers 404 or any exchange fails, or the statistics needed are
// missing. Writes the "Code: " line and the decode diagnostics.
Result<VmUsage> vmStatistics(EngineClient& engine, const std::string& credential,
                             const std::string& vmId);

// vmStatistics() of several VMs, by rounds: every VM's statistics list in
// `first` (with whatever else the caller put there), then each of the three
// single statistics for every VM still going, at most `atOnce` requests at
// a time. The results are in the order of `vmIds`.
std::vector<Result<VmUsage>> vmStatistics(EngineClient& engine, const std::string& credential,
                                          const std::vector<std::string>& vmIds, EngineRound& first,
                                          size_t atOnce);

}  // namespace quillon
