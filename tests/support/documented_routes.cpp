// A line reader rather than a YAML library: the document is ours and keeps
// one layout, and the tests must not depend on a parser for it.
#include "documented_routes.h"

#include <algorithm>
#include <fstream>
#include <regex>
#include <stdexcept>

#include "harness.h"

namespace qtest {

std::vector<DocumentedRoute> documentedRoutes() {
  std::ifstream in(sourceDir() + "/docs/openapi.yaml");
  const std::regex path(R"(^  (/\S*):\s*$)"), method(R"(^    (get|post|head):\s*$)"),
      checks(R"(^      x-checks:\s*(\w+)\s*$)");
  std::vector<DocumentedRoute> out;
  std::string line, currentPath;
  bool inPaths = false;
  std::smatch m;
  while (std::getline(in, line)) {
    if (line == "paths:") {
      inPaths = true;
      continue;
    }
    if (!inPaths) continue;
    if (!line.empty() && line[0] != ' ' && line[0] != '#') break;  // the next top-level key
    if (std::regex_match(line, m, path)) {
      currentPath = m[1];
    } else if (std::regex_match(line, m, method)) {
      std::string upper = m[1];
      std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
      out.push_back({upper, currentPath, ""});
    } else if (std::regex_match(line, m, checks) && !out.empty()) {
      out.back().checks = m[1];
    }
  }
  if (out.empty()) throw std::runtime_error("no operations read from docs/openapi.yaml");
  return out;
}

}  // namespace qtest
