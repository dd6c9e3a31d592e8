/*
 * Checks that a recorded machine size comes back unchanged on the edges of a host's bounds, and is
 * refused one step outside them or when none is recorded.
 */
#include "domain/sandbox/machine_size.h"

#include <gtest/gtest.h>

namespace nuvra::sandbox {
namespace {

TEST(MachineSizeTest, AnExplicitSizeCountsOnlyWithinTheHostsBounds) {
  // 16 processors and 32 GiB: 2..14 processors, 4,096..26,624 MiB.
  const VmPerformanceBounds bounds = vm_performance_for_host(16, 32ull << 30);
  // The cases sit right on these edges, so they mean nothing unless the bounds hold: 16 - 2 = 14
  // and 32,768 - 6,144 = 26,624.
  ASSERT_EQ(bounds.cpu_max, 14u);
  ASSERT_EQ(bounds.memory_mib_max, 26'624u);
  struct Case {
    std::optional<MachinePerformance> performance;
    // Both are empty where the size must be refused.
    std::optional<std::uint64_t> cpus, memory;
  };
  const Case cases[] = {
      {MachinePerformance{2, 4096}, 2, 4096},
      {MachinePerformance{14, 26'624}, 14, 26'624},
      {MachinePerformance{1, 8192}, std::nullopt, std::nullopt},
      {MachinePerformance{15, 8192}, std::nullopt, std::nullopt},
      {MachinePerformance{4, 4095}, std::nullopt, std::nullopt},
      {MachinePerformance{4, 26'625}, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    MachineRecord record;
    record.performance = c.performance;
    const auto size = machine_size_within_bounds(record, bounds);
    EXPECT_EQ(size.has_value(), c.cpus.has_value());
    // A mismatch has already failed above; this only avoids reading an empty optional.
    if (size && c.cpus) {
      EXPECT_EQ(size->cpu_count, *c.cpus);
      EXPECT_EQ(size->memory_mib, *c.memory);
    }
  }
  // A host too small for any machine allows no explicit size.
  EXPECT_FALSE(machine_size_within_bounds(MachineRecord{.performance = MachinePerformance{2, 4096}},
                                          vm_performance_for_host(2, 4ull << 30)));
}

}  // namespace
}  // namespace nuvra::sandbox
