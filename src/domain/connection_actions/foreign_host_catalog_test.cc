// The foreign host catalog: its build rules in order, the strict text tests, and read-back with
// the digest re-checked.
#include "domain/connection_actions/foreign_host_catalog.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/connection_actions/sensitive_text.h"
#include "utils/hash.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connection_actions {
namespace {

namespace bj = boost::json;

// Gives the fixtures well-formed digests: the prefix plus 64 hex digits. The build refuses a
// malformed one, so short seeds such as "e" are hashed, not used directly.
std::string digest(std::string_view s) { return "sha256:" + sha256_hex_of_bytes(s); }

// Null annotations are accepted, as the unchanged input shows. Two tools made here differ only in
// their name.
ForeignHostMcpTool tool(std::string name) {
  return {"srv",
          std::move(name),
          "A tool",
          bj::object{{"type", "object"}},
          bj::object{{"type", "object"}},
          nullptr};
}

// An input that builds as it stands; the tests change one part at a time. The approved tools list
// b_tool first while the server's tools list a_tool first, so index 0 means a different tool in
// each vector.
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

// Folds success and failure into one string, so a case that builds by mistake shows up as "<ok>"
// in the failure output.
std::string code_of(const ForeignHostCatalogBuildInput& in) {
  auto c = build_foreign_host_catalog_projection(in);
  return c ? "<ok>" : c.error().code;
}

// The host's identity, resources and contracts read in both forms; a contract keeps any schema
// value, null included, but needs both keys.
TEST(ForeignHostCatalogRecords, IdentityResourceAndContractForms) {
  struct Case {
    std::string record, in, out;  // out: written back, or the error
  };
  // Ends in a comma, while the tail below starts without one, so each case places the schema
  // members between them. That is also the record's member order, which matters because the
  // written text is compared exactly.
  const std::string contract =
      R"("capabilityId":"c","resourceId":"r","serverId":"s","toolId":"t","title":"T",)";
  const std::string tail =
      R"("effect":"read","operationMode":"sync","approvalPolicy":"never","toolSchemaDigest":"d")";
  // The array form is positional and needs its exact length: three elements for the four-field
  // identity fail on length, while the object form names the missing key. A null inputSchema
  // survives the round trip, but leaving the key out is an error.
  const std::vector<Case> cases = {
      {"identity", R"(["1.0","a","b","c"])",
       R"({"cliVersion":"1.0","executableDigest":"a","protocolSchemaDigest":"b",)"
       R"("methodManifestDigest":"c"})"},
      {"identity", R"({"cliVersion":"1.0","executableDigest":"a","protocolSchemaDigest":"b"})",
       "missing field `methodManifestDigest`"},
      {"identity", R"(["1.0","a","b"])",
       "invalid length 3, expected struct ForeignHostIdentityV1 with 4 elements"},
      {"resource", R"(["r","app","tool"])", R"({"resourceId":"r","appId":"app","kind":"tool"})"},
      {"resource", R"({"resourceId":"r","appId":"app"})", "missing field `kind`"},
      {"contract", "{" + contract + R"("inputSchema":null,"outputSchema":{"type":"object"},)" +
                       tail + "}",
       "{" + contract + R"("inputSchema":null,"outputSchema":{"type":"object"},)" + tail + "}"},
      {"contract", "{" + contract + R"("outputSchema":{},)" + tail + "}",
       "missing field `inputSchema`"},
  };
  for (const Case& c : cases) {
    // This throws on malformed text, so each input must be valid JSON even where the record is
    // expected to refuse it.
    const bj::value in = bj::parse(c.in);
    std::string got;
    // The record type is a template argument and has to be picked by name here. A name other than
    // the first two falls through to the contract.
    if (c.record == "identity") {
      auto r = from_json_value<ForeignHostIdentityV1>(in);
      got = r ? to_json_text(*r) : r.error().text();
    } else if (c.record == "resource") {
      auto r = from_json_value<ForeignHostResourceV1>(in);
      got = r ? to_json_text(*r) : r.error().text();
    } else {
      auto r = from_json_value<ForeignHostCapabilityContractV1>(in);
      got = r ? to_json_text(*r) : r.error().text();
    }
    EXPECT_EQ(got, c.out) << c.record << " " << c.in;
  }
  // The projection's version is an unsigned 8-bit integer.
  auto wide = from_json_value<ForeignHostCatalogProjectionV1>(
      bj::parse(R"({"schemaVersion":256,"adapterId":"a"})"));
  // 256 is one past the largest 8-bit value, 255. Seven other fields are missing too, yet the
  // range error is the one reported.
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().text(), "invalid value: integer `256`, expected u8");
}

