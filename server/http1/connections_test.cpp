#include "server/http1/connections.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <thread>
#include <vector>

namespace tallywise::server {
namespace {

TEST(ConnectionCap, LeavesTheReservedDescriptors) {
  struct Case {
    std::size_t limit;
    std::size_t cap;
  };
  const Case cases[] = {{128, 64}, {1024, 960}, {65, 1}, {64, 1}, {3, 1}, {1048576, 1048512}};
  for (const Case& c : cases) EXPECT_EQ(ConnectionCap(c.limit), c.cap) << c.limit;
}

TEST(ConnectionSlots, RefusesPastTheCapAndCancelGivesBack) {
  ConnectionSlots slots(2);
  EXPECT_TRUE(slots.TryAcquire());
  EXPECT_TRUE(slots.TryAcquire());  // at the cap
  EXPECT_FALSE(slots.TryAcquire());  // just past it
  EXPECT_EQ(slots.Live(), 2u);
  slots.Cancel();
  EXPECT_TRUE(slots.TryAcquire());
  EXPECT_FALSE(slots.TryAcquire());
}

void* releaseSlot(void* slots) {
  static_cast<ConnectionSlots*>(slots)->Release();
  return nullptr;
}

TEST(ConnectionSlots, ThreadsEndingTogetherAllGiveTheirSlotBack) {
  // Enough ends to pass the trimming thresholds several times; each thread joins the one that
  // ended before it, so none may be joined twice or left waiting.
  // Static: the last threads may still be finishing their release when the test ends.
  static ConnectionSlots slots(200);
  std::vector<pthread_t> threads(200);
  for (pthread_t& thread : threads) {
    ASSERT_TRUE(slots.TryAcquire());
    ASSERT_EQ(pthread_create(&thread, nullptr, releaseSlot, &slots), 0);
  }
  for (int i = 0; i < 1000 && slots.Live() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(slots.Live(), 0u);
  // All slots can be taken again.
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(slots.TryAcquire());
  EXPECT_FALSE(slots.TryAcquire());
}

}  // namespace
}  // namespace tallywise::server
