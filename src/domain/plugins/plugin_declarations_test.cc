// The declaration readers: defaults, the open part, refusals of missing keys and wrong types.
#include "domain/plugins/plugin_declarations.h"

#include <gtest/gtest.h>

#include "utils/json_reader.h"
#include "utils/record.h"

namespace nuvra::domain::plugins {
namespace {

// Answers an empty text for a successful read and the error text otherwise, so one string
// comparison covers both outcomes. The input goes through a parsed value, so a key given twice is
// not noticed on this path.
std::string read_permission(const std::string& text) {
  auto read = read_plugin_permission_declaration(json::parse(text).value());
  return read ? "" : read.error().text();
}
std::string read_route(const std::string& text) {
  auto read = read_plugin_route_declaration(json::parse(text).value());
  return read ? "" : read.error().text();
}

// Covers the readers that take a parsed value: first what they accept or refuse, then the fields
// they fill in.
TEST(PluginDeclarationsTest, PermissionsAndRoutes) {
  // Holds the four required permission keys without the braces, so that a case can append further
  // members before closing the object.
  const std::string base =
      R"("id":"net","kind":"network","displayName":"Net","description":"Calls out")";
  struct Case {
    std::string text;
    std::string error;
  };
  // Risk level, approval and domains may be left out, but a missing `displayName` is refused. The
  // array case lists four valid strings in field order and still fails, because the reader turns
  // away anything but an object before the codec sees it.
  for (const Case& c : std::vector<Case>{
           {"{" + base + "}", ""},
           {"{" + base +
                R"(,"allowedDomains":["a.com"],"approvalRequired":true,"scope":{"x":[1]}})",
            ""},
           {R"({"id":"net","kind":"network","description":"d"})", "missing field `displayName`"},
           {"{" + base + R"(,"approvalRequired":"yes"})",
            "invalid type: string \"yes\", expected a boolean"},
           {"{" + base + R"(,"allowedDomains":[1]})",
            "invalid type: integer `1`, expected a string"},
           {R"(["net","network","Net","Calls out"])",
            "invalid type: sequence, expected struct PluginPermissionDeclaration"},
           {R"("net")",
            "invalid type: string \"net\", expected struct PluginPermissionDeclaration"},
       }) {
    EXPECT_EQ(read_permission(c.text), c.error) << c.text;
  }
  // Read again without the helper, which drops the declaration and could not show the defaults.
  auto plain = read_plugin_permission_declaration(json::parse("{" + base + "}").value()).value();
  EXPECT_EQ(plain.risk_level, "");
  EXPECT_FALSE(plain.approval_required);
  EXPECT_TRUE(plain.allowed_domains.empty());
  EXPECT_TRUE(plain.extra.empty());
  // The keys come as zeta, then alpha; the open part is a sorted map, so alpha must be first in
  // it.
  auto open = read_plugin_permission_declaration(
                  json::parse("{" + base + R"(,"zeta":1,"alpha":{"x":[1]}})").value())
                  .value();
  ASSERT_EQ(open.extra.size(), 2u);
  EXPECT_EQ(open.extra.begin()->first, "alpha");
  EXPECT_EQ(open.extra.at("alpha"), json::parse(R"({"x":[1]})").value());

  // A null `backendId` is as good as an absent one, while a number for the optional `readiness` is
  // still refused. The package key that happens to be called `extra` is accepted with a plain
  // `true`, as it is just another open member and not the map itself.
  for (const Case& c : std::vector<Case>{
           {R"({"id":"r","capabilityId":"c","backendId":null,"extra":true})", ""},
           {R"({"id":"r"})", "missing field `capabilityId`"},
           {R"({"id":"r","capabilityId":"c","readiness":5})",
            "invalid type: integer `5`, expected a string"},
       }) {
    EXPECT_EQ(read_route(c.text), c.error) << c.text;
  }
  auto route =
      read_plugin_route_declaration(json::parse(R"({"id":"r","capabilityId":"c","x":1})").value())
          .value();
  EXPECT_FALSE(route.backend_id);
  EXPECT_EQ(route.extra.at("x"), 1);
}

// Checks overlays by writing them back, then reads from text, then whole arrays.
TEST(PluginDeclarationsTest, CapabilityOverlaysKeepTheirFurtherMembers) {
  const std::string base = R"("id":"o","capabilityId":"cap.x","displayName":"X")";
  struct Case {
    std::string text;
    std::string expect;  // the error, or the compact text written back
  };
  // A default for `requiredPermissions` covers a missing key only: left out it is written back as
  // `[]`, but an explicit null is refused.
  for (const Case& c : std::vector<Case>{
           {"{" + base + "}",
            R"({"id":"o","capabilityId":"cap.x","displayName":"X","executionMode":null,)"
            R"("inputContract":null,"outputContract":null,"requiredPermissions":[]})"},
           // Contracts are kept as given, false and {} included; further members follow the
           // named keys in ascending order.
           {"{" + base +
                R"(,"zeta":{"a":1},"inputContract":{},"outputContract":false,"alpha":"t"})",
            R"({"id":"o","capabilityId":"cap.x","displayName":"X","executionMode":null,)"
            R"("inputContract":{},"outputContract":false,"requiredPermissions":[],)"
            R"("alpha":"t","zeta":{"a":1}})"},
           {"{" + base + R"(,"requiredPermissions":null})",
            "invalid type: null, expected a sequence"},
           {"{" + base + R"(,"requiredPermissions":[1]})",
            "invalid type: integer `1`, expected a string"},
           {R"({"id":"o","capabilityId":"c"})", "missing field `displayName`"},
           {R"({"id":"o"})", "missing field `capabilityId`"},
           {R"(["o","c","X",null,null,null,[]])",
            "invalid type: sequence, expected struct PluginCapabilityOverlay"},
       }) {
    // Success is compared by the text written back, which shows defaults, member order and kept
    // values in one go.
    auto read = read_plugin_capability_overlay(json::parse(c.text).value());
    EXPECT_EQ(read ? to_json_text(*read) : read.error().text(), c.expect) << c.text;
  }
  // Read from text, where a key can come twice: a named key once only, a further key's later
  // value kept.
  for (const Case& c : std::vector<Case>{
           {"{" + base + R"(,"displayName":"Y"})", "duplicate field `displayName`"},
           {"{" + base + R"(,"executionMode":null,"executionMode":"local"})",
            "duplicate field `executionMode`"},
           {"{" + base + R"(,"v":1,"v":2,"inputContract":null})",
            R"({"id":"o","capabilityId":"cap.x","displayName":"X","executionMode":null,)"
            R"("inputContract":null,"outputContract":null,"requiredPermissions":[],"v":2})"},
       }) {
    // Reads the text directly, because going through `json::parse` first would keep the last value
    // and lose the repeated key.
    auto read = from_json_text<PluginCapabilityOverlay>(c.text);
    const std::string got = read ? to_json_text(*read) : read.error().text();
    // Only the start is compared, so a message may go on after the expected part. A shorter result
    // still fails, since `substr` stops at its end.
    EXPECT_EQ(got.substr(0, c.expect.size()), c.expect) << c.text;
    // Of these cases only the one with the repeated `v` reads successfully; its null contract must
    // come back as no value at all, not as a held JSON null.
    if (read) {
      EXPECT_FALSE(read->input_contract) << c.text;
    }
  }
  EXPECT_EQ(read_plugin_capability_overlays(json::parse("{}").value()).error().text(),
            "invalid type: map, expected a sequence");
  // The first element is valid, yet the result is the error for the second one: a bad element
  // refuses the whole array and no partial list is returned.
  EXPECT_EQ(read_plugin_capability_overlays(json::parse("[{" + base + "},7]").value())
                .error()
                .text(),
            "invalid type: integer `7`, expected struct PluginCapabilityOverlay");
}

}  // namespace
}  // namespace nuvra::domain::plugins
