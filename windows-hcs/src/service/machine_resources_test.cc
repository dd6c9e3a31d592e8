// Persistent machine resources on hosts of several sizes.
#include "service/machine_resources.h"

#include <gtest/gtest.h>

namespace nuvra::sandbox_vm {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(MachineResources, DefaultsAndRequestsWithinTheHostsMaxima) {
  using Pair = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  // With 16 processors and 16,384 MiB the maxima are 14 and 10,240, hence the refusals at 15 and
  // 10,241. The 9,000 MiB host has only 2,856 MiB to spare, under the minimum of 4,096. On the
  // 6-processor host half the count, 3, is the default.
  const struct {
    HostFacts host;
    Pair requested;
    // Zero can mark a refusal because no accepted pair has fewer than 2 processors.
    std::uint64_t cpu;  // 0: refused
    std::uint64_t memory;
  } cases[] = {
      {{16, 16'384 * kMiB, 12'000}, std::nullopt, 4, 8'192},
      {{16, 16'384 * kMiB, 12'000}, Pair({14, 10'240}), 14, 10'240},
      {{16, 16'384 * kMiB, 12'000}, Pair({15, 4'096}), 0, 0},
      {{16, 16'384 * kMiB, 12'000}, Pair({2, 10'241}), 0, 0},
      {{16, 16'384 * kMiB, 12'000}, Pair({1, 4'096}), 0, 0},
      {{16, 16'384 * kMiB, 12'000}, Pair({4, 2'048}), 0, 0},
      {{3, 65'536 * kMiB, 65'536}, std::nullopt, 0, 0},
      {{3, 65'536 * kMiB, 65'536}, Pair({2, 4'096}), 0, 0},
      {{4, 65'536 * kMiB, 65'536}, std::nullopt, 2, 8'192},
      {{6, 65'536 * kMiB, 65'536}, std::nullopt, 3, 8'192},
      {{128, 1'048'576 * kMiB, 1'000'000}, Pair({64, 32'768}), 64, 32'768},
      {{128, 1'048'576 * kMiB, 1'000'000}, Pair({65, 32'768}), 0, 0},
      {{8, 9'000 * kMiB, 9'000}, std::nullopt, 0, 0},
      {{8, 12'288 * kMiB, 5'000}, std::nullopt, 4, 5'000},
      {{1, 16'384 * kMiB, 12'000}, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    auto pair = resolve_machine_performance(c.requested, c.host);
    if (c.cpu == 0) {
      ASSERT_FALSE(pair.has_value()) << c.host.processors;
      EXPECT_EQ(pair.error().display(), "sandbox_machine_performance_invalid");
    } else {
      // GoogleTest evaluates the streamed message only when the assertion fails, so error() is not
      // called on a result that holds a value.
      ASSERT_TRUE(pair.has_value()) << c.host.processors << " " << pair.error().display();
      EXPECT_EQ(pair->cpu_count, c.cpu);
      EXPECT_EQ(pair->memory_mib, c.memory);
    }
  }
}

TEST(MachineResources, TheHostIsReadFromTheStandIn) {
  auto host = read_host_facts();
  ASSERT_TRUE(host.has_value()) << host.error().display();
  // Only bounds are checked, since the exact readings belong to the environment; the division
  // brings bytes to the MiB of the available memory.
  EXPECT_GE(host->processors, 1u);
  EXPECT_GT(host->total_memory_bytes, 0u);
  EXPECT_LE(host->available_memory_mib, host->total_memory_bytes / kMiB);
}

}  // namespace
}  // namespace nuvra::sandbox_vm
