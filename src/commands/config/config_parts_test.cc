// Tables for the smaller pieces of the configuration: environment files, provider policy,
// plugin and channel sections, and the gateway start check.

#include <functional>

#include <gtest/gtest.h>

#include "commands/config/app_config.h"
#include "commands/config/channel_config.h"
#include "commands/config/config_files.h"
#include "commands/config/config_paths.h"
#include "commands/config/media_model_defaults.h"
#include "commands/config/plugin_config.h"
#include "commands/config/plugin_folders.h"
#include "commands/config/provider_policy.h"
#include "platform/executable.h"
#include "platform/override.h"
#include "storage/atomic_file.h"
#include "storage/manager_audit_log.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "tool_launch/runtime_plugins.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/logging.h"

namespace nuvra::commands::config {
namespace {

namespace fs = std::filesystem;
using testing::write_file;
namespace bj = boost::json;

// Checks the configuration helpers against real files in a temporary folder, mostly through tables
// whose rows carry an input and the exact text, error or permissions expected. Several tests build
// up state as they go, so the order of their steps and rows matters. Documents are compared as
// serialized text, which pins untouched members as well as changed ones. This helper records a
// failure for bad JSON and hands back a null value, so the test goes on with the offending text
// already reported.
bj::value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : bj::value();
}

// Supplies the temporary folder and environment of its base class, plus helpers for file content
// and plugin folders.
class ConfigPartsTest : public testing::TestEnvironment {
 protected:
  static std::string read(const fs::path& path) {
    return storage::read_file_if_exists(path)->value_or("<none>");
  }
  // A complete plugin folder (optionally missing a bundled dependency).
  static void make_plugin(const fs::path& dir, bool with_dependency = true) {
    // The version is what the plugin lock is later expected to record, and "dep" is the dependency
    // that has to exist under node_modules for the folder to count as ready.
    write_file(dir / "package.json", R"({"version":"1.2.0","bundledDependencies":["dep"]})");
    write_file(dir / "openclaw.plugin.json", "{}");
    if (with_dependency) fs::create_directories(dir / "node_modules" / "dep");
  }
};

TEST_F(ConfigPartsTest, EnvironmentFileValues) {
  const fs::path file = temp_path() / "env";
  // B is assigned three times, the last time without "export", to show that the first exported
  // line wins. C is indented and single-quoted, D is empty, and E has an apostrophe inside double
  // quotes that must survive the stripping.
  write_file(file,
             "export A=1\nexport B=\"two\"\nexport B=3\nB=4\n  export C='c'\nexport D=\"\"\n"
             "export E=\"it's\"\n");
  // D and F differ on purpose: an empty assignment gives an empty string, an absent key gives no
  // value.
  for (auto [key, value] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"A", "1"}, {"B", "two"}, {"C", "c"}, {"D", ""}, {"E", "it's"}, {"F", std::nullopt}}) {
    EXPECT_EQ(read_env_file_value(file, key), value) << key;
  }
  ASSERT_TRUE(set_env_file_value(file, "B", "9"));
  ASSERT_TRUE(set_env_file_value(file, "C", "x"));
  ASSERT_TRUE(set_env_file_value(file, "G", "1"));
  // Only the first B line changed. The indented C line does not match at the start of the line, so
  // it stays and a new C line is appended, as for the unknown key G. The final line feed of the
  // original is gone.
  EXPECT_EQ(read(file),
            "export A=1\nexport B=\"9\"\nexport B=3\nB=4\n  export C='c'\nexport D=\"\"\n"
            "export E=\"it's\"\nexport C=\"x\"\nexport G=\"1\"");
  // CR LF lines come back with LF and no final feed; missing folders are created.
  const fs::path crlf = temp_path() / "crlf";
  write_file(crlf, "x\r\ny\r\n");
  ASSERT_TRUE(set_env_file_value(crlf, "K", "v"));
  EXPECT_EQ(read(crlf), "x\ny\nexport K=\"v\"");
  // Neither "a" nor "b" exists yet, so the write has to create both folders.
  ASSERT_TRUE(set_env_file_value(temp_path() / "a" / "b" / "env", "K", "v"));
  EXPECT_EQ(read(temp_path() / "a" / "b" / "env"), "export K=\"v\"");
  // A file that is not text is not replaced, and a value cannot add a line.
  write_file(crlf, "\xff\xfe");
  EXPECT_FALSE(set_env_file_value(crlf, "K", "v"));
  EXPECT_EQ(read(crlf), "\xff\xfe");
  // The line feed in the value would start a second assignment, so the whole change is refused and
  // EVIL cannot be read afterwards.
  EXPECT_FALSE(set_env_file_value(file, "K", "v\nexport EVIL=1"));
  EXPECT_EQ(read_env_file_value(file, "EVIL"), std::nullopt);
}

