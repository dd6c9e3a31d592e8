// Tests of the application context: the configured window, the policy and its path to the
// asset resolver, plugin settings, the parsed constants and the settings that replace them.
#include "main/context/application_context.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "main/assets/embedded_assets.h"
#include "utils/hash.h"

namespace nuvra::context {
namespace {

std::vector<std::string> split(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(sep, start);
    out.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    start = end + sep.size();
  }
}

ApplicationContext build(const ContextSettings& settings = {}) {
  auto context = build_application_context(assets::embedded_asset_provider(), settings);
  EXPECT_TRUE(context.has_value()) << context.error().text();
  return std::move(*context);
}

TEST(ApplicationContextTest, ConfiguresExactlyTheMainWindow) {
  const ApplicationContext context = build();
  ASSERT_EQ(context.config.app.windows.size(), 1u);
  const WindowConfig& w = context.config.app.windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Nuvra");
  EXPECT_EQ(w.width, 1440);
  EXPECT_EQ(w.height, 920);
  EXPECT_EQ(w.min_width, 1120);
  EXPECT_EQ(w.min_height, 720);
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y);
  EXPECT_TRUE(w.center && w.resizable && w.visible && w.decorations && w.transparent);
  // Closed developer tools are stated, not left to the web view's default.
  EXPECT_EQ(w.devtools, std::optional<bool>(false));
  EXPECT_TRUE(w.drag_drop_enabled);
  EXPECT_FALSE(w.use_https_scheme);
  EXPECT_FALSE(w.javascript_disabled);
  EXPECT_EQ(find_window(context.config, "nuvra-chat-window"), nullptr);
}

TEST(ApplicationContextTest, IdentityAndPackageInformation) {
  const ApplicationContext context = build();
  EXPECT_EQ(context.config.product_name, "Nuvra");
  EXPECT_EQ(context.config.main_binary_name, "nuvra-desktop");
  EXPECT_EQ(context.config.version, "2.9.30");
  EXPECT_EQ(context.config.identifier, "com.nuvra.app");
  EXPECT_EQ(context.package_info.name, "Nuvra");
  EXPECT_EQ(context.package_info.version, (SemanticVersion{2, 9, 30, "", ""}));
  EXPECT_EQ(context.package_info.description, "Nuvra AI WORK OS");
  EXPECT_EQ(context.package_info.crate_name, "nuvra");
  EXPECT_EQ(context.default_window_icon.size(), 1024u);
  EXPECT_EQ(context.pattern, Pattern::kPlain);
  EXPECT_EQ(context.grants, &application_grants());
  EXPECT_EQ(context.config.build.dev_url, "http://localhost:1420/");
  EXPECT_EQ(context.config.build.frontend_dist, "../dist");
}

TEST(ApplicationContextTest, GlobalScriptsInTheirOrder) {
  const ApplicationContext context = build();
  std::vector<std::string> adds;
  for (const GlobalScript& s : context.global_scripts) adds.emplace_back(s.adds);
  EXPECT_EQ(adds, (std::vector<std::string>{"core", "autostart", "deepLink", "dialog", "fs",
                                            "globalShortcut", "notification", "process", "shell",
                                            "updater"}));
}

TEST(ContentSecurityPolicyTest, EightDirectivesInOrder) {
  const ContextSettings s;
  const std::string policy = content_security_policy(s);
  const std::vector<std::string> directives = split(policy, "; ");
  ASSERT_EQ(directives.size(), 8u);
  EXPECT_FALSE(policy.ends_with(";"));
  struct Case {
    std::string name;
    std::vector<std::string> sources;
  };
  const std::vector<Case> expected = {
      {"default-src", {"'self'", "nuvra-app:", "asset:", "http://asset.localhost"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"connect-src",
       {"'self'", "nuvra-app:", "https://" + s.image_host, "https://*." + s.image_host,
        "https://" + s.analytics_us_host, "https://" + s.analytics_eu_host,
        "https://" + s.download_host, "https://" + s.cn_download_host, "https://" + s.web_site_host,
        "http://localhost:*", "ws://localhost:*", "wss://localhost:*"}},
      {"img-src", {"'self'", "asset:", "http://asset.localhost", "data:", "blob:", "https:"}},
      {"media-src", {"'self'", "asset:", "http://asset.localhost", "data:", "blob:"}},
      {"font-src", {"'self'", "data:"}},
      {"frame-src", {"'self'", "http://localhost:*"}},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    std::vector<std::string> words = split(directives[i], " ");
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words.front(), expected[i].name);
    words.erase(words.begin());
    EXPECT_EQ(words, expected[i].sources) << expected[i].name;
  }
  // Loopback only by name; any https image, but no bare https connect or script source.
  EXPECT_EQ(policy.find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(policy.find("[::1]"), std::string::npos);
  EXPECT_EQ(directives[3].find("https: "), std::string::npos);
  EXPECT_FALSE(directives[3].ends_with("https:"));
}

TEST(ContentSecurityPolicyTest, ReachesTheAssetResolverUnchanged) {
  const ApplicationContext context = build();
  const assets::PolicyConfig config = context.policy_config();
  EXPECT_EQ(config.policy, context.config.app.security.csp);
  EXPECT_TRUE(config.frozen_directives.empty());

  auto resolver = context.asset_resolver([]() -> Result<std::uint64_t> { return 7; });
  auto page = resolver.resolve("/");
  ASSERT_TRUE(page.has_value()) << page.error().text();
  ASSERT_TRUE(page->policy.has_value());
  const std::vector<std::string> served = split(*page->policy, "; ");
  const std::vector<std::string> configured = split(config.policy, "; ");
  ASSERT_EQ(served.size(), configured.size());
  for (std::size_t i = 0; i < served.size(); ++i) {
    if (configured[i].starts_with("script-src")) {
      // The shell only adds its nonces and hashes.
      EXPECT_TRUE(served[i].starts_with(configured[i])) << served[i];
    } else {
      EXPECT_EQ(served[i], configured[i]);
    }
  }
}

TEST(PluginSettingsTest, DeepLinkSchemeAndUpdater) {
  const ApplicationContext context = build();
  const auto& plugins = context.config.plugins;
  ASSERT_EQ(plugins.size(), 2u);
  const boost::json::value* deep_link = plugins.find("deep-link");
  ASSERT_NE(deep_link, nullptr);
  EXPECT_EQ(*deep_link, json::parse(R"({"desktop":{"schemes":["nuvra"]}})").value());

  const boost::json::value* updater = plugins.find("updater");
  ASSERT_NE(updater, nullptr);
  const auto& endpoints = updater->at("endpoints").as_array();
  ASSERT_EQ(endpoints.size(), 1u);
  const std::string endpoint(endpoints[0].as_string());
  EXPECT_EQ(endpoint, "https://download.nuvra.app/desktop/update/latest.json");
  // The same URL for every platform, architecture and installed version.
  EXPECT_EQ(endpoint.find('{'), std::string::npos);
  EXPECT_TRUE(check_url(endpoint).has_value());
}

TEST(PluginSettingsTest, UpdaterKeyIsAOneLineMinisignPublicKeyFile) {
  const std::string key = ContextSettings{}.updater_pubkey;
  EXPECT_EQ(key.size(), 152u);
  EXPECT_EQ(key.find('\n'), std::string::npos);
  auto file = base64_decode(key);
  ASSERT_TRUE(file.has_value());
  const std::vector<std::string> lines = split(*file, "\n");
  ASSERT_EQ(lines.size(), 3u);  // comment, key, and the empty rest after the last newline
  EXPECT_TRUE(lines[0].starts_with("untrusted comment: minisign public key "));
  auto raw = base64_decode(lines[1]);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->size(), 42u);
  EXPECT_TRUE(raw->starts_with("Ed"));
  EXPECT_TRUE(lines[2].empty());
}

