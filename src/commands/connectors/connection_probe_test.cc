// The live web search check's validator: only the one fixed read-only search of the tested
// connection gets a route, and that route is the connection's own, marked diagnostic.
#include "commands/connectors/connection_probe.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace nuvra::commands::connectors {
namespace {

namespace bj = boost::json;
namespace records = domain::connectors::records;
using domain::connectors::service::ExecuteConnectionCapabilityInput;

TEST(ConnectionProbeRequest, OnlyTheFixedCheckOfTheTestedConnectionIsRouted) {
  records::ConnectionInstance instance;
  instance.id = "app:brave";
  instance.connector_id = "brave";
  instance.kind = "app";
  instance.source_kind = "app";
  instance.display_name = "Brave Search";
  instance.status = "configured";
  instance.capability_ids = {"web.search"};
  const auto fixed = [] {
    ExecuteConnectionCapabilityInput r;
    r.capability_id = "web.search";
    r.scope_kind = "connection_check";
    r.scope_id = "app:brave";
    r.target_instance_id = "app:brave";
    r.input_json = bj::object{{"disableProviderFallback", true},
                              {"idempotencyKey", "k"},
                              {"limit", 1},
                              {"providerId", "brave"},
                              {"query", "Nuvra Work Pack connection readiness"}};
    return r;
  };
  const auto input = [](ExecuteConnectionCapabilityInput& r) -> bj::object& {
    return r.input_json->as_object();
  };
  struct Case {
    const char* name;
    std::function<void(ExecuteConnectionCapabilityInput&)> change;
    bool routed;
  };
  const std::vector<Case> cases = {
      {"the fixed check", [](auto&) {}, true},
      {"another capability", [](auto& r) { r.capability_id = "web.read"; }, false},
      {"another connection", [](auto& r) { r.target_instance_id = "app:tavily"; }, false},
      {"no target", [](auto& r) { r.target_instance_id.reset(); }, false},
      {"another query",
       [&](auto& r) { input(r)["query"] = " Nuvra Work Pack connection readiness"; }, false},
      {"a query that is no text", [&](auto& r) { input(r)["query"] = 1; }, false},
      {"more results", [&](auto& r) { input(r)["limit"] = 2; }, false},
      {"a limit with a fraction", [&](auto& r) { input(r)["limit"] = 1.0; }, false},
      {"a limit as text", [&](auto& r) { input(r)["limit"] = "1"; }, false},
      {"fallback allowed", [&](auto& r) { input(r)["disableProviderFallback"] = false; }, false},
      {"fallback unsaid", [&](auto& r) { input(r).erase("disableProviderFallback"); }, false},
      {"an input that is no object", [](auto& r) { r.input_json = bj::array{}; }, false},
  };
  for (const Case& c : cases) {
    ExecuteConnectionCapabilityInput request = fixed();
    c.change(request);
    auto route = validate_connection_probe_request(instance, request,
                                                   request.input_json.value_or(bj::value()));
    ASSERT_EQ(route.has_value(), c.routed) << c.name;
    if (!c.routed) {
      EXPECT_EQ(route.error().text(),
                "connection_probe_invalid: expected a fixed read-only connection check")
          << c.name;
      continue;
    }
    EXPECT_EQ(route->capability_id, "web.search");
    EXPECT_EQ(route->connector_id, "brave");
    EXPECT_EQ(route->instance, instance);
    EXPECT_EQ(route->detail_json,
              (bj::object{{"authority", "explicit_connection_check"}, {"diagnosticOnly", true}}));
  }
}

}  // namespace
}  // namespace nuvra::commands::connectors
