// The operations of docs/openapi.yaml as the tests need them: method, path
// and the checks that guard it (x-checks).
#pragma once

#include <string>
#include <vector>

namespace qtest {

struct DocumentedRoute {
  std::string method;  // upper case
  std::string path;
  std::string checks;  // "none", "login" or "admin"
};

// Read from the document's own layout (a path at two blanks, a method at
// four, x-checks at six); throws when the document holds no operation.
std::vector<DocumentedRoute> documentedRoutes();

}  // namespace qtest