// The env file holds API keys: each change leaves it the user's alone, a new file as one an
// earlier version left readable by others.
TEST_F(ConfigPartsTest, EnvFileChangesLeaveItTheUsersAlone) {
  const fs::path fresh = temp_path() / "state" / "env";
  const fs::path wide = temp_path() / "wide" / "env";
  // Written readable by everyone on purpose, so the table can show that a change narrows an
  // existing file and not only a new one.
  write_file(wide, "export A=\"1\"");
  fs::permissions(wide, fs::perms(0644));
  struct Case {
    const char* name;
    fs::path file;
    std::function<Status()> change;
    const char* text;
  };
  // The rows run in order on shared files: "removed" works on what "wide" left behind, which is
  // why only B remains in its expected text.
  const Case cases[] = {
      {"new", fresh, [&] { return set_env_file_value(fresh, "K", "sk-1"); }, "export K=\"sk-1\""},
      {"wide", wide, [&] { return set_env_file_value(wide, "B", "sk-2"); },
       "export A=\"1\"\nexport B=\"sk-2\""},
      {"removed", wide,
       [&] {
         // The previous row already narrowed this file. Widening it again proves that the removal
         // sets the permissions itself.
         fs::permissions(wide, fs::perms(0644));
         return remove_env_file_entry(wide, "A");
       },
       "export B=\"sk-2\""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.change()) << c.name;
    EXPECT_EQ(read(c.file), c.text) << c.name;
    // The mask keeps the nine read, write and execute bits; exactly owner read and write, 0600,
    // must be left.
    EXPECT_EQ(fs::status(c.file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << c.name;
  }
}

TEST_F(ConfigPartsTest, ProviderEndpointPolicy) {
  // Both stored endpoints matter to the table: a provider may keep the address already in the
  // document even where a new one would be refused.
  const bj::value doc = parse(R"({"models":{"providers":{
      "custom":{"baseUrl":"https://one.example"},
      "openai":{"baseUrl":"https://legacy.example/v1"}}}})");
  struct Case {
    std::string provider, url;
    // Compared as a prefix, so a row may give only the start of a long message.
    std::string error;  // empty: accepted
  };
  for (const Case& c : std::vector<Case>{
           {"velkora", "https://api.velkora.ai/v1",
            "provider_managed_connection: Use the Nuvra account or official sign-in entry."},
           {"openai-codex", "https://chatgpt.com/backend-api",
            "provider_managed_connection: Use the Nuvra account or official sign-in entry."},
           {"newcustom", "https://new.example", ""},
           {"newcustom", "ftp://new.example", "provider_endpoint_not_supported: Choose"},
           {"custom", "https://one.example", ""},
           {"custom", "https://two.example",
            "provider_endpoint_not_supported: Create a separate custom provider for a different "
            "endpoint."},
           {"openai", "https://api.openai.com/v1", ""},
           {"openai", "https://legacy.example/v1", ""},
           {"openai", "https://other.example/v1", "provider_endpoint_not_supported: Choose"},
           {"ollama", "http://192.168.1.5:11434", ""},
           {"ollama", "http://localhost:11434", ""},
           {"comfyui", "http://100.64.3.4:8188", ""},
           {"comfyui", "http://localhost.:8188", ""},
           {"comfyui", "http://100.128.0.1:8188", "provider_endpoint_not_supported: Choose"},
           {"comfyui", "https://comfy.example.com", "provider_endpoint_not_supported: Choose"},
           {"mock-seedance", "mock://seedance", "provider_endpoint_not_supported: Choose"},
       }) {
    Status checked = provider_endpoint_policy(doc, c.provider, c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.provider << " " << c.url << ": " << checked.error().text();
    } else {
      // Has to be fatal, because the next line reads the error, which an accepted result does not
      // have.
      ASSERT_FALSE(checked) << c.provider << " " << c.url;
      EXPECT_TRUE(checked.error().text().starts_with(c.error)) << checked.error().text();
    }
  }
  // Set after the table because the same mock address must be refused there first. The blanks and
  // the capital letter show that the switch is read trimmed and without regard to case.
  env_.set("NUVRA_ENABLE_MOCK_PROVIDERS", " Yes ");
  EXPECT_TRUE(provider_endpoint_policy(doc, "mock-seedance", "mock://seedance"));
  EXPECT_FALSE(provider_supported_by_policy("openai-codex"));
  EXPECT_TRUE(provider_supported_by_policy("openrouter"));
  EXPECT_FALSE(provider_supported_by_policy("unknown"));
}

