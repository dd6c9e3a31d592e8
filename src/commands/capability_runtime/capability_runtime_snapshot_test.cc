// The capability runtime snapshot: the fixed rows, the catalog's browser and computer rows, the
// configured providers' bindings, targets and routes, and the readiness blocks.
#include "commands/capability_runtime/capability_runtime_snapshot.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/test_environment.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace bj = boost::json;

// These tests check the snapshot at two levels. Whole snapshots come from
// build_capability_runtime_snapshot, once with a null configuration and once with a single
// provider, while the provider rows alone come from append_configured_media_gateway_routes on
// empty snapshots, so no fixed or catalog row mixes into the expected lists. The id helpers reduce
// rows to ordered string lists, so one comparison covers content, order and unexpected extras. The
// browser readiness table needs no fixture, since it only maps one JSON value to another.
class CapabilityRuntimeSnapshotTest : public testing::TestEnvironment {};

// Works for each row type with an `id` member and keeps the row order, which the list comparisons
// depend on.
template <class Row>
std::vector<std::string> ids(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(r.id);
  return out;
}

// Lets a test show that a whole family of ids is absent without knowing how many other rows the
// catalog adds.
std::vector<std::string> ids_with_prefix(const std::vector<std::string>& all,
                                         std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& id : all) {
    if (id.starts_with(prefix)) out.push_back(id);
  }
  return out;
}

TEST_F(CapabilityRuntimeSnapshotTest, WithoutConfigurationOnlyFixedAndCatalogRows) {
  // The nullptr becomes a JSON null, the value that stands for a configuration that could not be
  // read.
  const CapabilityRuntimeSnapshot s = build_capability_runtime_snapshot(nullptr);
  EXPECT_EQ(s.schema_version, 1u);
  const auto capabilities = ids(s.capabilities);
  // Must stop the test on failure, because the next check advances an iterator by five.
  ASSERT_GE(capabilities.size(), 5u);
  // Only the first five are pinned by id and order; the catalog rows after them may grow without
  // breaking this test.
  EXPECT_EQ(std::vector<std::string>(capabilities.begin(), capabilities.begin() + 5),
            (std::vector<std::string>{"chat.generate", "image.generate", "image.background_remove",
                                      "image.cutout", "video.generate"}));
  const auto bindings = ids(s.bindings);
  EXPECT_EQ(std::vector<std::string>(bindings.begin(), bindings.begin() + 5),
            (std::vector<std::string>{"nuvra.chat.generate", "nuvra.media.image.generate",
                                      "local.image.background_remove", "local.image.cutout",
                                      "nuvra.media.video.generate"}));
  EXPECT_TRUE(ids_with_prefix(bindings, "gateway.").empty());
  // Every catalog row beyond the fixed ones is a browser or computer row.
  for (std::size_t i = 5; i < s.capabilities.size(); ++i) {
    const RuntimeCapability& c = s.capabilities[i];
    EXPECT_TRUE(c.category == "browser" || c.category == "computer") << c.id;
    // For these rows the preview mode repeats the category, so a browser row previews as
    // "browser".
    EXPECT_EQ(c.preview_mode, c.category);
  }
  // The inventory holds one entry per route, and the indexed checks below rely on it having
  // entries.
  ASSERT_EQ(s.routes.size(), s.route_inventory.size());
  EXPECT_EQ(s.route_inventory[0].route_id, "global.nuvra.chat.generate");
  EXPECT_EQ(s.route_inventory[0].reason, "Nuvra Runtime route does not require OpenClaw Gateway.");
  EXPECT_EQ(s.route_inventory[3].classification, "nuvra_owned_sidecar");
  // A computer target without its own provider.
  bool saw_computer = false;
  // The loop skips other adapters, so saw_computer is needed to keep it from passing when no
  // computer binding exists at all.
  for (const RuntimeBinding& b : s.bindings) {
    if (b.adapter != "computer_use") continue;
    saw_computer = true;
    EXPECT_EQ(b.status, "requires_desktop_permission");
  }
  EXPECT_TRUE(saw_computer);
  const bj::value& computer = s.runtime_readiness.at("computer");
  EXPECT_EQ(computer.at("ready"), true);
  EXPECT_EQ(computer.at("status"), "ready");
  // The computer block is pinned to its Windows form: axTrust is null and the permission list has
  // three entries.
  EXPECT_EQ(computer.at("platform"), "windows");
  EXPECT_TRUE(computer.at("axTrust").is_null());
  ASSERT_EQ(computer.at("permissions").as_array().size(), 3u);
  EXPECT_EQ(computer.at("permissions").at(0).at("permission"), "windows_foreground_window_context");
  const bj::value& browser = s.runtime_readiness.at("browser");
  EXPECT_EQ(browser.at("providerId"), "nuvra-chrome-extension");
  // With no extension connected in the test environment, the block still exists but reports that a
  // connection is needed.
  EXPECT_EQ(browser.at("readiness"), "needs_connection");
  EXPECT_EQ(browser.at("ready"), false);
  const bj::value json = to_json_value(s);
  std::vector<std::string> keys;
  // A Boost.JSON object iterates in insertion order, so this pins the order of the record's fields
  // as well as their names.
  for (const auto& kv : json.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "capabilities", "bindings",
                                            "executionTargets", "routes", "routeInventory",
                                            "runtimeReadiness", "artifactContract"}));
  // Compares the serialized text, so a reordered, added or renamed entry in the contract fails
  // here.
  EXPECT_EQ(bj::serialize(json.at("artifactContract")),
            R"({"statuses":["pending","ready","failed"],"displayStates":["queued","running",)"
            R"("previewable","succeeded","failed"],"requiredFields":["id","kind","capabilityId",)"
            R"("status","displayState","preview","provenance"],"previewModes":["markdown",)"
            R"("image","video","file"]})");
}

