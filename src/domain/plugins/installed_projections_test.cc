// Installed Codex and Claude Code plugins on real folders: the version folder chosen, the
// registries read, icons accepted and refused, and entries whose folder is missing.
#include "domain/plugins/installed_projections.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::domain::plugins {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// The list and load functions take no path and find their registries through environment
// variables, so this fixture points both homes into the test's temp folder. A test then lays out
// files with put() and calls the same entry points as the program.
class InstalledProjectionsTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    codex_ = temp_path() / "codex";
    claude_ = temp_path() / "claude-plugins";
    // CODEX_HOME and CLAUDE_PLUGINS_HOME come first in the lookup, so a plugin home on the machine
    // running the tests does not leak into the results. Neither folder is created here: a test
    // that writes nothing sees missing registries.
    env_.set("CODEX_HOME", codex_.string());
    env_.set("CLAUDE_PLUGINS_HOME", claude_.string());
  }
  // Parent folders are made first, so one call can place a manifest several levels deep. The tests
  // that loop over cases write the same path again and rely on the new bytes replacing the old
  // ones.
  static void put(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    testing::write_file(p, bytes);
  }
  fs::path codex_;
  fs::path claude_;
  testing::ScopedEnv env_;
};

// Versions compare as text, not as numbers: "1.2.0" beats "1.10.0" because '2' is greater than '1'
// at the third character. By text "latest" would beat both, so it has to be set aside by name.
TEST_F(InstalledProjectionsTest, TheGreatestVersionFolderByTextThatIsNotLatest) {
  const fs::path root = temp_path() / "root";
  for (const char* v : {"1.2.0", "1.10.0", "latest"})
    put(root / v / ".codex-plugin/plugin.json", "{}");
  // 9.9.9 is the greatest numbered name but holds no plugin metadata, so it must not be chosen.
  // This shows that folders are filtered before the greatest one is taken.
  put(root / "9.9.9" / "README.md", "no metadata");
  EXPECT_EQ(select_codex_plugin_cache_dir(root), root / "1.2.0");

  // "latest" is a fallback, not an exclusion: it is still returned when no other version folder
  // has metadata.
  const fs::path only_latest = temp_path() / "only";
  put(only_latest / "latest" / ".codex-plugin/plugin.json", "{}");
  EXPECT_EQ(select_codex_plugin_cache_dir(only_latest), only_latest / "latest");

  // A plugin.json directly in the version folder counts as metadata too, without the .codex-plugin
  // folder. A cache root that does not exist gives nullopt rather than an exception.
  const fs::path top = temp_path() / "top";
  put(top / "0.1.0" / "plugin.json", "{}");
  EXPECT_EQ(select_codex_plugin_cache_dir(top), top / "0.1.0");
  EXPECT_EQ(select_codex_plugin_cache_dir(temp_path() / "none"), std::nullopt);
}

TEST_F(InstalledProjectionsTest, CodexConfigTables) {
  // The last assignment in a table wins, so zeta ends up disabled. Spaces before "enabled" and
  // after the "=" are accepted, which turns alpha on. The "enabled = true" below the sub@mk
  // sub-table would switch on spaced@mk if that table were still open. Repeated tables are not
  // merged: dup gives two entries, in file order.
  const auto entries = parse_codex_plugin_config(R"(
model = "x"
[plugins."zeta@market"]
enabled = true
enabled = false
[plugins."alpha"]
  enabled =   true
[other]
enabled = true
[plugins."beta@m@n"]
   [plugins."  spaced@mk "]
enabled=true
[plugins."sub@mk".mcp]
enabled = true
[plugins."dup"]
enabled = true # on
[plugins."dup"]
enabled = true
)");
  // Keys trimmed and byte-sorted (stable); "enabled=" without the space and a trailing comment
  // leave the table disabled; a sub-table header closes the open table and opens none.
  const std::vector<CodexPluginConfigEntry> expected = {{"alpha", "alpha", "", true},
                                                        {"beta@m@n", "beta", "m@n", false},
                                                        {"dup", "dup", "", false},
                                                        {"dup", "dup", "", true},
                                                        {"spaced@mk", "spaced", "mk", false},
                                                        {"zeta@market", "zeta", "market", false}};
  // The defaulted operator== compares each field, and the vectors compare by position, so this
  // checks the split at the first "@" (beta and m@n) and the sort order together.
  EXPECT_EQ(entries, expected);
}

