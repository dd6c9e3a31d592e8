// The custom runtime names, the transient browser executor, and when a managed route is parked.
#include "domain/connectors/service/route_predicates.h"

#include <gtest/gtest.h>

#include <chrono>

#include "domain/connectors/service/runner_test_support.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace rt = runtime::nuvra_runtime;

// Pins down the exact match of runtime names and the cases in which stored health blocks a managed
// route. The first test swaps the process-wide lookup for a lambda and clears it at the end, since
// later tests in the same process would otherwise still see it. The second builds its sources once
// from lambdas that capture local flags by reference, so flipping a flag changes the next answer.
TEST(RoutePredicates, RuntimeNamesAreExact) {
  EXPECT_TRUE(is_custom_runtime_executor("pinterest_transient_browser_v1"));
  EXPECT_TRUE(is_custom_runtime_executor("aws_s3_sigv4_v1"));
  EXPECT_FALSE(is_custom_runtime_executor("Pinterest_transient_browser_v1"));
  // No lookup has been set yet, so the provider pool's own specification answers for connector
  // "c".
  EXPECT_FALSE(uses_transient_browser_executor(test_route()));
  set_provider_pool_runtime_lookup(
      [](const records::ResolvedConnectionRoute& r) -> std::optional<std::string> {
        if (r.connector_id == "pinterest") return "pinterest_transient_browser_v1";
        if (r.connector_id == "shouty") return "PINTEREST_TRANSIENT_BROWSER_V1";
        return std::nullopt;
      });
  EXPECT_TRUE(uses_transient_browser_executor(test_route("board.read", "pinterest")));
  EXPECT_FALSE(uses_transient_browser_executor(test_route("board.read", "shouty")));
  set_provider_pool_runtime_lookup(nullptr);
}

TEST(ManagedRouteIsUsable, OnlyAStoredCooldownInForceParksACatalogRoute) {
  const Timestamp now = nuvra::now();
  std::optional<rt::RouteHealthRecord> record;
  bool in_catalog = true;
  bool has_key = true;
  bool read_fails = false;
  ManagedRouteSources sources;
  sources.catalog_route = [&](std::string_view id) -> std::optional<rt::ModelRouteCandidate> {
    if (!in_catalog || id != "velkora/m1") return std::nullopt;
    rt::ModelRouteCandidate c;
    c.provider_id = "velkora";
    c.model_id = "m1";
    return c;
  };
  sources.provider_api_key = [&](std::string_view,
                                 const boost::json::value&) -> std::optional<std::string> {
    return has_key ? std::optional<std::string>("k") : std::nullopt;
  };
  sources.read_health = [&](std::string_view) -> Result<std::optional<rt::RouteHealthRecord>> {
    // An error result, unlike an empty record, stands for a store that could not be read.
    if (read_fails) return fail("database is locked");
    return record;
  };
  auto usable = [&] { return managed_route_is_usable(sources, "velkora", "m1", nullptr, now); };
  EXPECT_TRUE(usable());
  record = rt::RouteHealthRecord{};
  record->state = rt::RouteHealthState::kCoolingDown;
  record->cooldown_until = format_rfc3339(now + std::chrono::minutes(5));
  EXPECT_FALSE(usable());
  record->state = rt::RouteHealthState::kRequiresAction;
  EXPECT_FALSE(usable());
  // The record still blocks here, so the next answer can turn true only through the missing key.
  has_key = false;
  EXPECT_TRUE(usable());
  has_key = true;
  read_fails = true;
  EXPECT_TRUE(usable());
  read_fails = false;
  in_catalog = false;
  EXPECT_TRUE(usable());
  in_catalog = true;
  // The state is still kRequiresAction, yet an end time one minute in the past is enough to free
  // the route.
  record->cooldown_until = format_rfc3339(now - std::chrono::minutes(1));
  EXPECT_TRUE(usable());
}

}  // namespace
}  // namespace nuvra::domain::connectors::service