TEST(PluginSettingsTest, SettingsReplaceHostsAndKey) {
  ContextSettings settings;
  settings.download_host = "updates.example.org";
  settings.updater_pubkey = "cmVsZWFzZSBrZXk=";
  const ApplicationContext context = build(settings);
  const boost::json::value* updater = context.config.plugins.find("updater");
  ASSERT_NE(updater, nullptr);
  EXPECT_EQ(updater->at("pubkey").as_string(), "cmVsZWFzZSBrZXk=");
  EXPECT_EQ(updater->at("endpoints").as_array()[0].as_string(),
            "https://updates.example.org/desktop/update/latest.json");
  EXPECT_NE(context.config.app.security.csp.find("https://updates.example.org"), std::string::npos);

  auto read = from_json_text<ContextSettings>(R"({"updaterPubkey":"a2V5"})");
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->updater_pubkey, "a2V5");
  EXPECT_EQ(read->download_host, ContextSettings{}.download_host);
  EXPECT_FALSE(from_json_text<ContextSettings>(R"({"updaterKey":"a2V5"})").has_value());
}

TEST(ApplicationContextTest, SameDocumentOnEveryBuild) {
  EXPECT_EQ(to_json_text(build().config), to_json_text(build().config));
  const ApplicationContext context = build();
  const WindowConfig& w = context.config.app.windows.front();
  auto round = from_json_text<WindowConfig>(to_json_text(w));
  ASSERT_TRUE(round.has_value()) << round.error().text();
  EXPECT_EQ(*round, w);
  EXPECT_NE(to_json_text(w).find("\"minWidth\":1120"), std::string::npos);
}

TEST(SemanticVersionTest, ParsesOnlyWellFormedVersions) {
  struct Case {
    std::string_view text;
    std::optional<SemanticVersion> expected;
  };
  for (const Case& c : std::vector<Case>{
           {"2.9.30", SemanticVersion{2, 9, 30, "", ""}},
           {"0.0.0", SemanticVersion{0, 0, 0, "", ""}},
           {"1.2.3-beta.1", SemanticVersion{1, 2, 3, "beta.1", ""}},
           {"1.2.3+build.7", SemanticVersion{1, 2, 3, "", "build.7"}},
           {"1.2.3-rc.1+001", SemanticVersion{1, 2, 3, "rc.1", "001"}},
           {"1.2", std::nullopt},
           {"1.2.3.4", std::nullopt},
           {"01.2.3", std::nullopt},
           {"1.2.3-", std::nullopt},
           {"1.2.3-01", std::nullopt},
           {"1.2.3-a..b", std::nullopt},
           {"1.2.x", std::nullopt},
           {"v1.2.3", std::nullopt},
           {"", std::nullopt},
           {"99999999999999999999.0.0", std::nullopt},
       }) {
    auto parsed = parse_semantic_version(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(*parsed, *c.expected);
      EXPECT_EQ(to_string(*parsed), c.text);
    } else {
      EXPECT_FALSE(parsed.has_value()) << c.text;
    }
  }
}

TEST(CheckUrlTest, AcceptsAbsoluteUrlsOnly) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{{"http://localhost:1420/", true},
                                         {"https://download.nuvra.app/a/b.json", true},
                                         {"http://localhost", true},
                                         {"localhost:1420", false},
                                         {"http://:1420/", false},
                                         {"http://localhost:99999/", false},
                                         {"http://localhost:/", false},
                                         {"1http://x/", false},
                                         {"http://user@host/", false},
                                         {"", false}}) {
    EXPECT_EQ(check_url(c.text).has_value(), c.valid) << c.text;
  }
}

}  // namespace
}  // namespace nuvra::context