TEST_F(InstalledProjectionsTest, CodexEntries) {
  // "bare" has neither an "@" nor an enabled line, which gives an empty marketplace and enabled =
  // false. With no cached folder it also shows that one missing package leaves the list
  // successful.
  put(codex_ / "config.toml", "[plugins.\"tool@mk\"]\nenabled = true\n[plugins.\"bare\"]\n");
  // The cache is laid out as plugins/cache/<marketplace>/<name>/<version> under the Codex home, so
  // tool@mk is looked up in mk/tool.
  const fs::path folder = codex_ / "plugins/cache/mk/tool/2.0.0";
  // The composerIcon file is not written to disk, so the reader has to go on to the logo entry.
  // The spaces around the logo path must be trimmed before the path is checked and opened.
  put(folder / ".codex-plugin/plugin.json",
      R"({"interface":{"composerIcon":"./assets/icon.PNG","logo":" assets/logo.svg "}})");
  put(folder / "assets/logo.svg", "<svg/>");
  auto report = list_codex_installed_plugin_projections();
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_TRUE(report->warnings.empty());
  const std::vector<CodexInstalledPluginProjection>* listed = &report->plugins;
  ASSERT_EQ(listed->size(), 2u);
  // Entries come sorted by key, not in file order: "bare" is listed before "tool" although
  // config.toml names it second.
  const CodexInstalledPluginProjection& bare = (*listed)[0];
  EXPECT_EQ(bare.plugin_key, "bare");
  EXPECT_TRUE(bare.missing_cache);
  EXPECT_EQ(bare.warnings, std::vector<std::string>{std::string(kCodexCacheWarning)});
  // The whole text is compared, so member names and their order in the NUVRA_RECORD declaration
  // are part of the contract, as is writing an absent optional as null instead of leaving it out.
  EXPECT_EQ(to_json_text(bare),
            R"({"pluginKey":"bare","pluginName":"bare","marketplace":"","enabled":false,)"
            R"("version":null,"cachePath":null,"iconAsset":null,"missingCache":true,)"
            R"("compatibilityProjection":null,"warnings":[")" +
                std::string(kCodexCacheWarning) + R"("]})");
  const CodexInstalledPluginProjection& tool = (*listed)[1];
  EXPECT_FALSE(tool.missing_cache);
  EXPECT_TRUE(tool.warnings.empty());
  // The reported path is relative to the Codex home, unlike the folder that
  // load_codex_plugin_source returns.
  EXPECT_EQ(tool.cache_path, "plugins/cache/mk/tool/2.0.0");
  EXPECT_EQ(tool.version, "2.0.0");  // the manifest declares none: the folder name
  ASSERT_TRUE(tool.compatibility_projection);
  EXPECT_EQ(tool.compatibility_projection->source_dialect,
            PluginCompatibilitySourceDialect::kCodexPlugin);
  ASSERT_TRUE(tool.icon_asset);  // the upper-case PNG is passed over for the logo
  EXPECT_EQ(tool.icon_asset->relative_path, "assets/logo.svg");
  EXPECT_EQ(tool.icon_asset->media_type, "image/svg+xml");
  EXPECT_EQ(tool.icon_asset->data_uri, "data:image/svg+xml;base64," + base64_encode("<svg/>"));
}

