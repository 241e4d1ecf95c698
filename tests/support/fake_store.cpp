// A statement reached that no test stubbed is a fault of the code under test
// (or of the test), so it fails the test where it happens.
#include "support/fake_store.h"

#include <gtest/gtest.h>

namespace qtest {

quillon::Error FakeStore::notFaked(const std::string& statement) {
  ADD_FAILURE() << "not faked: " << statement;
  return quillon::makeError(quillon::ErrorKind::kInternal, "not faked: " + statement);
}

}  // namespace qtest
