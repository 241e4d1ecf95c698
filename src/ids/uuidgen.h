// Issued identifiers: a random version 4 UUID recorded with the resource
// it was made for.
#pragma once

#include <string>

#include "store/store.h"

namespace quillon {

struct IssuedIdentifier {
  std::string text;  // the identifier when code is 1000, else the failure text
  int code = 1001;
};

// Success: the new identifier (36 lower-case characters) and 1000, after
// its row is stored. A resource name under 3 bytes: "resource name should
// be at least 3 characters!" and 1001, nothing stored. A database failure:
// "Error in DB Layer" and 1001.
IssuedIdentifier uuidgen(Store& store, const std::string& resource);

}  // namespace quillon
