// The engine's documents as this API reads them, and their decoders. Only
// the members some caller uses are kept; everything else is ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

struct EngineRef {
  std::string href;
  std::string id;
};

// The API root: who the engine says the credential belongs to.
struct OvirtObject {
  struct Version {
    std::string build, full_version, major, minor, revision;
  };
  struct ProductInfo {
    std::string name;
    Version version;
  };
  struct SpecialObjects {
    EngineRef blank_template, root_tag;
  };
  struct Link {
    std::string href, rel;
  };
  ProductInfo product_info;
  SpecialObjects special_objects;
  int64_t time = 0;
  EngineRef authenticated_user;  // its id is the engine user identifier
  EngineRef effective_user;
  std::vector<Link> link;
};

// One VM, as the VM list carries it and as GET /vms/{id} answers it.
struct Vm {
  struct Topology {
    std::string cores, sockets, threads;  // decimal digits, as the engine writes them
  };
  std::string fqdn;
  int64_t start_time = 0;  // milliseconds since 1970
  std::string status;
  std::string name;
  std::string description;
  std::string comment;
  std::string id;
  Topology topology;   // cpu.topology
  std::string memory;  // bytes, decimal digits
  int64_t creation_time = 0;
};

struct listVMs {
  std::vector<Vm> vm;
};

struct ReportedDevice {
  std::string mac;               // mac.address
  std::vector<std::string> ips;  // ips.ip[].address, in the engine's order
};

struct Nic {
  std::string mac;  // mac.address
  std::vector<ReportedDevice> reported_devices;
};

struct VMNIC {
  std::vector<Nic> nic;
};

struct ListDisks {
  std::vector<std::string> diskIds;  // disk_attachment[].disk.id
};

struct DiskDetail {
  std::string alias, provisioned_size, actual_size;  // sizes in bytes, decimal digits
};

// One datum of a statistic, read both ways its callers need it.
struct Datum {
  double number = 0;    // the value; 0 when it is not a number
  int64_t integer = 0;  // the value when it is an integer that fits 64 bits, else 0
};

// One statistic: an entry of the statistics list, or the document of
// GET /vms/{id}/statistics/{statistic id} (the metrics code calls it `ItemUsage`).
struct Statistic {
  std::string kind, type, unit, name, description, id;
  std::vector<Datum> values;  // values.value[].datum
};
using ItemUsage = Statistic;

struct VMStatistics {
  std::vector<Statistic> statistic;
};

struct templateList {
  std::vector<std::string> names;  // template[].name
};

struct GraphicsConsole {
  std::string id, protocol;
};

// A VM's graphics consoles, in the engine's order.
struct graphicConsoleList {
  std::vector<GraphicsConsole> graphics_console;
};

// The reply of the connection-file action: the text of a remote-viewer
// connection file.
struct vnc {
  std::string remote_viewer_connection_file;
};

// What the console relay needs from a connection file.
struct ConsoleFile {
  std::string host, port, password;
};

// Lines 2, 3 and 4 of a connection file (split at "\n", counted from 0),
// by position, not by key: each value is the text after the line's first
// "=" up to the next "=" or the line's end. Nothing when the file has fewer
// than five lines or one of those three lines has no "=".
std::optional<ConsoleFile> readConsoleFile(std::string_view text);

// A decoded reply: the HTTP status, the document, and whether the body was
// a JSON object at all (an HTML page, an empty or cut-off body is not; JSON
// null counts as an empty document). Members of the wrong type read as
// empty without failing the decode.
template <class T>
struct Decoded {
  int status = 0;
  bool decoded = false;
  std::string error;  // the decoder's message when !decoded
  T doc;
};

// The decoders: each reads `body` leniently into its document and returns
// false with `error` set when the body is not a JSON object.
bool decode(std::string_view body, OvirtObject& out, std::string& error);
bool decode(std::string_view body, listVMs& out, std::string& error);
bool decode(std::string_view body, Vm& out, std::string& error);
bool decode(std::string_view body, VMNIC& out, std::string& error);
bool decode(std::string_view body, ListDisks& out, std::string& error);
bool decode(std::string_view body, DiskDetail& out, std::string& error);
bool decode(std::string_view body, VMStatistics& out, std::string& error);
bool decode(std::string_view body, Statistic& out, std::string& error);
bool decode(std::string_view body, templateList& out, std::string& error);
bool decode(std::string_view body, graphicConsoleList& out, std::string& error);
bool decode(std::string_view body, vnc& out, std::string& error);

}  // namespace quillon
