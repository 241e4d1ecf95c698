// Issued identifiers: every stored task and every caller of "/uuidgen" gets
// a fresh version 4 UUID, recorded with the resource it was issued for.
#pragma once

#include <string>

#include "store/store.h"

namespace quillon {

struct IssuedIdentifier {
  std::string text;  // the identifier when code is 1000, else the failure text
  int code = 1001;
};

// A new identifier and 1000 after its row is stored. A resource name under
// 3 bytes: "resource name should be at least 3 characters!" and 1001,
// nothing stored. A database failure: "Error in DB Layer" and 1001.
IssuedIdentifier uuidgen(IdentifierStore& store, const std::string& resource);

// A new identifier that is not stored (its row goes into the caller's own
// transaction).
std::string newIdentifier();

// A task row as an order's requests store it: a new identifier (from
// newIdentifier, recorded by the caller), origin "APIGW", no cron
// expression, inactive (0) until the caller says otherwise.
NewTask orderTask(std::string apiCall, std::string description, std::string relatedUuid,
                  int64_t type);

}  // namespace quillon
