// A plugin package's manifest and install envelope: what reads with which defaults, what is kept
// in the open part, and what is refused with which text.
#include "domain/plugins/plugin_manifest.h"

#include <gtest/gtest.h>

#include "utils/json_writer.h"

namespace nuvra::domain::plugins {
namespace {

// A bare key and value with no braces of its own, so it can be spliced into any manifest text. It
// leaves out "verified", so manifests built from it also exercise that default.
constexpr std::string_view kPublisher = R"("publisher":{"id":"acme","displayName":"Acme"})";

// Builds a manifest holding just the required keys, then appends rest before the closing brace. A
// non-empty rest must therefore begin with a comma: manifest(R"(,"app":null)") ends in
// "version":"1.0.0","app":null}.
std::string manifest(std::string_view rest = "") {
  return std::string(R"({"schemaVersion":1,"id":"p","displayName":"P",)") +
         std::string(kPublisher) + R"(,"version":"1.0.0")" + std::string(rest) + "}";
}

TEST(PluginManifestTest, DefaultsOpenPartsAndNestedDeclarations) {
  auto bare = read_nuvra_plugin_manifest(manifest());
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_TRUE(bare->backends.empty());
  EXPECT_TRUE(bare->contribution_points.empty());
  EXPECT_EQ(bare->summary, std::nullopt);
  EXPECT_EQ(bare->app, std::nullopt);
  EXPECT_FALSE(bare->publisher.verified);
  EXPECT_TRUE(bare->extra.empty());

  // A null for an optional key reads the same as leaving the key out. For app this matters because
  // its JSON value type could itself hold a null.
  auto null_app = read_nuvra_plugin_manifest(manifest(R"(,"app":null,"summary":null)"));
  ASSERT_TRUE(null_app) << null_app.error().text();
  EXPECT_EQ(null_app->app, std::nullopt);

  auto full = read_nuvra_plugin_manifest(manifest(
      R"(,"summary":"s","app":{"entry":"index.html","z":[1]},"homepage":"https://h",)"
      R"("backends":[{"id":"api","kind":"http","defaultUrl":"https://api","allowedDomains":)"
      R"(["api.example"],"timeoutMs":500}],)"
      R"("contributionPoints":[{"id":"c","kind":"tool","capabilityIds":["x.y"],"icon":"i"}])"));
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->summary, "s");
  // Comparing the written text also checks that the nested keys keep their order, "entry" before
  // "z".
  EXPECT_EQ(json::write(*full->app), R"({"entry":"index.html","z":[1]})");
  // Of the keys added above, homepage alone has no declared field. The size is asserted, not just
  // expected, because later lines look that key up with at().
  ASSERT_EQ(full->extra.size(), 1u) << "only the key the manifest does not know";
  // Only a listed key is refused twice; an open key keeps its later value.
  auto twice = read_nuvra_plugin_manifest(manifest(R"(,"homepage":"a","homepage":"b")"));
  ASSERT_TRUE(twice) << twice.error().text();
  EXPECT_EQ(json::write(twice->extra.at("homepage")), R"("b")");
  EXPECT_EQ(json::write(full->extra.at("homepage")), R"("https://h")");
  // Must stop the test on a mismatch, since the next lines index element 0.
  ASSERT_EQ(full->backends.size(), 1u);
  EXPECT_EQ(full->backends[0].default_url, "https://api");
  EXPECT_EQ(full->backends[0].allowed_domains, std::vector<std::string>{"api.example"});
  EXPECT_EQ(json::write(full->backends[0].extra.at("timeoutMs")), "500");
  EXPECT_EQ(full->backends[0].extra.size(), 1u);
  ASSERT_EQ(full->contribution_points.size(), 1u);
  EXPECT_EQ(full->contribution_points[0].capability_ids, std::vector<std::string>{"x.y"});
  EXPECT_EQ(full->contribution_points[0].extra.size(), 1u);
}

// Written back with its three keys in order; a key it does not define is not carried.
TEST(PluginManifestTest, ThePublisherWritesItsThreeKeys) {
  // Goes straight to the codec, without the shape checks of the manifest reader.
  auto p = from_json_text<PluginManifestPublisher>(R"({"url":"u","displayName":"A","id":"a"})");
  ASSERT_TRUE(p) << p.error().text();
  // The order is that of the record's fields, not of the input, which had displayName before id.
  // "verified" is written although the input left it out, and "url" is gone because this record
  // has no open part to hold it.
  EXPECT_EQ(to_json_text(*p), R"({"id":"a","displayName":"A","verified":false})");
}

// The shape checks look at the top level, backends and contribution points but not at publisher,
// so its array form reaches the codec. Positions follow the declared fields: id, displayName,
// verified.
TEST(PluginManifestTest, ThePublisherAlsoReadsAsAnArray) {
  struct Case {
    std::string publisher;
    std::string expected;  // "id|name|verified" or the error
  };
  // One value is too few because displayName has no default, while two are enough. With four, the
  // error points at the extra value: the text before the array takes 58 characters, and the 4
  // inside it stands at column 73. Changing the surrounding text moves that number.
  const Case cases[] = {
      {R"({"id":"a","displayName":"A","extra":1})", "a|A|false"},
      {R"(["a","A",true])", "a|A|true"},
      {R"(["a","A"])", "a|A|false"},
      {R"(["a"])", "invalid length 1, expected struct PluginManifestPublisher with 3 elements"},
      {R"(["a","A",true,4])", "trailing characters at line 1 column 73"},
      {R"({"id":"a"})", "missing field `displayName`"},
      {R"("acme")", "invalid type: string \"acme\", expected struct PluginManifestPublisher"},
      {R"({"id":"a","displayName":"A","verified":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"a","displayName":"A","verified":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"id":null,"displayName":"A"})", "invalid type: null, expected a string"},
      {R"({"id":"a","displayName":3})", "invalid type: integer `3`, expected a string"},
      {R"({"id":" ","displayName":"","verified":true})", " ||true"},
  };
  for (const Case& c : cases) {
    const std::string text = R"({"schemaVersion":1,"id":"p","displayName":"P","publisher":)" +
                             c.publisher + R"(,"version":"1"})";
    auto m = read_nuvra_plugin_manifest(text);
    const std::string got = m ? m->publisher.id + "|" + m->publisher.display_name + "|" +
                                    (m->publisher.verified ? "true" : "false")
                              : m.error().text();
    // Compared as a prefix, so a case may leave out the position that follows an error's message.
    EXPECT_TRUE(got.starts_with(c.expected)) << c.publisher << "\n" << got;
  }
}

TEST(PluginManifestTest, RefusalsNameTheKeyOrTheType) {
  struct Case {
    std::string text;
    std::string error;  // a prefix
  };
  // A default covers an absent key, not a null one, so "backends":null is refused by the codec,
  // whereas a backend given as an array is refused earlier by the shape check. 4294967296 is one
  // more than the largest 32-bit unsigned value, 4294967295.
  const Case cases[] = {
      {R"({"schemaVersion":1,"id":"p","displayName":"P","version":"1"})",
       "missing field `publisher`"},
      {manifest(R"(,"id":"q")"), "duplicate field `id`"},
      {R"({"schemaVersion":1,"id":"p","displayName":"P","version":"1",)"
       R"("publisher":{"id":"a","displayName":"A","id":"b"}})",
       "duplicate field `id`"},
      {manifest(R"(,"backends":[{"id":"a","kind":"http","kind":"ws"}])"), "duplicate field `kind`"},
      {manifest(R"(,"contributionPoints":[{"id":"c","kind":"t","id":"d"}])"),
       "duplicate field `id`"},
      {manifest(R"(,"backends":null)"), "invalid type: null, expected a sequence"},
      {manifest(R"(,"backends":[["api","http"]])"),
       "invalid type: sequence, expected struct PluginBackendDeclaration"},
      {manifest(R"(,"contributionPoints":[{"id":"c"}])"), "missing field `kind`"},
      {R"({"schemaVersion":-1,"id":"p","displayName":"P",)" + std::string(kPublisher) +
           R"(,"version":"1"})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"schemaVersion":4294967296,"id":"p","displayName":"P",)" + std::string(kPublisher) +
           R"(,"version":"1"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"([1,"p","P",["a","A"],"1"])",
       "invalid type: sequence, expected struct NuvraPluginManifest"},
      {"7", "invalid type: integer `7`, expected struct NuvraPluginManifest"},
  };
  for (const Case& c : cases) {
    auto m = read_nuvra_plugin_manifest(c.text);
    // Ends the test if a text is accepted, because the next line reads the error.
    ASSERT_FALSE(m) << c.text;
    EXPECT_TRUE(m.error().text().starts_with(c.error)) << c.text << "\n" << m.error().text();
  }
}

TEST(PluginManifestTest, TheInstallEnvelope) {
  // Holds the six required keys and is left without its closing brace; each use adds its own keys
  // and the brace.
  const std::string base =
      R"({"schemaVersion":1,"pluginId":"p","version":"1.0.0","publisherId":"acme",)"
      R"("manifestDigest":"sha256:aa","packageDigest":"sha256:bb")";
  auto bare = read_nuvra_plugin_install_envelope(base + R"(,"signature":null,"channel":"beta"})");
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_EQ(bare->signature, std::nullopt);
  EXPECT_EQ(bare->created_at, std::nullopt);
  // Only channel is counted: signature is a declared key, so even when null it does not fall into
  // the open part.
  ASSERT_EQ(bare->extra.size(), 1u);
  EXPECT_EQ(json::write(bare->extra.at("channel")), R"("beta")");
  auto full = read_nuvra_plugin_install_envelope(
      base + R"(,"signature":"sig","createdAt":"c","expiresAt":"e","sourceUrl":"https://s"})");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->signature, "sig");
  EXPECT_EQ(full->source_url, "https://s");
  // Several required keys are absent, and the first in declared order is the one named. Compared
  // whole, so the position counts too: column 19 is the closing brace.
  EXPECT_EQ(read_nuvra_plugin_install_envelope(R"({"schemaVersion":1})").error().text(),
            "missing field `pluginId` at line 1 column 19");
  // The array has one value for each of the six required keys, so it is refused for its form and
  // not for its length.
  EXPECT_TRUE(
      read_nuvra_plugin_install_envelope(R"([1,"p","1","a","d","e"])")
          .error()
          .text()
          .starts_with("invalid type: sequence, expected struct NuvraPluginInstallEnvelope"));
}

}  // namespace
}  // namespace nuvra::domain::plugins