TEST_F(InstalledProjectionsTest, ManifestIconsThatEscapeOrAreTooLargeAreRefused) {
  const fs::path folder = temp_path() / "plugin";
  // The file exists and could be read, so a refusal below comes from the path rule and not from a
  // failed open.
  put(folder / "secret.png", "x");
  // The limit is inclusive: 131,073 bytes are refused and 131,072 are accepted.
  put(folder / "assets/big.png", std::string(kIconByteLimit + 1, 'x'));
  put(folder / "assets/ok.png", std::string(kIconByteLimit, 'x'));
  struct Case {
    std::string manifest;
    std::optional<std::string> icon;
  };
  // "assets/../secret.png" starts with "assets/", so a prefix check alone would let it through to
  // a file outside that folder. A value of the wrong type, an interface that is not an object and
  // a manifest that does not parse give no icon rather than an error.
  const std::vector<Case> cases = {
      {R"({"interface":{"logo":"assets/../secret.png"}})", std::nullopt},
      {R"({"interface":{"logo":"assets/big.png"}})", std::nullopt},
      {R"({"interface":{"logo":"assets/ok.png"}})", "assets/ok.png"},
      {R"({"interface":{"logo":"secret.png"}})", std::nullopt},
      {R"({"interface":{"logo":7}})", std::nullopt},
      {R"({"interface":"assets/ok.png"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    put(folder / ".codex-plugin/plugin.json", c.manifest);
    auto icon = read_codex_manifest_icon(folder);
    EXPECT_EQ(icon ? std::optional(icon->relative_path) : std::nullopt, c.icon) << c.manifest;
  }
}

TEST_F(InstalledProjectionsTest, CompatibilityAssetsInTheirOrder) {
  const fs::path folder = temp_path() / "pkg";
  put(folder / "assets/a.png", "png");
  put(folder / "assets/b.svg", "svg");
  const bj::value projection =
      bj::object{{"assets", bj::array{bj::object{{"relativePath", "assets/a.png"},
                                                 {"assetKind", "composer_icon"},
                                                 {"mediaType", "image/png"}},
                                      bj::object{{"relativePath", "assets/missing.svg"},
                                                 {"assetKind", "composer_icon"},
                                                 {"mediaType", "image/svg+xml"}},
                                      bj::object{{"relativePath", "assets/b.svg"},
                                                 {"assetKind", "icon"},
                                                 {"mediaType", "image/svg+xml"}},
                                      bj::object{{"relativePath", "other/c.svg"},
                                                 {"assetKind", "logo"},
                                                 {"mediaType", "image/svg+xml"}}}}};
  auto icon = find_compat_icon_asset(folder, projection);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->relative_path, "assets/b.svg");  // SVG first; the missing one does not read
  EXPECT_EQ(icon->local_path, (folder / "assets/b.svg").string());
  // The package reader keeps only the data URL: the SVG's bytes under its own type.
  EXPECT_EQ(take_icon_data_url(std::move(icon)), "data:image/svg+xml;base64,c3Zn");
  EXPECT_EQ(take_icon_data_url(std::nullopt), std::nullopt);
}

// One package lies inside the plugins home and one outside it. Both are found through their
// absolute installPath, but only the inside one can be given a path relative to the home.
TEST_F(InstalledProjectionsTest, ClaudeEntries) {
  const fs::path outside = temp_path() / "elsewhere" / "p";
  put(outside / ".claude-plugin/plugin.json", "{}");
  const fs::path inside = claude_ / "cache" / "q";
  put(inside / ".claude-plugin/plugin.json", R"({"name":"q","version":"2.1.0"})");
  put(inside / "assets/icon.svg", "<svg/>");
  put(claude_ / "installed_plugins.json",
      R"({"plugins":{"q@mk":[{"installPath":")" + inside.string() +
          R"(","version":"1.0","scope":"user"}],"p":[{"installPath":")" + outside.string() +
          R"("},{"noPath":true}],"gone@x":[{"installPath":"/nowhere"}]}})");
  auto report = list_claude_installed_projections();
  ASSERT_TRUE(report) << report.error().text();
  // Report warnings follow the order in which the registries are handled, installed plugins first.
  // The missing folder of gone@x is not among them, because it is reported in its own entry.
  EXPECT_EQ(report->warnings, (std::vector<std::string>{
                                  "Claude plugin p install record does not declare installPath.",
                                  "No Claude known_marketplaces.json registry found."}));
  const std::vector<ClaudeInstalledPluginProjection>* listed = &report->plugins;
  // Four install records give three entries: the one without installPath is dropped, while its
  // sibling under the same key "p" is kept.
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].plugin_key, "gone@x");
  EXPECT_TRUE((*listed)[0].missing_cache);
  EXPECT_EQ((*listed)[0].warnings, std::vector<std::string>{std::string(kClaudeCacheWarning)});
  EXPECT_EQ((*listed)[1].plugin_key, "p");
  // A Claude key without "@" gets the marketplace "local", where the Codex parser leaves it empty.
  EXPECT_EQ((*listed)[1].marketplace, "local");
  EXPECT_FALSE((*listed)[1].missing_cache);
  EXPECT_EQ((*listed)[1].cache_path, std::nullopt);
  EXPECT_EQ((*listed)[2].cache_path, "cache/q");
  // The validated package's own version wins over the registry's, and its assets give the icon.
  EXPECT_EQ((*listed)[2].version, "2.1.0");
  EXPECT_EQ((*listed)[2].scope, "user");
  ASSERT_TRUE((*listed)[2].compatibility_projection);
  EXPECT_EQ((*listed)[2].compatibility_projection->source_dialect,
            PluginCompatibilitySourceDialect::kClaudeCodePlugin);
  ASSERT_TRUE((*listed)[2].icon_asset);
  EXPECT_EQ((*listed)[2].icon_asset->relative_path, "assets/icon.svg");
  EXPECT_FALSE((*listed)[1].icon_asset);
}