TEST(ForeignHostCatalog, BuildRulesInOrder) {
  EXPECT_EQ(code_of(input()), "<ok>");
  auto with = [](auto change) {
    auto in = input();
    change(in);
    return code_of(in);
  };
  // The identity still says 0.149.1, so the version reported by the host must agree with it.
  EXPECT_EQ(with([](auto& in) { in.host_cli_version = "0.149.2"; }),
            "foreign_host_identity_mismatch");
  EXPECT_EQ(
      with([](auto& in) { in.identity.executable_digest = "sha256:" + std::string(63, 'a'); }),
      "foreign_host_identity_mismatch");
  // One approved tool that is not read-only fails the whole build; it is not skipped.
  EXPECT_EQ(with([](auto& in) { in.approved_tools[0].effect = "write"; }),
            "foreign_host_catalog_unavailable");
  // Index 1 was a_tool, so the list now holds srv/b_tool twice. Duplicates are refused, not
  // merged.
  EXPECT_EQ(with([](auto& in) { in.approved_tools[1].tool_id = "b_tool"; }),
            "foreign_host_app_association_ambiguous");
  // Annotations may be null, but an object must carry the read-only hint. An explicit false gives
  // this code, and the object without the hint in the next case gives a different one.
  EXPECT_EQ(with([](auto& in) {
              in.mcp_tools[0].annotations = bj::object{{"readOnlyHint", false}};
            }),
            "foreign_host_catalog_unavailable");
  EXPECT_EQ(with([](auto& in) {
              in.mcp_tools[0].annotations = bj::object{{"title", "x"}};
            }),
            "foreign_host_protocol_incompatible");
  // The schema-changed code also covers a schema the build refuses outright; no stored catalog is
  // involved here.
  EXPECT_EQ(with([](auto& in) {
              in.mcp_tools[0].output_schema =
                  bj::object{{"properties", bj::object{{"x", bj::object{{"examples", 1}}}}}};
            }),
            "foreign_host_tool_schema_changed");
  // The installed app and its tool list still say "calendar", yet the expected code is the
  // protocol one, not the unavailable code that an app which cannot be called gets.
  EXPECT_EQ(with([](auto& in) { in.app_id = "user_calendar"; }),
            "foreign_host_protocol_incompatible");
  // The app stays enabled, so being enabled is not enough.
  EXPECT_EQ(with([](auto& in) { in.installed_apps[0].callable = false; }),
            "foreign_host_catalog_unavailable");
  // Removes b_tool, which is still approved and still listed for the app. A missing tool fails the
  // build; the catalog is not shortened to what remains.
  EXPECT_EQ(with([](auto& in) { in.mcp_tools.pop_back(); }), "foreign_host_tool_schema_changed");
}