TEST_F(ConfigPartsTest, ConfigProviderChangesAndExtraFields) {
  // "p" is an ordinary provider with an endpoint of its own; "m" is marked as managed by the
  // sidecar and has an address that the endpoint policy refuses for "newcustom".
  const bj::value current = parse(R"({"models":{"providers":{
      "p":{"baseUrl":"https://legacy.example"},
      "m":{"managedBy":"nuvra-sidecar","baseUrl":"ftp://x"}}}})");
  // Saving a document with no provider changes has to pass whatever endpoints it already holds.
  EXPECT_TRUE(check_config_provider_changes(current, current));
  EXPECT_TRUE(check_config_provider_changes(
      current,
      parse(
          R"({"models":{"providers":{"m":{"managedBy":"nuvra-sidecar","baseUrl":"ftp://y"}}}})")));
  // The address of "p" is unchanged, so the refusal comes from the added "media" member alone.
  Status media = check_config_provider_changes(
      current,
      parse(R"({"models":{"providers":{"p":{"baseUrl":"https://legacy.example","media":{}}}}})"));
  ASSERT_FALSE(media);
  EXPECT_EQ(media.error().text(),
            "provider_media_requires_dedicated_entry: Configure media routes in AI Provider "
            "settings.");
  struct Case {
    std::string extra, error;
  };
  // A numeric appKey passes, while a region with capitals and a blank, or an empty one, is
  // refused. "voice" stands for any unlisted field. The array shows that extra data which is not
  // an object is accepted.
  for (const Case& c : std::vector<Case>{
           {R"({"region":"eastus","appKey":5})", ""},
           {R"({"region":"East US"})",
            "provider_region_invalid: Use the official speech resource region."},
           {R"({"region":""})",
            "provider_region_invalid: Use the official speech resource region."},
           {R"({"voice":"x"})",
            "provider_extra_not_supported: Only speech region and appKey may be supplied as extra "
            "fields."},
           {R"([1])", ""},
       }) {
    const bj::value extra = parse(c.extra);
    Status checked = check_provider_extra_fields(&extra);
    // Success is mapped to an empty string so that one comparison serves accepted and refused rows
    // alike.
    EXPECT_EQ(checked ? std::string() : checked.error().text(), c.error) << c.extra;
  }
}

TEST_F(ConfigPartsTest, PluginEntriesAllowListAndLoadPaths) {
  // The functions under test report whether they changed the document, so each expected result
  // below also says whether a save would be needed.
  bj::value doc = parse(R"({"plugins":{"allow":[],"entries":{"a":{"enabled":true},"b":{}}}})");
  EXPECT_TRUE(ensure_plugin_entry(doc, "a", std::nullopt));  // a joins the allow list
  EXPECT_TRUE(ensure_plugin_entry(doc, "b", std::nullopt));  // b gets enabled false
  // "c" is in neither the list nor the entries, so disallowing it changes nothing and leaves no
  // trace in the text compared next.
  EXPECT_FALSE(set_plugin_allowed(doc, "c", false));
  EXPECT_EQ(json::write(doc), R"({"plugins":{"allow":["a"],"entries":{"a":{"enabled":true},)"
                              R"("b":{"enabled":false}}}})");
  bj::value fresh = bj::object();
  // Starting from an empty document, the "plugins" section, the list and the enabled entry are all
  // created.
  EXPECT_TRUE(set_plugin_allowed(fresh, "x", true));
  EXPECT_EQ(json::write(fresh), R"({"plugins":{"allow":["x"],"entries":{"x":{"enabled":true}}}})");
  const std::string runtime = runtime_extensions_dir().string();
  const std::string gateway = gateway_extensions_dir().string();
  // Doubled braces are fmt's escape for literal ones; only the two single pairs take the folder
  // paths.
  bj::value paths = parse(
      fmt::format(R"({{"plugins":{{"load":{{"paths":["{}","{}/./",5]}}}}}})", runtime, gateway));
  EXPECT_TRUE(normalize_plugin_load_paths(paths));
  // The runtime folder is rewritten to the gateway's. The second path already names the gateway
  // folder, so its "/./" spelling is left alone, and the number is kept as an element that is not
  // a path.
  EXPECT_EQ(json::write(paths.at("plugins").at("load").at("paths")),
            fmt::format(R"(["{}","{}/./",5])", gateway, gateway));
  EXPECT_TRUE(paths_equal("/a/./b/", "/a/b"));
  // Dot segments and a trailing slash are ignored in the comparison, but letter case is not.
  EXPECT_FALSE(paths_equal("/a/B", "/a/b"));
}

TEST_F(ConfigPartsTest, UnavailablePluginsGoOnlyWhenPresenceCanBeJudged) {
  bj::value doc = parse(R"({"plugins":{"allow":["gone","here"],"entries":{"gone":{}},
      "slots":{"memory":"gone","other":"here"}}})");
  // No plugin folder exists yet, so a missing "gone" proves nothing and the document must stay as
  // it is.
  EXPECT_FALSE(remove_unavailable_plugins(doc));
  // One installed plugin is enough to make the folder credible, and from then on "gone" counts as
  // really absent.
  make_plugin(runtime_extensions_dir() / "here");
  EXPECT_TRUE(remove_unavailable_plugins(doc));
  // "gone" disappears from all three places that named it: the allow list, the entries and the
  // memory slot. The slot that points to "here" stays.
  EXPECT_EQ(json::write(doc),
            R"({"plugins":{"allow":["here"],"entries":{},"slots":{"other":"here"}}})");
}

TEST_F(ConfigPartsTest, PluginFolderChecksAndLegacyMigration) {
  const fs::path dir = temp_path() / "plugin";
  // Both spellings of the dependency list are used, with "a" in each, so that both have to be
  // read.
  write_file(dir / "package.json",
             R"({"bundledDependencies":["b","a"],"bundleDependencies":["a"]})");
  // The plugin manifest is checked before the dependencies, so its absence is reported although
  // neither "a" nor "b" is installed.
  EXPECT_EQ(check_plugin_directory_ready(dir).error().text(),
            "插件目录缺少 openclaw.plugin.json: " + dir.string());
  write_file(dir / "openclaw.plugin.json", "{}");
  // With "b" present, the one name left to report is "a".
  fs::create_directories(dir / "node_modules" / "b");
  EXPECT_EQ(check_plugin_directory_ready(dir).error().text(), "插件目录缺少依赖: a");

  // There is no legacy folder yet: nothing to move is a plain false, not an error.
  EXPECT_EQ(migrate_legacy_runtime_plugin("feishu"), false);
  make_plugin(legacy_runtime_plugin_dir("feishu"));
  // A broken target is replaced by the copy.
  write_file(runtime_extension_dir("feishu") / "openclaw.plugin.json", "{}");
  Result<bool> moved = migrate_legacy_runtime_plugin("feishu");
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_TRUE(*moved);
  EXPECT_TRUE(check_plugin_directory_ready(runtime_extension_dir("feishu")));
  // The migration copies, so the legacy folder is still there afterwards.
  EXPECT_TRUE(fs::exists(legacy_runtime_plugin_dir("feishu")));
  // The move is recorded in the runtime plugin lock with the package's version.
  auto lock = tool_launch::read_plugins_lock();
  ASSERT_TRUE(lock) << lock.error().text();
  ASSERT_TRUE(lock->contains("feishu"));
  EXPECT_EQ(lock->at("feishu").version, "1.2.0");
  EXPECT_EQ(lock->at("feishu").source, "migrated-legacy");
  // The legacy folder still exists, but the target is now ready, so a second run does nothing.
  EXPECT_EQ(migrate_legacy_runtime_plugin("feishu"), false);
}

TEST_F(ConfigPartsTest, BuiltinChannelPluginsAreRegisteredWhenReadyAndReimportedWhenBroken) {
  // The program's resources lie beside its executable.
  const fs::path bin = temp_path() / "app";
  // Resources are looked up relative to the running executable, so its path is replaced by one
  // inside the temporary folder. Both objects must stay alive until the repair has run.
  platform::FixedCurrentExecutable exe(bin / "nuvra_desktop");
  platform::ScopedOverride<platform::CurrentExecutable> use_exe(exe);
  make_plugin(runtime_extension_dir("openclaw-qqbot"));
  // Lost its dependency folder: to be imported again, from the resources that hold it.
  make_plugin(runtime_extension_dir("feishu"), false);
  const fs::path bundle = bin / "resources" / "runtime-plugins" / "feishu";
  // "packageDir" names the subfolder of the bundle that holds the plugin itself, which is why the
  // complete plugin is made under "pkg".
  write_file(bundle / "manifest.json", R"({"id":"feishu","version":"1.2.0","packageDir":"pkg"})");
  make_plugin(bundle / "pkg");
  EXPECT_EQ(locate_builtin_plugin_resource(nullptr, "feishu").value(), bundle);
  EXPECT_EQ(locate_builtin_plugin_resource(nullptr, "openclaw-weixin").error().text(),
            "未找到内置插件资源目录: openclaw-weixin");

  // Must be in place before the repair runs, since it is the captured messages that are compared.
  // At level "warn" the informational lines stay out.
  log::CaptureSink logs("warn");
  repair_builtin_channel_plugins(nullptr);
  std::vector<std::string> warnings;
  for (const auto& r : logs.records()) warnings.push_back(r.message);
  // The missing one is named and the next one goes on.
  EXPECT_EQ(warnings, (std::vector<std::string>{"[启动修复] 内置插件 openclaw-weixin 未导入: "
                                                "未找到内置插件资源目录: openclaw-weixin"}));
  // The broken one is whole again and recorded as the bundle's.
  EXPECT_TRUE(check_plugin_directory_ready(runtime_extension_dir("feishu")));
  auto lock = tool_launch::read_plugins_lock();
  ASSERT_TRUE(lock) << lock.error().text();
  ASSERT_TRUE(lock->contains("feishu"));
  EXPECT_EQ(lock->at("feishu").version, "1.2.0");
  EXPECT_EQ(lock->at("feishu").source, "bundled");
  // The ready plugin was registered.
  const bj::value doc = parse(read(nuvra_runtime_config_file()));
  EXPECT_TRUE(doc.at("plugins").at("entries").as_object().contains("openclaw-qqbot"))
      << json::write(doc.at("plugins"));
}

TEST_F(ConfigPartsTest, GatewayStartSwitchesOffChannelsThatCannotRun) {
  // imessage gets its plugin and qqbot does not, so the two channels are switched off for
  // different reasons.
  make_plugin(runtime_extensions_dir() / "imessage");
  write_file(nuvra_runtime_config_file(),
             R"({"agents":{"defaults":{"workspace":"/w"}},
                 "channels":{"qqbot":{"enabled":true},"imessage":{"enabled":true}}})");
  auto records = prepare_channels_for_gateway_start();
  ASSERT_TRUE(records) << records.error().text();
  // Each record is the channel name with its reason in parentheses.
  EXPECT_EQ(*records,
            (std::vector<std::string>{"qqbot(missing-plugin)", "imessage(unsupported-platform)"}));
  auto lines = storage::read_recent_manager_audit_lines(1);
  // Fatal, because the next check indexes the first line. Both channels share a single audit line,
  // listed there in a different order from the returned records.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].ends_with("[config.channel.startup_disable] disabled=imessage(unsupported-platform),"
                         "qqbot(missing-plugin)"));
  auto doc = load_app_config(true);
  ASSERT_TRUE(doc);
  // Both are switched off, and the user's settings of each are kept for when it can run.
  EXPECT_EQ(json::write(doc->at("channels")),
            R"({"imessage":{"enabled":false},"qqbot":{"enabled":false}})");
}