// The two hosts differ on a missing registry: without config.toml the Codex list fails, while the
// Claude list succeeds with one warning for each missing file.
TEST_F(InstalledProjectionsTest, HomesAndMissingRegistries) {
  auto missing = list_codex_installed_plugin_projections();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "read Codex plugin config failed: No such file or directory");
  // A config that can be read but has no plugin tables is a success with a warning, which
  // separates "nothing installed" from "could not read".
  put(codex_ / "config.toml", "model = \"x\"\n[profiles.a]\n");
  auto codex = list_codex_installed_plugin_projections();
  ASSERT_TRUE(codex) << codex.error().text();
  EXPECT_EQ(to_json_text(*codex),
            R"({"schemaVersion":1,"lifecycleState":"read-only","plugins":[],)"
            R"("warnings":["No Codex plugin entries found in config.toml."],)"
            R"("notes":["Codex plugins are projected for review only.",)"
            R"("Nuvra does not import, start, grant, execute, or install projected Codex )"
            R"(capabilities in this report."]})");
  auto claude = list_claude_installed_projections();
  ASSERT_TRUE(claude) << claude.error().text();
  EXPECT_EQ(to_json_text(*claude),
            R"({"schemaVersion":1,"lifecycleState":"read-only","plugins":[],"marketplaces":[],)"
            R"("warnings":["No Claude installed_plugins.json registry found.",)"
            R"("No Claude known_marketplaces.json registry found."],)"
            R"("notes":["Claude Code plugins are projected for review only.",)"
            R"("Nuvra does not import, start, grant, execute, or install projected Claude )"
            R"(capabilities in this report.",)"
            R"("Skills can be imported only through explicit Nuvra skill projection commands."]})");
  // The fallback is reached only once the stronger variable is unset; while CODEX_HOME is set,
  // HOME plays no part. The Claude lookup below follows the same pattern.
  env_.unset("CODEX_HOME");
  env_.set("HOME", "/home/someone");
  EXPECT_EQ(resolve_codex_home(), fs::path("/home/someone/.codex"));
  env_.unset("CLAUDE_PLUGINS_HOME");
  env_.set("CLAUDE_HOME", "/c");
  EXPECT_EQ(claude_plugins_dir(), fs::path("/c/plugins"));
  env_.set("CLAUDE_PLUGINS_HOME", claude_.string());
  // The loader needs its registry: a missing one is a read failure, not "no such plugin".
  auto unread = load_claude_plugin_source(" q@mk ");
  ASSERT_FALSE(unread);
  EXPECT_TRUE(unread.error().text().starts_with("read Claude plugin registry failed: "))
      << unread.error().text();
}

// Registries that do not read are warnings of the report; the loader then finds no plugin.
TEST_F(InstalledProjectionsTest, ClaudeRegistryTextsThatDoNotReadAreWarnings) {
  // The expected warnings are prefixes, since a parse failure ends with the parser's own message.
  struct Case {
    std::string installed;
    std::string marketplaces;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"{",
       "[]",
       {"Claude installed_plugins.json parse failed: ",
        "Claude known_marketplaces.json was not an object."}},
      {R"({"plugins":[]})",
       "{",
       {"Claude installed_plugins.json did not contain a plugins object.",
        "Claude known_marketplaces.json parse failed: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed);
    put(claude_ / "installed_plugins.json", c.installed);
    put(claude_ / "known_marketplaces.json", c.marketplaces);
    auto report = list_claude_installed_projections();
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_TRUE(report->plugins.empty());
    EXPECT_TRUE(report->marketplaces.empty());
    // This has to be an ASSERT: the loop below indexes the report's warnings by the length of the
    // expected list.
    ASSERT_EQ(report->warnings.size(), c.warnings.size());
    for (std::size_t i = 0; i < c.warnings.size(); ++i) {
      EXPECT_TRUE(report->warnings[i].starts_with(c.warnings[i])) << report->warnings[i];
    }
    // The loader reads the file successfully but gets no records from it, so the answer is "not
    // registered" and not a read failure.
    EXPECT_EQ(load_claude_plugin_source("q@mk").error().text(),
              "Claude plugin is not registered in installed_plugins.json");
  }
  // A registry path that is a folder cannot be read at all: the report fails and names it.
  fs::remove(claude_ / "installed_plugins.json");
  // The regular file had to be removed first, because create_directories cannot make a folder
  // where a file of that name exists.
  fs::create_directories(claude_ / "installed_plugins.json");
  auto refused = list_claude_installed_projections();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with(
      "read Claude plugin registry " + (claude_ / "installed_plugins.json").string() + " failed: "))
      << refused.error().text();
}