TEST(ForeignHostCatalog, StrictTextTests) {
  // The catalog test is stricter than the marker test: the same text trips the first and passes
  // the second.
  EXPECT_TRUE(contains_sensitive_catalog_text("user_id"));
  EXPECT_FALSE(contains_sensitive_marker("user_id"));
  EXPECT_TRUE(contains_sensitive_marker("Bearer abc"));
  EXPECT_FALSE(contains_sensitive_marker("bearer"));
  // Absolute paths count at the start of the text and also after "=" or "(". The last two are a
  // Windows drive path and a network share once the C++ escapes are resolved.
  for (const char* path : {"/etc/passwd", "a=/tmp/x", "(/var", "C:\\Users", "\\\\server\\share"}) {
    EXPECT_TRUE(contains_sensitive_catalog_text(path)) << path;
  }
  // A slash alone is not enough: one between words or digits, a doubled one before a name, and a
  // bare one all pass.
  for (const char* plain : {"read/write", "//name", "mailto:someone", "1/2", "/"}) {
    EXPECT_FALSE(contains_sensitive_catalog_text(plain)) << plain;
  }
  // Member names are examined as well as values, and "cookies" passes where "Cookie" does not. The
  // last case shows that strings inside arrays are reached too.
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
  // A reference into the copy, so the swap edits the reordered document and leaves the stored one
  // as it was.
  auto& caps = reordered.as_object()["capabilities"].as_array();
  std::swap(caps[0], caps[1]);
  // Order is not part of the digest: the capabilities are sorted before hashing, so the swapped
  // document still matches its old catalogDigest.
  EXPECT_TRUE(parse_foreign_host_catalog_projection(bj::object{{"foreignHostCatalog", reordered}}));
  auto changed = stored;
  // The catalogDigest member keeps its old value, so the new title no longer matches it.
  changed.as_object()["capabilities"].as_array()[0].as_object()["title"] = "B tool";
  EXPECT_EQ(parse_foreign_host_catalog_projection(bj::object{{"foreignHostCatalog", changed}})
                .error()
                .code,
            "foreign_host_tool_schema_changed");
  EXPECT_EQ(parse_foreign_host_catalog_projection(bj::object{}).error().code,
            "foreign_host_protocol_incompatible");
}

// Digests computed apart from this code (Python's json with sorted keys and SHA-256).
TEST(ForeignHostCatalog, GoldenDigestsAndTheStoredEntry) {
  auto catalog = build_foreign_host_catalog_projection(input());
  ASSERT_TRUE(catalog) << catalog.error().code;
  // Stops the test before the indexing below could run past the end.
  ASSERT_EQ(catalog->capabilities.size(), 2u);
  EXPECT_EQ(catalog->capabilities[0].tool_id, "a_tool");
  EXPECT_EQ(catalog->capabilities[0].tool_schema_digest,
            "sha256:798435902c64bf1c2492cb7b7bc6937f407537ffb222f39e074b912d464786fd");
  // Both tools have the same schemas and differ only in name, yet their digests differ, so this
  // digest covers more than the two schemas. Changing the shared fixture changes these expected
  // values.
  EXPECT_EQ(catalog->capabilities[1].tool_schema_digest,
            "sha256:6b3def5d65133419c0187bd654ae9e0181643b3eb88f07c046eb980330948624");
  EXPECT_EQ(catalog->catalog_digest,
            "sha256:6f3bd8492a2308cc76a60576d64ecfe1cf9c4ab15dd6208b48b6f2cab3fb3c40");

  // The stored entry reads back as the same catalog, whatever order it was handed in.
  auto shuffled = *catalog;
  std::swap(shuffled.capabilities[0], shuffled.capabilities[1]);
  auto entry = foreign_host_catalog_config_entry(shuffled);
  ASSERT_TRUE(entry) << entry.error().code;
  // The entry holds nothing but the catalog member.
  EXPECT_EQ(entry->as_object().size(), 1u);
  EXPECT_EQ(entry->at("foreignHostCatalog").at("capabilities").at(0).at("toolId"), "a_tool");
  auto read = parse_foreign_host_catalog_projection(*entry);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, *catalog);

  // A changed field the validation accepts is caught by the digest.
  auto drifted = *catalog;
  // The catalog digest is left as it was, so it no longer describes this schema.
  drifted.capabilities[1].input_schema = bj::object{{"type", "object"}, {"title", "x"}};
  EXPECT_EQ(foreign_host_catalog_config_entry(drifted).error().code,
            "foreign_host_tool_schema_changed");
  auto invalid = *catalog;
  // "sha256:" takes seven characters, so index 10 is the fourth hex digit; upper case is refused.
  // The catalog digest is stale as well, and the identity code shows that validation runs before
  // the digest check.
  invalid.host_identity.executable_digest[10] = 'A';
  EXPECT_EQ(foreign_host_catalog_config_entry(invalid).error().code,
            "foreign_host_identity_mismatch");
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
  // Each document fails while being decoded, before validation, and the parser reports that as a
  // protocol error. An unknown key is refused in a nested resource as well as at the top.
  for (const bj::value& bad : {extra, resource_extra, version_256}) {
    EXPECT_FALSE(from_json_value<ForeignHostCatalogProjectionV1>(bad)) << bj::serialize(bad);
    EXPECT_EQ(
        parse_foreign_host_catalog_projection(bj::object{{"foreignHostCatalog", bad}}).error().code,
        "foreign_host_protocol_incompatible");
  }
  auto version_2 = stored;
  // 2 fits in eight bits, so decoding succeeds and the later validation refuses it, with a
  // different code from 256.
  version_2.as_object()["schemaVersion"] = 2;
  EXPECT_TRUE(from_json_value<ForeignHostCatalogProjectionV1>(version_2));
  EXPECT_EQ(parse_foreign_host_catalog_projection(bj::object{{"foreignHostCatalog", version_2}})
                .error()
                .code,
            "foreign_host_identity_mismatch");
}