TEST_F(ConfigPartsTest, ModelClassification) {
  struct Case {
    std::string model, kind;
    std::optional<std::string> capability;
  };
  // In the first row a number under "capability_type" gives "llm" although "capabilityType" says
  // video. "videogen-x" is not taken for a video model by its name. When "output" lists both image
  // and video, video wins. Language and embedding models have a kind but no capability id.
  for (const Case& c : std::vector<Case>{
           {R"({"capability_type":5,"capabilityType":"video","id":"x"})", "llm", std::nullopt},
           {R"({"id":"black-forest-labs/flux-1.1-pro"})", "image", "image.generate"},
           {R"({"name":"Marble World Labs"})", "spatial", "scene.image_to_world"},
           {R"({"id":"openai/whisper-1"})", "audio", "audio.transcribe"},
           {R"({"id":"elevenlabs/eleven_multilingual_v2"})", "audio", "audio.synthesize"},
           {R"({"id":"text-embedding-3-large"})", "embedding", std::nullopt},
           {R"({"id":"videogen-x"})", "llm", std::nullopt},
           {R"({"id":"m","output":["image","video"]})", "video", "video.generate"},
       }) {
    const bj::value model = parse(c.model);
    EXPECT_EQ(media_model_capability_type(model), c.kind) << c.model;
    EXPECT_EQ(media_model_capability_id(model), c.capability) << c.model;
  }
  // A default must be a model name in text; the number makes the whole read fail instead of being
  // skipped.
  write_file(media_model_defaults_path(), R"({"image.generate":3})");
  auto defaults = read_default_media_models();
  ASSERT_FALSE(defaults);
  EXPECT_TRUE(defaults.error().text().starts_with("读取默认媒体模型失败: "));
}

