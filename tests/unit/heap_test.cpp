// Memory a thread freed before it ended goes back to the system at the next
// trim, the top of its malloc arena included.
#include "base/heap.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

using namespace quillon;

namespace {

// Pages wholly inside [from, to) that are resident.
size_t residentPages(uintptr_t from, uintptr_t to) {
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  from = (from + page - 1) / page * page;
  to = to / page * page;
  if (to <= from) return 0;
  std::vector<unsigned char> in((to - from) / page);
  EXPECT_EQ(::mincore(reinterpret_cast<void*>(from), to - from, in.data()), 0);
  size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

TEST(Heap, WhatAnEndedThreadFreedAtTheTopOfItsArenaGoesBackAtTheNextTrim) {
  setUpHeap();
  uintptr_t from = 0, to = 0;
  size_t residentBefore = 0;
  std::thread([&] {
    // Small blocks, the kind malloc_trim hands back only when they lie
    // inside an arena: freed, they end up merged into the arena's top.
    std::vector<char*> blocks(2000);
    for (char*& b : blocks) {
      b = static_cast<char*>(std::malloc(48));
      std::memset(b, 1, 48);
    }
    from = reinterpret_cast<uintptr_t>(blocks.front());
    to = reinterpret_cast<uintptr_t>(blocks.back());
    residentBefore = residentPages(from, to);
    for (char* b : blocks) std::free(b);
    holdThreadHeapTop();
  }).join();
  ASSERT_GT(to, from);
  ASSERT_GE(residentBefore, 20u);
  trimHeap();
  EXPECT_LE(residentPages(from, to), 1u) << "of " << residentBefore;
}

}  // namespace