// The digest's own ordering of the capabilities matches sorting the records by their ids and
// writing the catalog as a free value, for ids that share long prefixes, are shorter than a
// word or differ only in the server or tool.
TEST(ForeignHostCatalog, DigestOrderMatchesTheSortedFreeValue) {
  auto catalog = build_foreign_host_catalog_projection(input());
  ASSERT_TRUE(catalog) << catalog.error().code;
  // Must be a copy: the vector it comes from is cleared below, which would leave a reference
  // dangling.
  const ForeignHostCapabilityContractV1 model = catalog->capabilities[0];
  // Expected order: Tool_1000 (capitals sort before lower case), a, tool_0999, the three tool_100
  // entries, tool_1000, tool_10000, tool_1001. The tool_100 entries are settled by server, then
  // tool: alt/t, srv/s, srv/t.
  const std::tuple<const char*, const char*, const char*> ids[] = {
      {"tool_1000", "srv", "t"}, {"tool_100", "srv", "t"},  {"tool_10000", "srv", "t"},
      {"a", "srv", "t"},         {"tool_100", "srv", "s"},  {"tool_100", "alt", "t"},
      {"tool_1001", "srv", "t"}, {"tool_0999", "srv", "t"}, {"Tool_1000", "srv", "t"}};
  catalog->capabilities.clear();
  for (const auto& [capability, server, tool] : ids) {
    ForeignHostCapabilityContractV1 c = model;
    c.capability_id = capability;
    c.server_id = server;
    c.tool_id = tool;
    catalog->capabilities.push_back(std::move(c));
  }
  auto sorted = *catalog;
  std::sort(sorted.capabilities.begin(), sorted.capabilities.end(),
            [](const auto& a, const auto& b) {
              return std::tie(a.capability_id, a.server_id, a.tool_id) <
                     std::tie(b.capability_id, b.server_id, b.tool_id);
            });
  bj::value whole = to_json_value(sorted);
  // The digest cannot cover itself, so the member is removed before hashing.
  whole.as_object().erase("catalogDigest");
  // The left side gets the unsorted catalog, so the two agree only if the digest function does the
  // same sorting itself.
  EXPECT_EQ(foreign_host_catalog_digest(*catalog), digest(json::write(whole)));
}

}  // namespace
}  // namespace nuvra::domain::connection_actions
