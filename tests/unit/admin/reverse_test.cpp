// The reverse-server registry: replacement by id, copies of live counters,
// concurrent readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "wayvane/admin/reverse.h"

namespace wayvane::admin {
namespace {

using protocol::reverse::ReverseServerState;

// Registering an existing id replaces its entry and drops the registry's reference to the old
// state, so only the test's own reference remains. The snapshot copies counter values at call
// time. It is sorted by id here so the checks do not depend on registry order.
TEST(ReverseRegistry, SameIdReplacesAndCountersAreReadLive) {
  ReverseRegistry registry;
  EXPECT_TRUE(registry.snapshot().empty());

  auto first = std::make_shared<ReverseServerState>();
  auto second = std::make_shared<ReverseServerState>();
  auto other = std::make_shared<ReverseServerState>();
  registry.register_server({ReverseServerId::from("edge"), "127.0.0.1:7000", first});
  registry.register_server({ReverseServerId::from("other"), "[::1]:7001", other});
  registry.register_server({ReverseServerId::from("edge"), "127.0.0.1:7002", second});
  // The replaced entry let go of its state.
  EXPECT_EQ(first.use_count(), 1);

  second->active_streams.store(4);
  second->denied_bind.store(2);
  auto entries = registry.snapshot();
  std::ranges::sort(entries, {}, &ReverseServerEntrySnapshot::id);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, "edge");
  EXPECT_EQ(entries[0].control_bind, "127.0.0.1:7002");
  EXPECT_EQ(entries[0].state.active_streams, 4u);
  EXPECT_EQ(entries[0].state.denied_bind, 2u);
  EXPECT_EQ(entries[1].id, "other");
  EXPECT_EQ(entries[1].control_bind, "[::1]:7001");
}

// Four threads each take 200 snapshots of eight registered servers. Any snapshot without exactly
// eight entries is counted, and the test expects none.
TEST(ReverseRegistry, ConcurrentSnapshotsLeaveTheEntriesAlone) {
  ReverseRegistry registry;
  for (int i = 0; i < 8; ++i) {
    registry.register_server({ReverseServerId::from("rs" + std::to_string(i)), "127.0.0.1:1",
                              std::make_shared<ReverseServerState>()});
  }
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) wrong += registry.snapshot().size() != 8;
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace wayvane::admin
