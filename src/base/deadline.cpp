// One value per thread; pools carry it over to the threads they run a
// request's tasks on (work_pool.cpp).
#include "base/deadline.h"

#include <algorithm>

namespace quillon {
namespace {
thread_local SteadyTime deadline = SteadyTime::max();
}  // namespace

SteadyTime currentDeadline() { return deadline; }

DeadlineScope::DeadlineScope(SteadyTime d) : saved_(deadline) { deadline = std::min(d, saved_); }

DeadlineScope::~DeadlineScope() { deadline = saved_; }

}  // namespace quillon
