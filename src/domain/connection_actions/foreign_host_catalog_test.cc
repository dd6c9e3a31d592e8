// The foreign host catalog: its build rules in order, the strict text tests, and read-back with
// the digest re-checked.
#include "domain/connection_actions/foreign_host_catalog.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/connection_actions/sensitive_text.h"
#include "utils/hash.h"

namespace nuvra::domain::connection_actions {
namespace {

namespace bj = boost::json;

std::string digest(std::string_view s) { return "sha256:" + sha256_hex_of_bytes(s); }

ForeignHostMcpTool tool(std::string name) {
  return {"srv",
          std::move(name),
          "A tool",
          bj::object{{"type", "object"}},
          bj::object{{"type", "object"}},
          nullptr};
}

ForeignHostCatalogBuildInput input() {
  return {.identity = {"0.149.1", digest("e"), digest("p"), digest("m")},
          .package_digest = digest("pkg"),
          .app_id = "calendar",
          .approved_tools = {{"srv", "b_tool", "read", "synchronous", "none"},
                             {"srv", "a_tool", "read", "synchronous", "none"}},
          .host_cli_version = "0.149.1",
          .installed_apps = {{"calendar", std::nullopt, true, true}},
          .app_tools = {{"calendar", {"a_tool", "b_tool"}}},
          .mcp_tools = {tool("a_tool"), tool("b_tool")}};
}

std::string code_of(const ForeignHostCatalogBuildInput& in) {
  auto c = build_foreign_host_catalog_projection(in);
  return c ? "<ok>" : c.error().code;
}

TEST(ForeignHostCatalog, BuildRulesInOrder) {
  EXPECT_EQ(code_of(input()), "<ok>");
  auto with = [](auto change) {
    auto in = input();
    change(in);
    return code_of(in);
  };
  EXPECT_EQ(with([](auto& in) { in.host_cli_version = "0.149.2"; }),
            "foreign_host_identity_mismatch");
  EXPECT_EQ(
      with([](auto& in) { in.identity.executable_digest = "sha256:" + std::string(63, 'a'); }),
      "foreign_host_identity_mismatch");
  EXPECT_EQ(with([](auto& in) { in.approved_tools[0].effect = "write"; }),
            "foreign_host_catalog_unavailable");
  EXPECT_EQ(with([](auto& in) { in.approved_tools[1].tool_id = "b_tool"; }),
            "foreign_host_app_association_ambiguous");
  EXPECT_EQ(with([](auto& in) {
              in.mcp_tools[0].annotations = bj::object{{"readOnlyHint", false}};
            }),
            "foreign_host_catalog_unavailable");
  EXPECT_EQ(with([](auto& in) {
              in.mcp_tools[0].annotations = bj::object{{"title", "x"}};
            }),
            "foreign_host_protocol_incompatible");
  EXPECT_EQ(with([](auto& in) {
              in.mcp_tools[0].output_schema =
                  bj::object{{"properties", bj::object{{"x", bj::object{{"examples", 1}}}}}};
            }),
            "foreign_host_tool_schema_changed");
  EXPECT_EQ(with([](auto& in) { in.app_id = "user_calendar"; }),
            "foreign_host_protocol_incompatible");
  EXPECT_EQ(with([](auto& in) { in.installed_apps[0].callable = false; }),
            "foreign_host_catalog_unavailable");
  EXPECT_EQ(with([](auto& in) { in.mcp_tools.pop_back(); }), "foreign_host_tool_schema_changed");
}

TEST(ForeignHostCatalog, StrictTextTests) {
  EXPECT_TRUE(contains_sensitive_catalog_text("user_id"));
  EXPECT_FALSE(contains_sensitive_marker("user_id"));
  EXPECT_TRUE(contains_sensitive_marker("Bearer abc"));
  EXPECT_FALSE(contains_sensitive_marker("bearer"));
  for (const char* path : {"/etc/passwd", "a=/tmp/x", "(/var", "C:\\Users", "\\\\server\\share"}) {
    EXPECT_TRUE(contains_sensitive_catalog_text(path)) << path;
  }
  for (const char* plain : {"read/write", "//name", "mailto:someone", "1/2", "/"}) {
    EXPECT_FALSE(contains_sensitive_catalog_text(plain)) << plain;
  }
  EXPECT_TRUE(schema_contains_sensitive_content(bj::object{{"Cookie", bj::object{}}}));
  EXPECT_FALSE(schema_contains_sensitive_content(bj::object{{"cookies", bj::object{}}}));
  EXPECT_TRUE(schema_contains_sensitive_content(bj::object{{"required", bj::array{"user_name"}}}));
}

TEST(ForeignHostCatalog, ReadBackChecksTheDigest) {
  auto catalog = *build_foreign_host_catalog_projection(input());
  bj::value stored = foreign_host_catalog_to_json(catalog);
  auto parsed = parse_foreign_host_catalog_projection(bj::object{{"foreignHostCatalog", stored}});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, catalog);
  auto reordered = stored;
  auto& caps = reordered.as_object()["capabilities"].as_array();
  std::swap(caps[0], caps[1]);
  EXPECT_TRUE(parse_foreign_host_catalog_projection(bj::object{{"foreignHostCatalog", reordered}}));
  auto changed = stored;
  changed.as_object()["capabilities"].as_array()[0].as_object()["title"] = "B tool";
  EXPECT_EQ(parse_foreign_host_catalog_projection(bj::object{{"foreignHostCatalog", changed}})
                .error()
                .code,
            "foreign_host_tool_schema_changed");
  EXPECT_EQ(parse_foreign_host_catalog_projection(bj::object{}).error().code,
            "foreign_host_protocol_incompatible");
}

TEST(ForeignHostCatalog, ExtraKeysAndOutOfRangeVersionsFailToRead) {
  auto catalog = *build_foreign_host_catalog_projection(input());
  const bj::value stored = foreign_host_catalog_to_json(catalog);
  auto extra = stored;
  extra.as_object()["note"] = 1;
  auto resource_extra = stored;
  resource_extra.as_object()["resources"].as_array()[0].as_object()["note"] = 1;
  auto version_256 = stored;
  version_256.as_object()["schemaVersion"] = 256;
  for (const bj::value& bad : {extra, resource_extra, version_256}) {
    EXPECT_FALSE(from_json_value<ForeignHostCatalogProjectionV1>(bad)) << bj::serialize(bad);
    EXPECT_EQ(
        parse_foreign_host_catalog_projection(bj::object{{"foreignHostCatalog", bad}}).error().code,
        "foreign_host_protocol_incompatible");
  }
  auto version_2 = stored;
  version_2.as_object()["schemaVersion"] = 2;
  EXPECT_TRUE(from_json_value<ForeignHostCatalogProjectionV1>(version_2));
  EXPECT_EQ(parse_foreign_host_catalog_projection(bj::object{{"foreignHostCatalog", version_2}})
                .error()
                .code,
            "foreign_host_identity_mismatch");
}

}  // namespace
}  // namespace nuvra::domain::connection_actions