TEST_F(ConfigPartsTest, MediaModelDefaultsAreLaidIntoTheConfiguration) {
  struct Case {
    const char* document;
    const char* capabilities;
  };
  // The rows cover a missing "capabilities", one of the wrong type, which is replaced, and an
  // object that keeps its other members. In the last row the old "modelDefaults" is replaced
  // rather than merged, so "image.generate" is gone.
  const Case cases[] = {
      {R"({})", R"({"modelDefaults":{"video.generate":"comfyui/wan"}})"},
      {R"({"capabilities":"broken"})", R"({"modelDefaults":{"video.generate":"comfyui/wan"}})"},
      {R"({"capabilities":{"other":1,"modelDefaults":{"image.generate":"stale/x"}}})",
       R"({"modelDefaults":{"video.generate":"comfyui/wan"},"other":1})"},
  };
  // Writes the defaults file that every row below reads, and its exact bytes are checked next:
  // indented by two blanks, without a final line feed.
  ASSERT_TRUE(write_json_file_atomically(media_model_defaults_path(),
                                         parse(R"({"video.generate":"comfyui/wan"})")));
  EXPECT_EQ(testing::read_file(media_model_defaults_path()),
            "{\n  \"video.generate\": \"comfyui/wan\"\n}");
  for (const Case& c : cases) {
    bj::value document = parse(c.document);
    ASSERT_TRUE(apply_media_model_defaults(document)) << c.document;
    EXPECT_EQ(json::write(document.at("capabilities")), c.capabilities) << c.document;
  }
  // A damaged defaults file fails the load rather than hiding the choices.
  write_file(media_model_defaults_path(), "[1]");
  bj::value document = parse("{}");
  EXPECT_FALSE(apply_media_model_defaults(document));
  // A bare file name has no folder part and is refused with the path error.
  EXPECT_EQ(write_json_file_atomically("relative-name.json", parse("{}")).error().text(),
            "默认模型保存路径无效");
}

}  // namespace
}  // namespace nuvra::commands::config
