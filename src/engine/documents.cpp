// The engine writes most numbers as strings and wraps every list in a
// member named after its item; an empty list comes back as "{ }", which
// reads here as a document without that member.
#include "engine/documents.h"

#include <limits>

#include "base/lenient.h"

namespace quillon {
namespace {

using lenient::at;
using lenient::Doc;
using lenient::list;
using lenient::path;
using lenient::text;

// Parses `body` as a JSON object (or null); anything else is an error.
bool parseObject(std::string_view body, Doc& doc, std::string& error) {
  error.clear();
  doc = lenient::parse(body, &error);
  if (!error.empty()) return false;
  if (doc.is_null() || doc.is_object()) return true;
  error = std::string("document is a JSON ") + doc.type_name() + ", not an object";
  doc = Doc();
  return false;
}

EngineRef readRef(const Doc& v) { return {text(v, "href"), text(v, "id")}; }

Datum readDatum(const Doc& v) {
  Datum d;
  if (!v.is_number()) return d;
  d.number = v.get<double>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      d.integer = static_cast<int64_t>(u);
  } else if (v.is_number_integer()) {
    d.integer = v.get<int64_t>();
  }
  return d;
}

Vm readVm(const Doc& v) {
  Vm vm;
  vm.fqdn = text(v, "fqdn");
  vm.start_time = lenient::integer(v, "start_time");
  vm.status = text(v, "status");
  vm.name = text(v, "name");
  vm.description = text(v, "description");
  vm.comment = text(v, "comment");
  vm.id = text(v, "id");
  const Doc& topology = path(v, {"cpu", "topology"});
  vm.topology = {text(topology, "cores"), text(topology, "sockets"), text(topology, "threads")};
  vm.memory = text(v, "memory");
  vm.creation_time = lenient::integer(v, "creation_time");
  return vm;
}

Statistic readStatistic(const Doc& v) {
  Statistic s;
  s.kind = text(v, "kind");
  s.type = text(v, "type");
  s.unit = text(v, "unit");
  s.name = text(v, "name");
  s.description = text(v, "description");
  s.id = text(v, "id");
  for (const Doc& value : list(path(v, {"values", "value"})))
    s.values.push_back(readDatum(at(value, "datum")));
  return s;
}

}  // namespace

bool decode(std::string_view body, OvirtObject& out, std::string& error) {
  Doc d;
  bool ok = parseObject(body, d, error);
  out = OvirtObject{};
  const Doc& product = at(d, "product_info");
  out.product_info.name = text(product, "name");
  const Doc& version = at(product, "version");
  out.product_info.version = {text(version, "build"), text(version, "full_version"),
                              text(version, "major"), text(version, "minor"),
                              text(version, "revision")};
  const Doc& special = at(d, "special_objects");
  out.special_objects = {readRef(at(special, "blank_template")), readRef(at(special, "root_tag"))};
  out.time = lenient::integer(d, "time");
  out.authenticated_user = readRef(at(d, "authenticated_user"));
  out.effective_user = readRef(at(d, "effective_user"));
  for (const Doc& l : list(d, "link")) out.link.push_back({text(l, "href"), text(l, "rel")});
  return ok;
}

bool decode(std::string_view body, listVMs& out, std::string& error) {
  Doc d;
  bool ok = parseObject(body, d, error);
  out.vm.clear();
  for (const Doc& v : list(d, "vm")) out.vm.push_back(readVm(v));
  return ok;
}

bool decode(std::string_view body, Vm& out, std::string& error) {
  Doc d;
  bool ok = parseObject(body, d, error);
  out = readVm(d);
  return ok;
}

bool decode(std::string_view body, VMNIC& out, std::string& error) {
  Doc d;
  bool ok = parseObject(body, d, error);
  out.nic.clear();
  for (const Doc& n : list(d, "nic")) {
    Nic nic;
    nic.mac = text(path(n, {"mac", "address"}));
    for (const Doc& dev : list(path(n, {"reported_devices", "reported_device"}))) {
      ReportedDevice rd;
      rd.mac = text(path(dev, {"mac", "address"}));
      for (const Doc& ip : list(path(dev, {"ips", "ip"}))) rd.ips.push_back(text(ip, "address"));
      nic.reported_devices.push_back(std::move(rd));
    }
    out.nic.push_back(std::move(nic));
  }
  return ok;
}

bool decode(std::string_view body, ListDisks& out, std::string& error) {
  Doc d;
  bool ok = parseObject(body, d, error);
  out.diskIds.clear();
  for (const Doc& a : list(d, "disk_attachment"))
    out.diskIds.push_back(text(path(a, {"disk", "id"})));
  return ok;
}

bool decode(std::string_view body, DiskDetail& out, std::string& error) {
  Doc d;
  bool ok = parseObject(body, d, error);
  out = {text(d, "alias"), text(d, "provisioned_size"), text(d, "actual_size")};
  return ok;
}

bool decode(std::string_view body, VMStatistics& out, std::string& error) {
  Doc d;
  bool ok = parseObject(body, d, error);
  out.statistic.clear();
  for (const Doc& s : list(d, "statistic")) out.statistic.push_back(readStatistic(s));
  return ok;
}

bool decode(std::string_view body, Statistic& out, std::string& error) {
  Doc d;
  bool ok = parseObject(body, d, error);
  out = readStatistic(d);
  return ok;
}

bool decode(std::string_view body, templateList& out, std::string& error) {
  Doc d;
  bool ok = parseObject(body, d, error);
  out.names.clear();
  for (const Doc& t : list(d, "template")) out.names.push_back(text(t, "name"));
  return ok;
}

std::optional<ConsoleFile> readConsoleFile(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; lines.size() < 5;) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (lines.size() < 5) return std::nullopt;
  std::string values[3];
  for (int i = 0; i < 3; ++i) {
    std::string_view line = lines[2 + i];
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(eq + 1);
    values[i] = std::string(rest.substr(0, rest.find('=')));
  }
  return ConsoleFile{values[0], values[1], values[2]};
}

bool decode(std::string_view body, graphicConsoleList& out, std::string& error) {
  Doc d;
  bool ok = parseObject(body, d, error);
  out.graphics_console.clear();
  for (const Doc& c : list(d, "graphics_console"))
    out.graphics_console.push_back({text(c, "id"), text(c, "protocol")});
  return ok;
}

bool decode(std::string_view body, vnc& out, std::string& error) {
  Doc d;
  bool ok = parseObject(body, d, error);
  out.remote_viewer_connection_file = text(d, "remote_viewer_connection_file");
  return ok;
}

}  // namespace quillon
