// A store for tests without a database: every statement fails the test
// with "not faked: <statement>" unless the test's subclass overrides it, so
// a test stubs only the statements its code should use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/store.h"

namespace qtest {

// Each override hands its own name to notFaked and returns the error that comes back. A test
// derives from this class, overrides the statements its code may reach, and passes the object
// where a quillon::Store is expected. A call that lands on a default marks the running test as
// failed but neither throws nor aborts, so the code under test goes on through its own error path.
// The class keeps no state; a test that must remember earlier calls keeps them in its subclass.
class FakeStore : public quillon::Store {
 public:
  using Error = quillon::Error;
  // Public aliases, so that a subclass too can write its return types without the quillon prefix.
  // The overrides return an Error where a Result is declared, which relies on Result converting
  // from Error implicitly.
  template <class T>
  using Result = quillon::Result<T>;
  using Unit = quillon::Unit;

  Result<std::string> setResetKey(const std::string&, const std::string&) override {
    return notFaked("setResetKey");
  }
  Result<quillon::ResetLink> getResetKey(const std::string&) override {
    return notFaked("getResetKey");
  }
  Result<Unit> expireResetKey(const std::string&) override { return notFaked("expireResetKey"); }
  // An error is not the same as false: a test that needs the "no" answer of a statement with a
  // bool result must override it.
  Result<bool> claimResetKey(const std::string&) override { return notFaked("claimResetKey"); }
  Result<Unit> releaseResetKey(const std::string&) override { return notFaked("releaseResetKey"); }
  Result<Unit> recordIdentifier(const std::string&, const std::string&) override {
    return notFaked("recordIdentifier");
  }
  Result<Unit> insertTask(const quillon::NewTask&) override { return notFaked("insertTask"); }
  Result<Unit> setTaskActive(const std::string&, int64_t) override {
    return notFaked("setTaskActive");
  }
  Result<std::unique_ptr<quillon::TaskRun>> openTaskRun(const quillon::ClaimTerms&) override {
    return notFaked("openTaskRun");
  }
  Result<bool> markCreationUnderWay(const std::string&) override {
    return notFaked("markCreationUnderWay");
  }
  Result<bool> recordCreation(const std::string&, const std::string&, const std::string&,
                              const std::string&) override {
    return notFaked("recordCreation");
  }
  Result<bool> vmRecorded(const std::string&) override { return notFaked("vmRecorded"); }
  Result<Unit> releaseCreationTask(const std::string&, const std::string&) override {
    return notFaked("releaseCreationTask");
  }
  Result<bool> recordRefusal(const std::string&, const std::string&, const std::string&,
                             const std::string&) override {
    return notFaked("recordRefusal");
  }
  Result<std::string> orderVmId(const std::string&) override { return notFaked("orderVmId"); }
  Result<bool> markBringUpUnderWay(const std::string&) override {
    return notFaked("markBringUpUnderWay");
  }
  Result<bool> insertStartTask(const quillon::NewTask&, const std::string&) override {
    return notFaked("insertStartTask");
  }
  Result<Unit> storeOrder(const quillon::PlacedOrder&) override { return notFaked("storeOrder"); }
  Result<std::vector<quillon::OrderRow>> listOrders(const std::string&) override {
    return notFaked("listOrders");
  }
  Result<Unit> recordOrder(const quillon::ServiceOrder&) override {
    return notFaked("recordOrder");
  }
  // The result can be an error, an empty optional or a string. The default gives the error, so a
  // test of an order without details has to return the empty optional itself.
  Result<std::optional<std::string>> orderDetails(const std::string&, const std::string&) override {
    return notFaked("orderDetails");
  }
  Result<Unit> markSuspended(const std::string&, const std::string&) override {
    return notFaked("markSuspended");
  }
  Result<std::vector<quillon::ServiceRow>> listServices(const std::string&) override {
    return notFaked("listServices");
  }
  Result<int64_t> countPaidInvoices(const std::string&) override {
    return notFaked("countPaidInvoices");
  }
  Result<int64_t> countInvoices(const std::string&) override { return notFaked("countInvoices"); }

 protected:
  // Fails the running test and answers an error of kind kInternal.
  static Error notFaked(const std::string& statement);
};

}  // namespace qtest
