// Start tasks: what a start or reset request leaves for the scheduler, a
// bring-up task (type 1) that starts the VM once the engine reports it down.
#pragma once

#include <string>

#include "orders/placing.h"
#include "store/store.h"

namespace quillon {

// An engine VM id a start task may carry: at most 255 bytes of UTF-8.
bool vmIdAcceptable(const std::string& vmId);

enum class StartTask {
  kStored,     // stored, active
  kNotStored,  // not the caller's VM, or a bring-up of it is already pending
  kFailed,     // the database failed: nothing will start the VM
};

// Stores a start task for `vmId` (description "VM Start", the action body
// and `credential` sealed under the current key) when a service row of
// `uid` carries the VM and no bring-up of it is pending; only then is its
// identifier recorded as issued for "APIGW-Ovirt".
StartTask storeStartTask(OrderStore& orders, IdentifierStore& identifiers, const OrderKeys& keys,
                         const std::string& credential, const std::string& uid,
                         const std::string& vmId);

}  // namespace quillon
