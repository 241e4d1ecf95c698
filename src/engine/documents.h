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
struct ApiRoot {
  struct Version {
    std::string build, fullVersion, major, minor, revision;
  };
  struct ProductInfo {
    std::string name;
    Version version;
  };
  struct SpecialObjects {
    EngineRef blankTemplate, rootTag;
  };
  struct Link {
    std::string href, rel;
  };
  ProductInfo productInfo;
  SpecialObjects specialObjects;
  int64_t time = 0;
  EngineRef authenticatedUser;  // its id is the engine user identifier
  EngineRef effectiveUser;
  std::vector<Link> link;
};

// One VM, as the VM list carries it and as GET /vms/{id} answers it.
struct Vm {
  struct Topology {
    std::string cores, sockets, threads;  // decimal digits, as the engine writes them
  };
  std::string fqdn;
  int64_t startTime = 0;  // milliseconds since 1970
  std::string status;
  std::string name;
  std::string description;
  std::string comment;
  std::string id;
  Topology topology;   // cpu.topology
  std::string memory;  // bytes, decimal digits
  int64_t creationTime = 0;
};

struct VmList {
  std::vector<Vm> vm;
};

struct ReportedDevice {
  std::string mac;               // mac.address
  std::vector<std::string> ips;  // ips.ip[].address, in the engine's order
};

struct Nic {
  std::string mac;  // mac.address
  std::vector<ReportedDevice> reportedDevices;
};

struct VmNics {
  std::vector<Nic> nic;
};

struct DiskAttachments {
  std::vector<std::string> diskIds;  // disk_attachment[].disk.id
};

struct DiskDetail {
  std::string alias, provisionedSize, actualSize;  // sizes in bytes, decimal digits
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

struct VmStatistics {
  std::vector<Statistic> statistic;
};

struct TemplateList {
  std::vector<std::string> names;  // template[].name
};

struct GraphicsConsole {
  std::string id, protocol;
};

// A VM's graphics consoles, in the engine's order.
struct GraphicsConsoleList {
  std::vector<GraphicsConsole> graphicsConsoles;
};

// The reply of the connection-file action: the text of a remote-viewer
// connection file.
struct ConsoleConnection {
  std::string connectionFile;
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
bool decode(std::string_view body, ApiRoot& out, std::string& error);
bool decode(std::string_view body, VmList& out, std::string& error);
bool decode(std::string_view body, Vm& out, std::string& error);
bool decode(std::string_view body, VmNics& out, std::string& error);
bool decode(std::string_view body, DiskAttachments& out, std::string& error);
bool decode(std::string_view body, DiskDetail& out, std::string& error);
bool decode(std::string_view body, VmStatistics& out, std::string& error);
bool decode(std::string_view body, Statistic& out, std::string& error);
bool decode(std::string_view body, TemplateList& out, std::string& error);
bool decode(std::string_view body, GraphicsConsoleList& out, std::string& error);
bool decode(std::string_view body, ConsoleConnection& out, std::string& error);

}  // namespace quillon