TEST_F(CapabilityRuntimeSnapshotTest, ConfiguredProvidersGiveOneBindingAndARoutePerModel) {
  // Each provider covers one case: a repeated model, a key and model with characters unfit for
  // ids, a provider that counts for video only, a blank base URL, a model given under media
  // instead of a models list, and an entry that is not an object.
  const bj::value config = bj::parse(R"({"models":{"providers":{
    "openai":{"baseUrl":"https://api.openai.com/v1","models":[
      {"id":"a","output":["image"]},{"id":"a","output":["image"]},{"id":"b","output":["image"]}]},
    " my provider/x ":{"baseUrl":"http://h","api":"custom-images","models":[
      {"id":"M 1","output":["image","video"]}]},
    "openai-codex":{"baseUrl":"http://codex","models":[{"id":"c","output":["image","video"]}]},
    "blank":{"baseUrl":"  ","models":[{"id":"z","output":["image"]}]},
    "fallback":{"baseUrl":"http://f","media":{"video":{"model":" vid-1 "}}},
    "broken":7
  }}})");
  CapabilityRuntimeSnapshot s;
  append_configured_media_gateway_routes(s, config, false);
  // The key " my provider/x " is trimmed and its space and slash become underscores, giving
  // my_provider_x. openai-codex is left out for images although its model lists that output.
  EXPECT_EQ(ids(s.bindings), (std::vector<std::string>{"gateway.image.generate.openai",
                                                       "gateway.image.generate.my_provider_x"}));
  // Only the ids are rewritten; provider_id keeps the configured key exactly, outer spaces
  // included.
  EXPECT_EQ(s.bindings[1].provider_id, " my provider/x ");
  EXPECT_EQ(s.bindings[1].adapter, "custom-images");
  EXPECT_EQ(s.bindings[0].status, "configured");
  // The second "a" adds no row, so openai's three model entries give two targets. "M 1" becomes
  // M_1 in the id, while default_model keeps the original text.
  EXPECT_EQ(ids(s.execution_targets),
            (std::vector<std::string>{"gateway.image.openai.a", "gateway.image.openai.b",
                                      "gateway.image.my_provider_x.M_1"}));
  EXPECT_EQ(s.execution_targets[2].default_model, "M 1");
  // A route id is "global.", the binding id and the model part; target ids have no "generate"
  // segment.
  EXPECT_EQ(ids(s.routes),
            (std::vector<std::string>{"global.gateway.image.generate.openai.a",
                                      "global.gateway.image.generate.openai.b",
                                      "global.gateway.image.generate.my_provider_x.M_1"}));
  EXPECT_EQ(s.routes[0].strategy, "configured");
  EXPECT_EQ(s.routes[0].binding_id, "gateway.image.generate.openai");

  CapabilityRuntimeSnapshot v;
  append_configured_media_gateway_routes(v, config, true);
  // The same configuration read for video: openai drops out because its models output only images,
  // and openai-codex now counts.
  EXPECT_EQ(ids(v.bindings), (std::vector<std::string>{"gateway.video.generate.my_provider_x",
                                                       "gateway.video.generate.openai-codex",
                                                       "gateway.video.generate.fallback"}));
  // The fallback provider has no models list, so its one target comes from media.video.model, with
  // " vid-1 " trimmed.
  EXPECT_EQ(v.execution_targets.back().id, "gateway.video.fallback.vid-1");
  EXPECT_EQ(v.execution_targets.back().default_model, "vid-1");
  EXPECT_EQ(v.bindings.back().adapter, "openai-compatible-http");
}