TEST_F(InstalledProjectionsTest, ClaudeMarketplacesSortedByName) {
  // An empty plugins object is valid and raises no warning. Leaving this file out would add one
  // and break the check for an empty warning list.
  put(claude_ / "installed_plugins.json", R"({"plugins":{}})");
  // A marketplace is kept even when its details are unusable: "mid" is a string instead of an
  // object and still gives a row with its name. The number under url becomes null, and
  // installLocation loses its surrounding spaces.
  put(claude_ / "known_marketplaces.json",
      R"({"zeta":{"source":{"source":"github","repo":"o/z","url":7},"installLocation":" /m/z ",
          "lastUpdated":"2026-01-01"},"alpha":{"installLocation":"/m/a"},"mid":"odd"})");
  auto report = list_claude_installed_projections();
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_TRUE(report->warnings.empty());
  bj::array marketplaces;
  for (const auto& m : report->marketplaces) marketplaces.push_back(to_json_value(m));
  EXPECT_EQ(bj::serialize(marketplaces),
            R"([{"marketplace":"alpha","sourceKind":null,"sourceUrl":null,"sourceRepo":null,)"
            R"("installLocation":"/m/a","lastUpdated":null},)"
            R"({"marketplace":"mid","sourceKind":null,"sourceUrl":null,"sourceRepo":null,)"
            R"("installLocation":null,"lastUpdated":null},)"
            R"({"marketplace":"zeta","sourceKind":"github","sourceUrl":null,"sourceRepo":"o/z",)"
            R"("installLocation":"/m/z","lastUpdated":"2026-01-01"}])");
}

TEST_F(InstalledProjectionsTest, CodexBundleOfAKey) {
  // Loading one plugin needs the config: a missing file is a read failure, not "no such plugin".
  auto missing = load_codex_plugin_source("tool@mk");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("read Codex plugin config failed: "))
      << missing.error().text();
  // The plugin is disabled on purpose: loading goes by registration and cached folder, and enabled
  // = false does not stop it.
  put(codex_ / "config.toml", "[plugins.\"tool@mk\"]\nenabled = false\n");
  EXPECT_EQ(load_codex_plugin_source("other").error().text(),
            "Codex plugin is not registered in config.toml");
  // The key is trimmed before the check, so a blank one counts as absent.
  EXPECT_EQ(load_codex_plugin_source(" ").error().text(), "Codex plugin key is required");
  EXPECT_EQ(load_codex_plugin_source("tool@mk").error().text(), kCodexCacheWarning);
  // The call that just failed succeeds once a manifest exists, so the cache folder is looked up
  // again on each load. The returned key is the trimmed one.
  put(codex_ / "plugins/cache/mk/tool/1.0.0/.codex-plugin/plugin.json", "{}");
  auto found = load_codex_plugin_source(" tool@mk ");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->key, "tool@mk");
  EXPECT_EQ(found->folder, codex_ / "plugins/cache/mk/tool/1.0.0");
}

TEST(PluginIconOrder, MediaTypeThenKindThenPath) {
  using K = PluginIconAssetKey;
  // Each pair isolates one level of the comparison. composer_icon with path "z" still precedes
  // logo with path "a", so the path decides only between equal kinds. Kinds are case-sensitive:
  // "Logo" ranks with the unknown ones, after "icon", although its path sorts first.
  const struct {
    K a, b;
    std::strong_ordering order;
  } cases[] = {
      // The media type decides first: a PNG logo comes after an SVG icon.
      {{"logo", "image/png", "assets/a.png"}, {"icon", "image/svg+xml", "assets/z.svg"},
       std::strong_ordering::greater},
      {{"icon", "image/png", "a"}, {"other", "image/jpeg", "a"}, std::strong_ordering::less},
      {{"composer_icon", "image/png", "z"}, {"logo", "image/png", "a"}, std::strong_ordering::less},
      {{"icon", "image/png", "a"}, {"banner", "image/png", "a"}, std::strong_ordering::less},
      {{"Logo", "image/svg+xml", "a"}, {"icon", "image/svg+xml", "b"},
       std::strong_ordering::greater},
      {{"logo", "image/png", "assets/b"}, {"logo", "image/png", "assets/a"},
       std::strong_ordering::greater},
      {{"logo", "image/png", "assets/a"}, {"logo", "image/png", "assets/a"},
       std::strong_ordering::equal},
  };
  for (const auto& c : cases) {
    // EXPECT_TRUE reports only that the comparison was false, so the trace names the pair. The
    // views are copied into strings because they cannot be joined with +.
    SCOPED_TRACE(std::string(c.a.kind) + " " + std::string(c.a.media_type) + " vs " +
                 std::string(c.b.kind) + " " + std::string(c.b.media_type));
    EXPECT_TRUE(plugin_icon_order(c.a, c.b) == c.order);
  }
}

// One line a record: key|name|marketplace|path|scope|version|installedAt|lastUpdated ("-" for
// none), then "warn:" lines.
std::vector<std::string> claude_list(std::string_view text) {
  std::vector<std::string> warnings;
  std::vector<std::string> out;
  auto opt = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
  for (const auto& r : parse_claude_installed_plugins(text, warnings)) {
    out.push_back(r.key + "|" + r.name + "|" + r.marketplace + "|" + r.install_path + "|" +
                  opt(r.scope) + "|" + opt(r.version) + "|" + opt(r.installed_at) + "|" +
                  opt(r.last_updated));
  }
  // Warnings go after the records, so an expected list does not show which record raised one.
  for (auto& w : warnings) out.push_back("warn:" + w);
  return out;
}

TEST(ClaudeInstalledPluginsTest, RecordsWarningsAndOrder) {
  using V = std::vector<std::string>;
  const std::string no_object =
      "warn:Claude installed_plugins.json did not contain a plugins object.";
  // A blank version and a numeric scope both become none, and " 1.2 " is trimmed. "@m" splits into
  // an empty name and "m". Under k@m the numeric path and the bare string each raise a warning,
  // but "skip", whose value is not an array, is passed over silently. Plain text order would put
  // "/a-c" before "/a/b", since '-' is below '/'; by components "a" comes before "a-c".
  const std::pair<std::string, V> cases[] = {
      {R"({"plugins":{"alpha@team":[{"installPath":"/p/a","version":" 1.2 "}]}})",
       V{"alpha@team|alpha|team|/p/a|-|1.2|-|-"}},
      {R"({"plugins":{"solo":[{"installPath":"x","scope":"user","installedAt":"i",)"
       R"("lastUpdated":"l","version":"   "}],"@m":[{"installPath":"y","scope":7}],)"
       R"("a@b@c":[{"installPath":"z"}]}})",
       V{"@m||m|y|-|-|-|-", "a@b@c|a|b@c|z|-|-|-|-", "solo|solo|local|x|user|-|i|l"}},
      {R"({"plugins":[]})", V{no_object}},
      {R"({"other":1})", V{no_object}},
      {"[1]", V{no_object}},
      {R"({"plugins":{"k@m":[{"installPath":3},{"installPath":"/ok"},"no"],"skip":{"a":1}}})",
       V{"k@m|k|m|/ok|-|-|-|-",
         "warn:Claude plugin k@m install record does not declare installPath.",
         "warn:Claude plugin k@m install record does not declare installPath."}},
      // Keys in byte order; one key's installations by path components ("/a/b" before "/a-c").
      {R"({"plugins":{"b":[{"installPath":"/a-c"},{"installPath":"/a/b"}],"a":[{"installPath":"q"}]}})",
       V{"a|a|local|q|-|-|-|-", "b|b|local|/a/b|-|-|-|-", "b|b|local|/a-c|-|-|-|-"}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(claude_list(text), expected) << text;

  const V broken = claude_list("{not json");
  // A text that does not parse gives exactly one line, the warning, and no records. The ASSERT
  // also guards the access to broken[0] below.
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_TRUE(broken[0].starts_with("warn:Claude installed_plugins.json parse failed: "))
      << broken[0];
}

}  // namespace
}  // namespace nuvra::domain::plugins
