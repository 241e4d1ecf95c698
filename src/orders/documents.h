// The documents an order is carried by: the form as it came, the stored
// creation request, the cloud-init start body, the stored bring-up requests
// and the order details of the service record. Pure functions: secrets
// arrive already enciphered.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reply.h"
#include "tasks/task_document.h"

namespace quillon {

// The thirteen form fields of an order, as texts exactly as they came.
struct OrderForm {
  std::string VmName, VmDescr, VmComment, VmTempl, VmCPU, VmMem, VmDisk, VmPeriod, VmNIC, extraBW,
      sshKey, rootpass, coupon;
};

// The deployment's network values for a new machine.
struct CloudInitSettings {
  std::string hostName, address, netmask, gateway, dns;
};

// "<engine user id>-_-<VmName>": the machine's name at the engine, fixed
// when the order is stored.
std::string orderVmName(const std::string& engineUserId, const std::string& VmName);

// The name a customer sees: `engineName` without the owner prefix
// (`engineUserId` + "-_-") when it begins with exactly that prefix; any
// other name whole.
std::string withoutOwnerPrefix(const std::string& engineName, const std::string& engineUserId);

// The coupon's integer value: 0 for a text that is not a decimal integer.
int64_t couponValue(const std::string& coupon);

// The eight {name, value, type} details, compact: Period, cpuThread, mem,
// Disk, nic, extraBW (form texts as they came), coupon (its integer value
// as decimal text), Template.
std::string orderDetails(const OrderForm& form);

// One entry of the order details stored with a service row.
struct JSONDetails {
  std::string name, value, type;
};

// Reads the `details` column: a JSON array of JSONDetails in order (Period,
// cpuThread, mem, Disk, nic, extraBW, coupon, Template). Entries past the
// eighth are ignored; absent or unreadable ones read as empty.
std::array<JSONDetails, 8> readOrderDetails(const std::string& details);

// The value of the first detail of this name; "" when the order has none.
std::string detailValue(const std::array<JSONDetails, 8>& details, std::string_view name);

// The creation request (`AddVMRequest`), two-blank indented: url
// (OvirtURL + "/ovirt-engine/api/vms"), JSON (the VM description, every
// value a string), method "POST", headers Accept, Authorization (the
// enciphered engine credential given), Content-Type. No Version header.
std::string writeAddVMRequest(const std::string& ovirtURL, const std::string& vmName,
                              const OrderForm& form, const std::string& sealedCredential);

struct AddVMRequest {
  std::string url;
  Json JSON;  // the VM description with its members in stored order
  std::string method;
  std::vector<TaskHeader> headers;
};

// Reads a stored creation request leniently (member names in any case;
// missing ones empty, JSON null). Text that is not JSON yields an empty
// request and sets `error` when given.
AddVMRequest readAddVMRequest(std::string_view text, std::string* error = nullptr);

// A text member of a creation request's VM description; "" when it has
// none or the member is not text.
std::string descriptionText(const AddVMRequest& request, const char* member);

// The VM name a creation request asks for (its description's `name`), ""
// when it names none: the one place the name is read back.
std::string requestedVmName(const AddVMRequest& request);

// The cloud-init start body, compact, every value a JSON string.
std::string cloudInitBody(const OrderForm& form, const CloudInitSettings& settings);

// A bring-up request (`addVMTask`) for OvirtURL/ovirt-engine/api/vms/<id>/start
// with the enciphered body and credential given: headers Version, Accept,
// Content-Type, Authorization. An order's initialization task names the
// invoice here; a start task names the VM.
std::string writeStartRequest(const std::string& ovirtURL, const std::string& id,
                              const std::string& sealedBody, const std::string& sealedCredential);

// A body for a peer, compact, exactly as the JSON library writes it.
std::string compactJson(const Json& value);

// The action body every engine action carries: {"async":"true"}.
inline constexpr std::string_view kActionBody = R"({"async":"true"})";

}  // namespace quillon
