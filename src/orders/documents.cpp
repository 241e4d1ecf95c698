// Every value goes through the JSON library, so quotes and backslashes in
// the customer's texts reach the engine as the same characters.
#include "orders/documents.h"

#include <strings.h>

#include "base/lenient.h"

namespace quillon {
namespace {

// Between the owner's engine user id and the chosen name of a machine.
constexpr const char* kOwnerSeparator = "-_-";

// An empty name or value is left out of its object rather than written as an empty string.
Json headerList(const std::vector<TaskHeader>& headers) {
  return listOrNull(headers, [](const TaskHeader& h) {
    Json o = Json::object();
    if (!h.Name.empty()) o["Name"] = h.Name;
    if (!h.Value.empty()) o["Value"] = h.Value;
    return o;
  });
}

// The value stays a JSON string even when the type says "int": a nic count of 1 is stored as "1".
Json detail(const char* name, const std::string& value, const char* type) {
  Json d;
  d["name"] = name;
  d["value"] = value;
  d["type"] = type;
  return d;
}

}  // namespace

// Indent -1 puts everything on one line. Bytes that are not valid UTF-8 become the replacement
// character; the default handler would throw on them.
std::string compactJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// User id "42" and name "web" give "42-_-web"; withoutOwnerPrefix relies on the same separator to
// undo this.
std::string orderVmName(const std::string& engineUserId, const std::string& VmName) {
  return engineUserId + kOwnerSeparator + VmName;
}

std::string withoutOwnerPrefix(const std::string& engineName, const std::string& engineUserId) {
  const std::string prefix = engineUserId + kOwnerSeparator;
  // Only a prefix at the very start is cut, so a name under another user's id comes back whole,
  // and a name that is just the prefix gives "".
  if (engineName.compare(0, prefix.size(), prefix) == 0 && engineName.size() >= prefix.size())
    return engineName.substr(prefix.size());
  return engineName;
}

int64_t couponValue(const std::string& coupon) { return lenient::parseInt(coupon); }

// Writes exactly eight entries, as many as readOrderDetails keeps: a ninth would be stored but
// dropped on reading.
std::string orderDetails(const OrderForm& f) {
  Json list = Json::array();
  list.push_back(detail("Period", f.VmPeriod, "int"));
  list.push_back(detail("cpuThread", f.VmCPU, "int"));
  list.push_back(detail("mem", f.VmMem, "int"));
  list.push_back(detail("Disk", f.VmDisk, "int"));
  list.push_back(detail("nic", f.VmNIC, "int"));
  list.push_back(detail("extraBW", f.extraBW, "int"));
  // Unlike the other values, which keep the form's text, the coupon is stored as the number parsed
  // from it.
  list.push_back(detail("coupon", std::to_string(couponValue(f.coupon)), "int"));
  list.push_back(detail("Template", f.VmTempl, "string"));
  return writeJson(list, false);
}

std::array<JSONDetails, 8> readOrderDetails(const std::string& details) {
  std::array<JSONDetails, 8> out;
  lenient::Doc doc = lenient::parse(details);
  const lenient::Doc& entries = lenient::list(doc);
  // Entries past the eighth are ignored; with fewer, the remaining slots keep their default
  // values.
  for (size_t i = 0; i < out.size() && i < entries.size(); ++i) {
    const lenient::Doc& e = entries[i];
    out[i] = {lenient::text(e, "name"), lenient::text(e, "value"), lenient::text(e, "type")};
  }
  return out;
}

// The first entry of that name wins. An absent entry and an empty value both give "", so callers
// cannot tell them apart.
std::string detailValue(const std::array<JSONDetails, 8>& details, std::string_view name) {
  for (const JSONDetails& d : details)
    if (d.name == name) return d.value;
  return "";
}

std::string writeAddVMRequest(const std::string& ovirtURL, const std::string& vmName,
                              const OrderForm& f, const std::string& sealedCredential) {
  Json vm;
  vm["name"] = vmName;
  vm["description"] = f.VmDescr;
  vm["comment"] = f.VmComment;
  vm["cluster"]["name"] = "Default";
  vm["template"]["name"] = f.VmTempl;
  vm["cpu"]["topology"]["sockets"] = "1";
  vm["cpu"]["topology"]["cores"] = "1";
  // With one socket and one core, the thread count alone sets the CPUs: "4" gives 1 x 1 x 4 = 4.
  vm["cpu"]["topology"]["threads"] = f.VmCPU;
  vm["memory"] = f.VmMem;
  vm["memory_policy"]["ballooning"] = "true";
  // Guaranteeing the full size leaves ballooning no memory of this VM to reclaim.
  vm["memory_policy"]["guaranteed"] = f.VmMem;
  vm["memory_policy"]["over_commit"]["percent"] = "10";

  Json doc;
  doc["url"] = ovirtURL + "/ovirt-engine/api/vms";
  doc["JSON"] = std::move(vm);
  doc["method"] = "POST";
  doc["headers"] = headerList({{"Accept", "application/json"},
                               {"Authorization", sealedCredential},
                               {"Content-Type", "application/json"}});
  return writeJson(doc, true);
}

// Only the lenient parse fills `error`; the second parse reports nothing, and on its failure the
// URL, method and headers already read are still returned, with JSON left at its default.
AddVMRequest readAddVMRequest(std::string_view text, std::string* error) {
  AddVMRequest r;
  lenient::Doc doc = lenient::parse(text, error);
  r.url = lenient::text(doc, "url");
  r.method = lenient::text(doc, "method");
  for (const lenient::Doc& h : lenient::list(doc, "headers"))
    r.headers.push_back({lenient::text(h, "Name"), lenient::text(h, "Value")});
  // The description is read again in stored order: the engine gets it as
  // it was written, not re-sorted.
  Json ordered = Json::parse(text, nullptr, false);
  if (!ordered.is_object()) return r;
  auto it = ordered.find("JSON");
  // An exact "JSON" key wins; otherwise the first key equal but for case, such as "json", is
  // taken, and setting `it` ends the loop.
  for (auto m = ordered.begin(); it == ordered.end() && m != ordered.end(); ++m)
    if (m.key().size() == 4 && strncasecmp(m.key().c_str(), "JSON", 4) == 0) it = m;
  if (it != ordered.end()) r.JSON = *it;
  return r;
}

// A missing member and one that is not a string both read as "".
std::string descriptionText(const AddVMRequest& request, const char* member) {
  if (!request.JSON.is_object()) return "";
  auto it = request.JSON.find(member);
  return it != request.JSON.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string requestedVmName(const AddVMRequest& request) {
  return descriptionText(request, "name");
}

// The result holds the root password in readable form, whereas writeStartRequest takes the body
// already sealed.
std::string cloudInitBody(const OrderForm& f, const CloudInitSettings& s) {
  Json nic;
  nic["name"] = "eth0";
  nic["on_boot"] = "true";
  nic["boot_protocol"] = "static";
  nic["ip"]["address"] = s.address;
  nic["ip"]["netmask"] = s.netmask;
  nic["ip"]["gateway"] = s.gateway;

  Json init;
  init["authorized_ssh_keys"] = f.sshKey;
  init["host_name"] = s.hostName;
  init["user_name"] = "root";
  init["root_password"] = f.rootpass;
  init["nic_configurations"]["nic_configuration"] = Json::array({nic});
  init["dns_servers"] = s.dns;

  Json body;
  body["async"] = "true";
  body["use_cloud_init"] = "true";
  body["vm"]["initialization"] = std::move(init);
  return compactJson(body);
}

// Here JSON is the sealed body as one string, not an object as in a creation request.
// Provisioning::start opens it and the Authorization header before sending, and switches the task
// off if either cannot be opened.
std::string writeStartRequest(const std::string& ovirtURL, const std::string& id,
                              const std::string& sealedBody, const std::string& sealedCredential) {
  AddVMTask t;
  t.url = ovirtURL + "/ovirt-engine/api/vms/" + id + "/start";
  t.JSON = sealedBody;
  t.method = "POST";
  t.headers = {{"Version", "4"},
               {"Accept", "application/json"},
               {"Content-Type", "application/json"},
               {"Authorization", sealedCredential}};
  return writeAddVMTask(t);
}

}  // namespace quillon