TEST_F(CapabilityRuntimeSnapshotTest, ConfiguredRoutesClassifyAsGatewayFallbacks) {
  const bj::value config =
      bj::parse(R"({"models":{"providers":{"openai":{"baseUrl":"https://api.openai.com/v1",)"
                R"("models":[{"id":"gpt-image-1","output":["image"]}]}}}})");
  const CapabilityRuntimeSnapshot s = build_capability_runtime_snapshot(config);
  // Configured rows are appended after the fixed and catalog ones, so the last entry belongs to
  // the only configured model.
  const RouteInventoryEntry& last = s.route_inventory.back();
  EXPECT_EQ(last.route_id, "global.gateway.image.generate.openai.gpt-image-1");
  EXPECT_EQ(last.runtime_backend, "openclaw_gateway");
  EXPECT_EQ(last.classification, "openclaw_only_fallback");
  EXPECT_EQ(last.reason,
            "Route still depends on OpenClaw Gateway until this capability is migrated.");
  // No "api" is given here, yet the openai provider gets its own image adapter rather than the
  // generic one seen for the fallback provider.
  EXPECT_EQ(s.bindings.back().adapter, "openai-image-generations");
}

TEST(BrowserRuntimeReadiness, ReadsReadyAndStatusOfTheExtension) {
  struct Case {
    const char* readiness;
    const char* status;
    const char* state;
    bool ready;
  };
  // A true `ready` overrides the status text, so "whatever" turns into "ready". A `ready` that is
  // not a boolean counts as false, and a missing status or a value that is not an object gives
  // "not-ready".
  const Case cases[] = {
      {R"({"ready":false,"status":"installed-not-paired"})", "installed-not-paired",
       "needs_connection", false},
      {R"({"ready":true,"status":"whatever"})", "ready", "ready", true},
      {R"({"ready":"yes"})", "not-ready", "needs_connection", false},
      {R"([1,2])", "not-ready", "needs_connection", false},
  };
  for (const Case& c : cases) {
    const bj::value r = bj::parse(c.readiness);
    const bj::value block = browser_runtime_readiness(r);
    EXPECT_EQ(block.at("status"), c.status) << c.readiness;
    EXPECT_EQ(block.at("readiness"), c.state) << c.readiness;
    EXPECT_EQ(block.at("ready"), c.ready) << c.readiness;
    // The extension's value is passed through unchanged as diagnostics, even when it is an array.
    EXPECT_EQ(block.at("diagnostics"), r);
  }
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime
