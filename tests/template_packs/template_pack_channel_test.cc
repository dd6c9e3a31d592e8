// opc_template_pack_registry_get, _registry_refresh and opc_template_pack_install as the company
// page calls them on head-less nuvra_desktop, against a loopback download server: the empty
// cache, a refused answer, the registry stored with its validators, the conditional refresh, a
// pack installed from its archive, installed again from the kept archive, the failures that
// leave the record "failed", and a pack's own manifest checked against the registry.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <fmt/format.h>

#include "domain/plugins/package_test_zip.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_oauth_server.h"
#include "utils/hash.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::string_view kRegistryPath = "/desktop/template/info.json";

class TemplatePackChannelTest : public testing::DesktopChannelTest {
 protected:
  TemplatePackChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    env_.set("NUVRA_ENDPOINT_TEMPLATE_PACK_REGISTRY",
             server_.origin() + std::string(kRegistryPath));
  }

  fs::path packs() const { return data_dir() / "template-packs"; }
  static bj::value read_json(const fs::path& path) {
    return bj::parse(testing::read_file(path));
  }
  static bj::value pack_args(std::string_view pack, std::string_view locale) {
    return bj::object{{"packId", pack}, {"locale", locale}};
  }

  testing::FakeOAuthServer server_;
};

TEST_F(TemplatePackChannelTest, RegistryRefreshAndPackInstall) {
  const std::string archive = domain::plugins::zip_bytes(
      {{"studio-pack/", ""},
       {"studio-pack/templates/lead.md", "---\nname: Lead\n---\n"},
       {"studio-pack/templates/team/Writer.MD", "---\nname: Writer\n---\n"},
       {"studio-pack/templates/notes.txt", "not a template"},
       {"__MACOSX/", ""},
       {"__MACOSX/._studio-pack", "x"}});
  const std::string digest = sha256_hex_of_bytes(archive);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const bj::object registry{
      {"version", 1},
      {"generatedAt", "2026-01-01T00:00:00Z"},
      {"registryVersion", "2026.1"},
      {"packs",
       bj::array{bj::object{
           {"id", "studio"},
           {"title", "Studio"},
           {"summary", "A small studio"},
           {"defaultLocale", "zh-CN"},
           {"categories", bj::array{"team"}},
           {"locales",
            bj::array{bj::object{{"locale", "zh_CN"},
                                 {"label", "简体中文"},
                                 {"version", "1.0.0"},
                                 {"url", server_.origin() + "/packs/studio.zip"},
                                 {"sha256", "  " + upper + " "}},
                      bj::object{{"locale", "en"},
                                 {"label", "English"},
                                 {"version", "1.0.0"},
                                 {"url", server_.origin() + "/packs/missing.tar.gz"},
                                 {"sha256", ""}}}}}}}};
  server_.route("/packs/studio.zip", {.content_type = "application/zip", .body = archive});
  server_.route("/packs/missing.tar.gz", {.status = 404, .body = "{}"});
  start_desktop();

  const bj::value empty = bj::object{{"registry", nullptr}, {"cacheMeta", nullptr}, {"stale", true}};
  EXPECT_EQ(ok("opc_template_pack_registry_get", bj::object{}), empty);
  EXPECT_EQ(refused("opc_template_pack_install", pack_args("studio", "zh-CN")),
            "官方模板 registry 还没有缓存，请先刷新");

  // A refused answer and a document that is not a registry leave no cache.
  server_.script(std::string(kRegistryPath), {.status = 404, .body = "{}"});
  EXPECT_EQ(refused("opc_template_pack_registry_refresh", bj::object{}),
            "刷新官方模板 registry 失败: HTTP 404 Not Found");
  bj::object incomplete = registry;
  incomplete.erase("generatedAt");
  server_.script(std::string(kRegistryPath), {.body = bj::serialize(incomplete)});
  EXPECT_TRUE(refused("opc_template_pack_registry_refresh", bj::object{})
                  .starts_with("解析官方模板 registry 失败: "));
  EXPECT_FALSE(fs::exists(packs() / "registry" / "info.json"));
  EXPECT_EQ(ok("opc_template_pack_registry_get", bj::object{}), empty);

  server_.script(std::string(kRegistryPath),
                 {.body = bj::serialize(registry),
                  .headers = {{"ETag", "\"v1\""},
                              {"Last-Modified", "Thu, 01 Jan 2026 00:00:00 GMT"}}});
  const bj::value fresh = ok("opc_template_pack_registry_refresh", bj::object{});
  ASSERT_TRUE(fresh.is_object()) << bj::serialize(fresh);
  EXPECT_EQ(fresh.at("stale"), false);
  EXPECT_EQ(fresh.at("registry").at("registryVersion"), "2026.1");
  EXPECT_EQ(fresh.at("registry").at("source"), nullptr);
  EXPECT_EQ(fresh.at("registry").at("packs").at(0).at("icon"), nullptr);
  const bj::value& meta = fresh.at("cacheMeta");
  EXPECT_EQ(meta.at("sourceUrl"), bj::value(server_.origin() + std::string(kRegistryPath)));
  EXPECT_EQ(meta.at("etag"), "\"v1\"");
  EXPECT_EQ(meta.at("lastModified"), "Thu, 01 Jan 2026 00:00:00 GMT");
  EXPECT_EQ(meta.at("registryVersion"), "2026.1");
  EXPECT_TRUE(std::string(meta.at("fetchedAt").as_string()).ends_with("+00:00"));
  EXPECT_EQ(read_json(packs() / "registry" / "info.meta.json"), meta);
  EXPECT_TRUE(testing::read_file(packs() / "registry" / "info.json").starts_with("{\n  \""));
  EXPECT_EQ(ok("opc_template_pack_registry_get", bj::object{}), fresh);

  // The conditional refresh: a 304 keeps the stored validators, also in read-only mode.
  const auto mode = data_dir() / "state" / "operations" / "system-mode.json";
  fs::create_directories(mode.parent_path());
  std::ofstream(mode) << R"({"readOnly":true})";
  server_.script(std::string(kRegistryPath), {.status = 304, .headers = {{"ETag", "\"v2\""}}});
  const bj::value revalidated = ok("opc_template_pack_registry_refresh", bj::object{});
  ASSERT_TRUE(revalidated.is_object()) << bj::serialize(revalidated);
  EXPECT_EQ(revalidated.at("cacheMeta").at("etag"), "\"v1\"");
  EXPECT_EQ(revalidated.at("registry"), fresh.at("registry"));
  const auto asked = server_.requests_to(kRegistryPath);
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked.front().header("If-None-Match"), "");
  EXPECT_EQ(asked.back().header("If-None-Match"), "\"v1\"");
  EXPECT_EQ(asked.back().header("If-Modified-Since"), "Thu, 01 Jan 2026 00:00:00 GMT");
  EXPECT_EQ(asked.back().header("User-Agent"), "Nuvra/2.9.30");
  EXPECT_EQ(refused("opc_template_pack_install", pack_args("studio", "zh-CN")),
            "当前处于只读模式，已阻止写操作: opc.template_pack.install");
  fs::remove(mode);

  for (const auto& [pack, locale, text] :
       {std::tuple{"nope", "zh-CN", "官方模板包不存在: nope"},
        std::tuple{"STUDIO", "zh-CN", "官方模板包不存在: STUDIO"},
        std::tuple{"studio", "fr", "未找到模板包语言版本: studio / fr"}}) {
    EXPECT_EQ(refused("opc_template_pack_install", pack_args(pack, locale)), text);
  }

  // The release is matched on its locale key; the pack root is the folder beside __MACOSX.
  const bj::value installed = ok("opc_template_pack_install", pack_args("studio", " ZH-cn "));
  ASSERT_TRUE(installed.is_object()) << bj::serialize(installed);
  EXPECT_EQ(installed,
            (bj::value{{"packId", "studio"},
                       {"locale", " ZH-cn "},
                       {"installedVersion", "1.0.0"},
                       {"replacedVersion", nullptr},
                       {"state", "installed"},
                       {"message", "已安装官方模板包 Studio / 简体中文"},
                       {"lastError", nullptr}}));
  const fs::path version = packs() / "packs" / "studio" / "zh_CN" / "1.0.0";
  EXPECT_TRUE(fs::exists(version / "templates" / "team" / "Writer.MD"));
  EXPECT_FALSE(fs::exists(version / "__MACOSX"));
  EXPECT_EQ(read_json(version / "manifest.json"),
            (bj::value{{"schemaVersion", 1},
                       {"packId", "studio"},
                       {"locale", "zh_CN"},
                       {"version", "1.0.0"},
                       {"title", "Studio"},
                       {"summary", "A small studio"},
                       {"defaultLocale", "zh-CN"},
                       {"templateRoot", "templates"},
                       {"templateFormat", "markdown-directory"},
                       {"templateCount", 2},
                       {"readmePath", nullptr}}));
  EXPECT_EQ(read_json(packs() / "packs" / "studio" / "zh_CN" / "current.json").at("version"),
            "1.0.0");
  EXPECT_TRUE(fs::exists(packs() / "downloads" / "studio-zh_CN-1.0.0.zip"));
  // The record keeps the locale as the install was given it, and the get matches it exactly.
  const bj::value record = ok("opc_template_pack_installation_get", pack_args("studio", " ZH-cn "));
  EXPECT_EQ(record.at("state"), "installed");
  EXPECT_EQ(record.at("installedVersion"), "1.0.0");
  EXPECT_EQ(record.at("latestVersion"), "1.0.0");
  EXPECT_EQ(record.at("current"), true);
  EXPECT_TRUE(record.at("installedAt").is_string());

  // Installed again: the kept archive passes its digest and is not fetched anew.
  const bj::value again = ok("opc_template_pack_install", pack_args("studio", "zh-CN"));
  ASSERT_TRUE(again.is_object()) << bj::serialize(again);
  EXPECT_EQ(again.at("replacedVersion"), "1.0.0");
  EXPECT_EQ(server_.requests_to("/packs/studio.zip").size(), 1u);

  // A download answered 404 leaves the record failed with the message.
  EXPECT_EQ(refused("opc_template_pack_install", pack_args("studio", "en")),
            "下载模板包失败: HTTP 404 Not Found");
  const bj::value failed = ok("opc_template_pack_installation_get", pack_args("studio", "en"));
  EXPECT_EQ(failed.at("state"), "failed");
  EXPECT_EQ(failed.at("lastError"), "下载模板包失败: HTTP 404 Not Found");
  EXPECT_EQ(failed.at("installedVersion"), nullptr);
  EXPECT_EQ(failed.at("current"), false);
  const bj::value stored = read_json(packs() / "installed.json");
  ASSERT_EQ(stored.as_array().size(), 2u);
  EXPECT_EQ(stored.at(0).at("locale"), "en");
  EXPECT_EQ(stored.at(1).at("locale"), "zh-CN");

  // A digest that does not match fails the install and keeps the installed version.
  bj::object tampered = registry;
  tampered["registryVersion"] = "2026.2";
  tampered["packs"].as_array()[0].as_object()["locales"].as_array()[0].as_object()["sha256"] =
      std::string(64, '0');
  tampered["packs"].as_array()[0].as_object()["locales"].as_array()[0].as_object()["version"] =
      "1.1.0";
  server_.script(std::string(kRegistryPath), {.body = bj::serialize(tampered)});
  ASSERT_TRUE(ok("opc_template_pack_registry_refresh", bj::object{}).is_object());
  EXPECT_EQ(refused("opc_template_pack_install", pack_args("studio", "zh-CN")),
            fmt::format("归档校验失败: 期望 {}, 实际 {}", std::string(64, '0'), digest));
  const bj::value kept = ok("opc_template_pack_installation_get", pack_args("studio", "zh-CN"));
  EXPECT_EQ(kept.at("installedVersion"), "1.0.0");
  EXPECT_EQ(kept.at("current"), true);
  EXPECT_EQ(kept.at("latestVersion"), "1.1.0");
  EXPECT_EQ(kept.at("state"), "update_available");
}

}  // namespace
}  // namespace nuvra

namespace nuvra {
namespace {

// The installed packs as the page lists, reads, switches and removes them: folders and pointers
// on disk, two spellings of one locale in installed.json, the cached registry's latest versions,
// read-only mode, and a remove that takes the pack folder with its last locale.
TEST_F(TemplatePackChannelTest, InstalledPacksAreListedSwitchedAndRemoved) {
  start_desktop();
  EXPECT_EQ(ok("opc_template_pack_registry_source_get", bj::object{}),
            (bj::value{{"url", server_.origin() + std::string(kRegistryPath)},
                       {"fetchedAt", nullptr},
                       {"etag", nullptr},
                       {"lastModified", nullptr}}));
  EXPECT_EQ(ok("opc_template_pack_installation_list", bj::object{}), bj::array{});

  const fs::path studio = packs() / "packs" / "studio" / "zh-CN";
  fs::create_directories(studio / "1.0.0");
  fs::create_directories(studio / "1.2.0");
  fs::create_directories(studio / ".staging");
  testing::write_file(studio / "current.json",
                      R"({"version":"1.0.0","updatedAt":"2026-01-01T00:00:00+00:00"})");
  fs::create_directories(packs() / "packs" / "atelier" / "en" / "3.0");
  testing::write_file(
      packs() / "installed.json",
      R"([{"packId":"atelier","locale":"zh_CN","installedVersion":null,"latestVersion":null,"state":"failed","lastError":"disk full","installedAt":null,"current":false},)"
      R"({"packId":"atelier","locale":"zh-cn","installedVersion":null,"latestVersion":"7","state":"installing","lastError":"network","installedAt":null,"current":false}])");
  const bj::object release{{"locale", "ZH_cn"}, {"label", "中文"},  {"version", " 1.2.0 "},
                           {"url", "u"},         {"sha256", ""},     {"sizeBytes", 1}};
  const bj::object registry{
      {"version", 1},
      {"generatedAt", "2026-01-01T00:00:00Z"},
      {"registryVersion", "2026.3"},
      {"packs", bj::array{bj::object{{"id", "studio"},
                                     {"title", "Studio"},
                                     {"summary", ""},
                                     {"defaultLocale", "zh-CN"},
                                     {"categories", bj::array{}},
                                     {"locales", bj::array{release}}},
                          bj::object{{"id", "ghost"},
                                     {"title", "Ghost"},
                                     {"summary", ""},
                                     {"defaultLocale", "en"},
                                     {"categories", bj::array{}},
                                     {"locales", bj::array{release}}}}}};
  testing::write_file(packs() / "registry" / "info.json", bj::serialize(registry));
  testing::write_file(
      packs() / "registry" / "info.meta.json",
      R"({"sourceUrl":"https://mirror.example/info.json","fetchedAt":"2020-01-01T00:00:00Z","etag":"\"e\"","lastModified":null,"registryVersion":"2026.3"})");
  EXPECT_EQ(ok("opc_template_pack_registry_source_get", bj::object{}),
            (bj::value{{"url", "https://mirror.example/info.json"},
                       {"fetchedAt", "2020-01-01T00:00:00Z"},
                       {"etag", "\"e\""},
                       {"lastModified", nullptr}}));
  EXPECT_EQ(ok("opc_template_pack_registry_get", bj::object{}).at("stale"), true);

  // A pack only in the registry is not an installation; the two atelier records are one.
  const bj::value atelier_en{{"packId", "atelier"}, {"locale", "en"},
                             {"installedVersion", "3.0"}, {"latestVersion", nullptr},
                             {"state", "installed"},      {"lastError", nullptr},
                             {"installedAt", nullptr},    {"current", true}};
  const bj::value atelier_zh{{"packId", "atelier"},     {"locale", "zh-cn"},
                             {"installedVersion", nullptr}, {"latestVersion", nullptr},
                             {"state", "failed"},           {"lastError", "network"},
                             {"installedAt", nullptr},      {"current", false}};
  bj::value studio_record{{"packId", "studio"},        {"locale", "zh-CN"},
                          {"installedVersion", "1.0.0"}, {"latestVersion", " 1.2.0 "},
                          {"state", "update_available"}, {"lastError", nullptr},
                          {"installedAt", nullptr},      {"current", true}};
  EXPECT_EQ(ok("opc_template_pack_installation_list", bj::object{}),
            (bj::array{atelier_en, atelier_zh, studio_record}));
  EXPECT_EQ(ok("opc_template_pack_installation_get", pack_args("studio", "zh-CN")), studio_record);
  EXPECT_EQ(ok("opc_template_pack_installation_get", pack_args("studio", "zh_CN")).at("state"),
            "not_installed");

  bj::value to_version = pack_args("studio", "zh-CN");
  to_version.as_object()["version"] = "1.2.0";
  studio_record.as_object()["installedVersion"] = "1.2.0";
  studio_record.as_object()["state"] = "installed";
  EXPECT_EQ(ok("opc_template_pack_set_current", to_version), studio_record);
  EXPECT_EQ(read_json(studio / "current.json").at("version"), "1.2.0");
  // installed.json keeps the later atelier record as it was stored.
  const bj::value atelier_stored = bj::parse(
      R"({"packId":"atelier","locale":"zh-cn","installedVersion":null,"latestVersion":"7","state":"installing","lastError":"network","installedAt":null,"current":false})");
  EXPECT_EQ(read_json(packs() / "installed.json"), (bj::array{atelier_stored, studio_record}));
  to_version.as_object()["version"] = ".staging";
  EXPECT_EQ(refused("opc_template_pack_set_current", to_version),
            "目标模板包版本不存在: studio / zh-CN / .staging");

  const auto mode = data_dir() / "state" / "operations" / "system-mode.json";
  testing::write_file(mode, R"({"readOnly":true})");
  to_version.as_object()["version"] = "1.0.0";
  EXPECT_EQ(refused("opc_template_pack_set_current", to_version),
            "当前处于只读模式，已阻止写操作: opc.template_pack.set_current");
  EXPECT_EQ(refused("opc_template_pack_remove", pack_args("studio", "zh_cn")),
            "当前处于只读模式，已阻止写操作: opc.template_pack.remove");
  EXPECT_EQ(read_json(studio / "current.json").at("version"), "1.2.0");
  fs::remove(mode);

  // Another spelling of the locale removes the zh-CN pack locale and its record.
  EXPECT_EQ(ok("opc_template_pack_remove", pack_args("studio", "zh_cn")),
            (bj::value{{"packId", "studio"},
                       {"locale", "zh_cn"},
                       {"installedVersion", nullptr},
                       {"replacedVersion", "1.2.0"},
                       {"state", "not_installed"},
                       {"message", "已移除官方模板包"},
                       {"lastError", nullptr}}));
  EXPECT_FALSE(fs::exists(packs() / "packs" / "studio"));
  EXPECT_EQ(read_json(packs() / "installed.json"), bj::array{atelier_stored});
  EXPECT_EQ(ok("opc_template_pack_installation_list", bj::object{}),
            (bj::array{atelier_en, atelier_zh}));
}

// A pack that brings its own manifest.json: each row changes one member of it, and the install
// refuses it with that member's message or takes it, writing back only the record's eleven keys.
TEST_F(TemplatePackChannelTest, APacksOwnManifestIsCheckedAgainstTheRegistry) {
  const bj::object release{{"locale", "en"},
                           {"label", "English"},
                           {"version", "1.0.0"},
                           {"url", server_.origin() + "/packs/kit.zip"},
                           {"sha256", ""}};
  const bj::object registry{{"version", 1},
                            {"generatedAt", "2026-01-01T00:00:00Z"},
                            {"registryVersion", "2026.4"},
                            {"packs", bj::array{bj::object{{"id", "kit"},
                                                           {"title", "Kit"},
                                                           {"summary", "From the registry"},
                                                           {"defaultLocale", "en"},
                                                           {"categories", bj::array{}},
                                                           {"locales", bj::array{release}}}}}};
  testing::write_file(packs() / "registry" / "info.json", bj::serialize(registry));
  start_desktop();
  const bj::object manifest{{"schemaVersion", 1},
                            {"packId", "kit"},
                            {"locale", "EN"},
                            {"version", "1.0.0"},
                            {"title", "Kit (own)"},
                            {"defaultLocale", "en"},
                            {"templateRoot", "templates"},
                            {"templateFormat", " markdown-directory "},
                            {"extra", "dropped"}};
  struct Case {
    const char* key;
    bj::value value;
    std::string error;  // empty: installed
  };
  const Case cases[] = {
      {"schemaVersion", 2, "模板包 manifest schemaVersion 不受支持: 2"},
      {"packId", "Kit", "模板包 manifest.packId 与 registry 不一致: Kit != kit"},
      {"locale", "fr", "模板包 manifest.locale 与 registry 不一致: fr != en"},
      {"version", "1.0", "模板包 manifest.version 与 registry 不一致: 1.0 != 1.0.0"},
      {"templateFormat", "Markdown-Directory",
       "模板包 templateFormat 不受支持: Markdown-Directory"},
      {"templateCount", -1, "解析模板包 manifest 失败("},
      {"title", nullptr, "解析模板包 manifest 失败("},
      {"templateCount", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    bj::object changed = manifest;
    changed[c.key] = c.value;
    server_.route("/packs/kit.zip", {.content_type = "application/zip",
                                     .body = domain::plugins::zip_bytes(
                                         {{"kit/", ""},
                                          {"kit/manifest.json", bj::serialize(changed)},
                                          {"kit/templates/lead.md", "---\nname: Lead\n---\n"}})});
    fs::remove_all(packs() / "downloads");
    if (!c.error.empty()) {
      const std::string error = refused("opc_template_pack_install", pack_args("kit", "en"));
      EXPECT_TRUE(error.starts_with(c.error)) << error;
      EXPECT_EQ(ok("opc_template_pack_installation_get", pack_args("kit", "en")).at("state"),
                "failed");
      continue;
    }
    ASSERT_TRUE(ok("opc_template_pack_install", pack_args("kit", "en")).is_object());
    EXPECT_EQ(read_json(packs() / "packs" / "kit" / "en" / "1.0.0" / "manifest.json"),
              (bj::value{{"schemaVersion", 1},
                         {"packId", "kit"},
                         {"locale", "EN"},
                         {"version", "1.0.0"},
                         {"title", "Kit (own)"},
                         {"summary", nullptr},
                         {"defaultLocale", "en"},
                         {"templateRoot", "templates"},
                         {"templateFormat", " markdown-directory "},
                         {"templateCount", 0},
                         {"readmePath", nullptr}}));
  }
}

}  // namespace
}  // namespace nuvra
