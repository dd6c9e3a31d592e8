// Tests of the runtime payload: record reading, readiness, the lock, safe unpacking,
// validation, the hydrate with its failure table, the preparation mode's answers and the
// commands.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "invoke/dispatch.h"
#include "platform/executable.h"
#include "platform/override.h"
#include "runtime_payload/commands.h"
#include "runtime_payload/extract.h"
#include "runtime_payload/install.h"
#include "runtime_payload/lock.h"
#include "runtime_payload/paths.h"
#include "runtime_payload/prepare_mode.h"
#include "runtime_payload/status.h"
#include "runtime_payload/testing/payload_fixture.h"
#include "runtime_payload/validation.h"
#include "storage/atomic_file.h"
#include "storage/component_store.h"
#include "storage/read_only_guard.h"
#include "storage_plane/data_dir.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::runtime_payload {
namespace {

namespace fs = std::filesystem;
namespace fx = runtime_payload::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using fx::read_file;

// Drives the payload code through real files, child processes and locks inside a temporary folder.
// Most tests write an index and archive into the program folder, call the hydrate, and then
// compare the returned status with what lies on disk: the version folder, the active manifest, the
// marker, the lock and the staging folder. The fixture fixes the program's path, so the payload
// source is found below the temporary folder. Small shell scripts and built programs play the
// payload's tools, which is why this helper sets a file mode after writing: without the execute
// bit they could not be started.
void write_file(const fs::path& path, std::string_view text, int mode = 0644) {
  nuvra::testing::write_file(path, text);
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

// ---- records ----

struct ReadCase {
  std::string name;
  std::string text;
  bool ok;
  std::string error_part;
};

class IndexReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(IndexReadTest, FollowsTheReadingRules) {
  // Each case is one document, and the record reader sees it as text, so key rules, number ranges
  // and array form are tested together.
  const ReadCase& c = GetParam();
  auto index = from_json_text<RuntimePayloadIndex>(c.text);
  // The error text is asked for just when reading failed, since a result that holds a record has
  // no error to show.
  EXPECT_EQ(index.has_value(), c.ok) << (index ? "" : index.error().text());
  // EXPECT_EQ does not end the test, so a document that was read against expectation must be kept
  // away from error() here.
  if (!c.ok && index.has_value() == false) {
    EXPECT_THAT(index.error().text(), HasSubstr(c.error_part));
  }
}

// The five required members without braces. A case adds its own members after them and closes the
// object, so each document differs from a valid one in a single point.
const std::string kHead =
    R"("kind":"k","version":1,"payloadVersion":"p","appVersion":"a","builtAt":"b")";

// Traced through the field list: "targets" may be missing but not null. 4294967296 is 2^32, one
// more than a 32-bit version can hold. "version" given twice fails even though both values are 1.
// The array form is read by position: three elements are too few of the six, while five are enough
// because the sixth, targets, has a default. Unknown keys are skipped at both levels, and a null
// videoRuntime is an empty optional.
INSTANTIATE_TEST_SUITE_P(
    Cases, IndexReadTest,
    ::testing::Values(
        ReadCase{"no_targets", "{" + kHead + "}", true, ""},
        ReadCase{"null_targets", "{" + kHead + R"(,"targets":null})", false, "map"},
        ReadCase{"asset_without_size",
                 "{" + kHead + R"(,"targets":{"x":{"archiveFile":"f","archiveFormat":"zip"}}})",
                 false, "archiveSize"},
        ReadCase{
            "negative_size",
            "{" + kHead +
                R"(,"targets":{"x":{"archiveFile":"f","archiveFormat":"zip","archiveSize":-1}}})",
            false, ""},
        ReadCase{
            "version_too_wide",
            R"({"kind":"k","version":4294967296,"payloadVersion":"p","appVersion":"a","builtAt":"b"})",
            false, ""},
        ReadCase{"duplicate_version", "{" + kHead + R"(,"version":1})", false, "version"},
        ReadCase{
            "unknown_keys_anywhere",
            "{" + kHead +
                R"(,"extra":[1],"targets":{"x":{"archiveFile":"f","archiveFormat":"zip","archiveSize":1,"sha":"z","videoRuntime":null}}})",
            true, ""},
        ReadCase{"bom", "\xEF\xBB\xBF{" + kHead + "}", false, ""},
        ReadCase{"short_positional", R"(["k",1,"p"])", false,
                 "struct RuntimePayloadIndex with 6 elements"},
        ReadCase{"positional_without_targets", R"(["k",1,"p","a","b"])", true, ""}),
    [](const auto& info) { return info.param.name; });

TEST(RecordsTest, AudioAndMarkerDefaults) {
  // The executable path is not marked as defaulted in its record, yet the empty object is still
  // read: an optional member needs no default.
  auto audio = from_json_text<RuntimePayloadAudioRuntimeMetadata>("{}");
  ASSERT_TRUE(audio);
  EXPECT_FALSE(audio->sidecar_cli_version);
  EXPECT_FALSE(audio->model_weights_bundled);
  // The counterpart to the missing key above: null is not taken as "use the default" for a plain
  // bool.
  EXPECT_FALSE(
      from_json_text<RuntimePayloadAudioRuntimeMetadata>(R"({"modelWeightsBundled":null})"));

  // The smallest marker that can be read: the six members that are neither optional nor defaulted.
  auto minimal = from_json_text<RuntimePayloadInstallMarker>(
      R"({"version":1,"payloadVersion":"p","target":"t","installedAt":"i","source":"s","status":"ready"})");
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->audio_runtime_installed);
  EXPECT_FALSE(minimal->node_version);
  // The same document without "status". A marker cut short in this way must not pass for an
  // installed payload.
  EXPECT_FALSE(from_json_text<RuntimePayloadInstallMarker>(
      R"({"version":1,"payloadVersion":"p","target":"t","installedAt":"i","source":"s"})"));
}

TEST(RecordsTest, MarkerWritesEveryKeyInOrderAndReadsBack) {
  RuntimePayloadAsset asset;
  asset.node_version = "24.16.0";
  // Creates the optional block so that a member can be set through it on the next line; going
  // through an empty optional would be undefined.
  asset.video_runtime = RuntimePayloadVideoRuntimeMetadata{};
  asset.video_runtime->ffmpeg_version = "7.1";
  // Left empty on purpose: the block's presence alone must turn into core_tools_installed below,
  // while the audio block that was never created gives false.
  asset.core_tools = RuntimePayloadCoreToolsMetadata{};
  RuntimePayloadInstallMarker marker =
      build_runtime_payload_install_marker("2026.1", "windows-x64", asset, "installer");
  EXPECT_THAT(marker.installed_at, HasSubstr("+00:00"));
  const std::string text = to_json_text(marker, json::Style::kPretty);
  EXPECT_THAT(text, StartsWith("{\n  \"version\": 1,\n  \"payloadVersion\": \"2026.1\""));
  // The writer adds no final newline, so the text ends with the closing brace.
  EXPECT_NE(text.back(), '\n');
  // "status" is the last field in the record's list, after both installed flags.
  EXPECT_LT(text.find("coreToolsInstalled"), text.find("\"status\""));
  auto back = from_json_text<RuntimePayloadInstallMarker>(text);
  ASSERT_TRUE(back);
  // Equality covers every member, so a field that is written but not read back, or read into the
  // wrong member, shows up here.
  EXPECT_EQ(*back, marker);
  EXPECT_TRUE(back->core_tools_installed);
  EXPECT_FALSE(back->audio_runtime_installed);
}

TEST(RecordsTest, TargetKeys) {
  // The architecture name is translated for Windows, where x86_64 becomes x64, but stays as it is
  // for aarch64 on macOS. A pair without a payload gives an error and not a made-up key.
  EXPECT_EQ(*runtime_payload_target_key("windows", "x86_64"), "windows-x64");
  EXPECT_EQ(*runtime_payload_target_key("macos", "aarch64"), "macos-aarch64");
  EXPECT_EQ(runtime_payload_target_key("windows", "aarch64").error().text(),
            "当前平台暂不支持 runtime payload: os=windows, arch=aarch64");
}

TEST(PrepareTest, FailureClassification) {
  // The exit code is found by searching the message text, so the order of the searches counts.
  // This message has both a resource word and a permission word, and the resource code 10 wins
  // over 13. Rewording an error elsewhere can therefore change the installer's exit code.
  EXPECT_EQ(describe_runtime_payload_failure("x manifest y 权限"), 10);
  EXPECT_EQ(describe_runtime_payload_failure("runtime payload 资源缺失：/a"), 10);
  EXPECT_EQ(describe_runtime_payload_failure("解压 runtime payload tar.gz 失败(a): b"), 11);
  EXPECT_EQ(describe_runtime_payload_failure("runtime payload 冒烟校验失败：x"), 12);
  EXPECT_EQ(describe_runtime_payload_failure("Permission denied"), 13);
  // A busy lock has no code of its own and falls through to 20.
  EXPECT_EQ(describe_runtime_payload_failure("runtime payload 正在进行修复或安装，请稍后重试: /l"),
            20);
}

TEST(PrepareTest, SourceLabel) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(prepare_source_label(Args{"p", "--prepare-runtime-payload"}), "installer");
  // The option stands last with no value after it, so the default is used and nothing is read past
  // the end of the arguments.
  EXPECT_EQ(prepare_source_label(Args{"p", "--source"}), "installer");
  EXPECT_EQ(prepare_source_label(Args{"p", "--source", "msi"}), "msi");
  EXPECT_EQ(prepare_source_label(Args{"p", "--source=", "x"}), "");
  // The search ends at the first match, whichever of the two spellings it uses.
  EXPECT_EQ(prepare_source_label(Args{"p", "--source=a", "--source", "b"}), "a");
}

TEST(PrepareTest, ReadyButNeedingHydrationIsNotReady) {
  RuntimePayloadStatus status;
  status.expected.available = true;
  status.ready = true;
  // Contradicts ready on purpose. The answer must need both "ready" and "no hydration needed"
  // before it reports success.
  status.needs_hydration = true;
  PrepareOutcome outcome = prepare_outcome(status, true, 5);
  EXPECT_EQ(outcome.exit_code, 20);
  // The status carries no message of its own, so a fixed text takes its place; it matches none of
  // the classified failures, hence 20.
  EXPECT_THAT(outcome.out, HasSubstr("\"error\": \"runtime payload 未就绪\""));
  // The message holds quotes and a backslash. Parsing the output and getting the same text back
  // shows that it was escaped and not just pasted into the document.
  PrepareOutcome quoted =
      prepare_outcome(Result<RuntimePayloadStatus>(fail("a \"q\" \\ b")), true, 1);
  auto doc = json::parse(quoted.out);
  ASSERT_TRUE(doc) << quoted.out;
  EXPECT_EQ(doc->as_object().at("error").as_string(), "a \"q\" \\ b");
}

// ---- fixture with a data directory and a program folder ----

class PayloadTest : public nuvra::testing::TestEnvironment {
 protected:
  // The base set-up comes first because the temporary folder is used from here on. The executable
  // override is installed last, once the folder it points into exists.
  void SetUp() override {
    TestEnvironment::SetUp();
    storage_plane::reset_caches_for_testing();
    program_dir_ = temp_path() / "program";
    fs::create_directories(program_dir_);
    // No file of this name is created. Its parent folder is what counts, as the payload source is
    // looked for relative to it.
    exe_ = std::make_unique<platform::FixedCurrentExecutable>(program_dir_ / "nuvra_desktop");
    exe_override_ = std::make_unique<platform::ScopedOverride<platform::CurrentExecutable>>(*exe_);
  }
  // Takes back a marker writer that a test may have put in. It runs even when an ASSERT left the
  // test early, so a failing writer cannot reach the next test.
  void TearDown() override { set_marker_writer_for_testing(nullptr); }

  // The first place searched: the folder beside the program.
  fs::path source() const { return program_dir_ / "runtime-payload"; }
  // The target is fixed to windows-x64, which is what the status reports under this fixture
  // although the tests themselves use POSIX calls.
  fs::path version_dir(const std::string& version) const {
    return data_dir() / "components" / "runtime-payload" / version / "windows-x64";
  }

  fs::path program_dir_;
  std::unique_ptr<platform::FixedCurrentExecutable> exe_;
  // Declared after exe_, so it is destroyed before it and the override never outlives the object
  // it was made from. Keep this order.
  std::unique_ptr<platform::ScopedOverride<platform::CurrentExecutable>> exe_override_;
};

// ---- readiness ----

TEST_F(PayloadTest, NoIndexIsUnavailableAndNeedsNothing) {
  // Nothing has been written to the source folder, so this is a program shipped without a payload:
  // a normal state with an ok result, not an error.
  auto status = runtime_payload_status();
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_FALSE(status->expected.available);
  EXPECT_EQ(status->expected.target, "windows-x64");
  EXPECT_EQ(status->effective.source, "unknown");
  EXPECT_FALSE(status->needs_hydration);
  // There is no expected version to compare with, so the lack of an installed one is no mismatch.
  EXPECT_FALSE(status->drift.version_mismatch);
  EXPECT_FALSE(status->message);
  // rfind from position 0 can match just at the start, which makes this a prefix test: "expected"
  // opens the document and "available" opens that object.
  EXPECT_EQ(
      serialize_runtime_payload_status(*status).rfind("{\"expected\":{\"available\":false", 0), 0u);
}

TEST_F(PayloadTest, IndexWithoutTargetStillComparesVersions) {
  // The index is valid but holds another platform's asset, so nothing can be installed here.
  fx::write_payload_source(source(), {.target = "linux-x64"}, fx::node_payload());
  auto status = runtime_payload_status();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->expected.available);
  EXPECT_EQ(status->expected.payload_version, "2026.12.1");
  // 2026.12.1 is expected and nothing is installed, which counts as a difference even though no
  // asset is available to repair it.
  EXPECT_TRUE(status->drift.version_mismatch);
}

TEST_F(PayloadTest, HydrateInstallsMarksAndLeasesThenSkipsWhenReady) {
  fx::write_payload_source(source(), {}, fx::node_payload());
  auto before = runtime_payload_status();
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->needs_hydration);
  EXPECT_EQ(before->message, "runtime payload 尚未安装");
  EXPECT_TRUE(before->drift.missing_node_runtime);

  // Opened before the first hydrate and kept to the end of the test, so that the message logged by
  // the second one can be found in it.
  log::CaptureSink capture("info");
  auto status = hydrate_runtime_payload(false, "bundled-app");
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_TRUE(status->ready);
  EXPECT_EQ(status->effective.source, "bundled");
  EXPECT_EQ(status->installed.source, "bundled-app");
  EXPECT_TRUE(fs::exists(version_dir("2026.12.1") / "node-runtime" / "node.exe"));
  EXPECT_TRUE(fs::exists(version_dir("2026.12.1") / ".lease"));
  EXPECT_THAT(read_file(version_dir("2026.12.1") / ".lease"), HasSubstr("installer-"));
  // The load has two layers: the result says whether reading worked, and the optional inside says
  // whether a manifest exists. Both must hold before it is used.
  auto active = storage::load_component_active_manifest(components_dir(), kComponentId);
  ASSERT_TRUE(active && *active);
  EXPECT_TRUE((*active)->healthy_since);
  // A successful hydrate cleans up after itself: the lock file is gone and the staging folder is
  // left empty.
  EXPECT_FALSE(fs::exists(runtime_payload_lock_file()));
  EXPECT_TRUE(fs::is_empty(runtime_payload_temp_dir()));
  // The node.exe mode survived the unpacking.
  EXPECT_EQ(::access((version_dir("2026.12.1") / "node-runtime" / "node.exe").c_str(), X_OK), 0);

  // The marker contains its install time, so identical bytes after the second call mean that
  // nothing was installed again.
  const std::string marker = read_file(runtime_payload_install_file());
  auto again = hydrate_runtime_payload(false, "bundled-app");
  ASSERT_TRUE(again);
  EXPECT_EQ(read_file(runtime_payload_install_file()), marker);
  bool skipped = false;
  // The unchanged marker shows the result; the logged message shows that the call took the early
  // way out because the payload was ready.
  for (const auto& r : capture.records()) {
    skipped = skipped || r.message.starts_with("[StartupPerf] payload.hydrate skipped ready=true");
  }
  EXPECT_TRUE(skipped);

  // Deleting the marker alone makes it "not installed" again.
  fs::remove(runtime_payload_install_file());
  auto unmarked = runtime_payload_status();
  ASSERT_TRUE(unmarked);
  EXPECT_TRUE(unmarked->needs_hydration);
  EXPECT_EQ(unmarked->message, "runtime payload 尚未安装");
}

TEST_F(PayloadTest, PayloadFolderPrefersTheOneWithThisPlatformsArchive) {
  const fs::path a = temp_path() / "a";
  const fs::path b = temp_path() / "b";
  const fs::path c = temp_path() / "c";
  const std::string index =
      R"({"kind":"k","version":1,"payloadVersion":"p","appVersion":"v","builtAt":"t",)"
      R"("targets":{"linux-x64":{"archiveFile":"payload.tar.gz","archiveFormat":"tar.gz",)"
      R"("archiveSize":1}}})";
  // Folder a has an index without its archive, b has both, c has an archive beside an index that
  // cannot be parsed, and "empty" has no manifest at all.
  write_file(a / "manifest.json", index);
  write_file(b / "manifest.json", index);
  write_file(b / "payload.tar.gz", "x");
  write_file(c / "manifest.json", "not json");
  write_file(c / "payload.tar.gz", "x");
  fs::create_directories(temp_path() / "empty");
  const std::optional<std::string> linux_key = "linux-x64";
  // The rule behind the table: take the first folder whose index lists an archive for the key that
  // is really there, else the first folder with a manifest. With the key, {c, b} gives b, because
  // c's index cannot be read. Without a key no index is opened, so the same pair gives c. The pair
  // {a, c} has no full match and falls back to a.
  const struct {
    std::string name;
    std::vector<fs::path> candidates;
    std::optional<std::string> key;
    std::optional<fs::path> chosen;
  } cases[] = {
      {"the second holds the archive", {a, b}, linux_key, b},
      {"none holds the archive", {a, c}, linux_key, a},
      {"another platform's key", {a, b}, std::string("windows-x64"), a},
      {"no platform key reads no index", {c, b}, std::nullopt, c},
      {"folders without a manifest do not count", {temp_path() / "empty", b}, std::nullopt, b},
      {"an unreadable index only skips the preference", {c, b}, linux_key, b},
      {"no folder at all", {temp_path() / "empty", temp_path() / "gone"}, linux_key, std::nullopt},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(find_runtime_payload_folder(t.candidates, t.key), t.chosen) << t.name;
  }
}

// Where the payload is looked for: beside the program, in its resources folder, then in the
// resources folder of the source tree the program was built from.
TEST(PayloadSourceTest, CandidatesEndInTheSourceTreesResources) {
  // This test has no fixture, so no override is active and the path is that of the running test
  // program.
  const auto exe = platform::current_executable_path();
  ASSERT_TRUE(exe);
  const fs::path dir = exe->parent_path();
  // Comparing the whole list fixes the order as well as the contents; the order decides which
  // folder wins when several qualify.
  EXPECT_EQ(runtime_payload_source_candidates(),
            (std::vector<fs::path>{dir / "runtime-payload", dir / "resources" / "runtime-payload",
                                   fs::path(NUVRA_TEST_SOURCE_DIR) / "resources" /
                                       "runtime-payload"}));
}

TEST_F(PayloadTest, UpgradeRecordsThePreviousVersionAndMismatchAsksForRepair) {
  fx::write_payload_source(source(), {.payload_version = "1.0"}, fx::node_payload());
  ASSERT_TRUE(hydrate_runtime_payload(false, "bundled-app"));
  // Replaces the source in place. The disk now offers 2.0 while the marker and the active manifest
  // still name 1.0.
  fx::write_payload_source(source(), {.payload_version = "2.0"}, fx::node_payload());
  auto stale = runtime_payload_status();
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->drift.version_mismatch);
  EXPECT_EQ(stale->message, "runtime payload 需要修复或升级");
  auto status = hydrate_runtime_payload(false, "bundled-app");
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_TRUE(status->ready);
  auto active = storage::load_component_active_manifest(components_dir(), kComponentId);
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->active_version, "2.0");
  // An upgrade keeps the replaced version both by name and as a folder. A later restore depends on
  // the two together.
  EXPECT_EQ((*active)->previous_version, "1.0");
  EXPECT_TRUE(fs::exists(version_dir("1.0")));
}

TEST_F(PayloadTest, ForceReinstallsTheSamePairAndKeepsItsPrevious) {
  fx::write_payload_source(source(), {.payload_version = "1.0"}, fx::node_payload());
  ASSERT_TRUE(hydrate_runtime_payload(false, "a"));
  fx::write_payload_source(source(), {.payload_version = "2.0"}, fx::node_payload());
  ASSERT_TRUE(hydrate_runtime_payload(false, "a"));
  // A file the archive does not contain. It is gone after the forced run, which shows that the
  // version folder is replaced and not unpacked over.
  write_file(version_dir("2.0") / "stray", "x");
  auto status = hydrate_runtime_payload(true, "b");
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->installed.source, "b");
  EXPECT_FALSE(fs::exists(version_dir("2.0") / "stray"));
  auto active = storage::load_component_active_manifest(components_dir(), kComponentId);
  // Reinstalling the active version must not record 2.0 as its own predecessor; that would lose
  // the one version there is to go back to.
  EXPECT_EQ((*active)->previous_version, "1.0");
}

TEST_F(PayloadTest, AssetWithoutOpenclawIsReadyWithoutTheGatewayRuntime) {
  // Both sides leave OpenClaw out, the index and the archive, so its absence is expected and no
  // drift.
  fx::write_payload_source(source(), {.with_openclaw = false}, fx::node_payload(false));
  auto status = hydrate_runtime_payload(false, "x");
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_TRUE(status->ready);
  EXPECT_EQ(status->effective.source, "bundled");
  EXPECT_FALSE(status->effective.openclaw_path);
}

TEST_F(PayloadTest, CoreToolsNeedPythonAndGit) {
  // The text is added behind the asset's other members, hence the leading comma. The empty object
  // is enough to make core tools required.
  fx::write_payload_source(source(), {.extra_asset_members = ",\"coreTools\":{}"},
                           fx::node_payload());
  // Installed by hand: python without git.
  ASSERT_TRUE(storage::activate_component_version(
      components_dir(), kComponentId,
      storage::new_component_activation("2026.12.1", "windows-x64")));
  fs::create_directories(version_dir("2026.12.1") / "core_tools" / "python");
  // Created without a node.exe in it. The version is active, but no complete runtime is there.
  fs::create_directories(version_dir("2026.12.1") / "node-runtime");
  auto status = runtime_payload_status();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->drift.missing_core_tools);
  // The status falls back to "system" as the source and, since this platform has a bundled
  // payload, flags that as contaminated.
  EXPECT_EQ(status->effective.source, "system");
  EXPECT_TRUE(status->drift.runtime_source_contaminated);
}

// ---- the failure table ----

struct FailureCase {
  std::string name;
  fx::FixtureIndex index;
  // What goes into the archive. The index and the entries are set apart, so a case can describe
  // one thing and pack another.
  std::vector<fx::FixtureEntry> entries;
  bool remove_archive;
  std::string error_part;
  int exit_code;  // "manifest" in a message classifies it as a missing resource
  // GoogleTest finds this by argument lookup and prints the case's name in its messages instead of
  // a dump of the object's bytes.
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

// Uses WithParamInterface because PayloadTest already derives from the test base class;
// TestWithParam would bring in that base a second time.
class HydrateFailureTest : public PayloadTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HydrateFailureTest, LeavesTheStoreAsItWasAndReleasesTheLock) {
  const FailureCase& c = GetParam();
  const fs::path archive = fx::write_payload_source(source(), c.index, c.entries);
  if (c.remove_archive) fs::remove(archive);
  // Tied to the case by its name, so renaming it in the table means changing it here too. The
  // archive exists and fails only when it is unpacked.
  if (c.name == "corrupt_archive") write_file(archive, "not gzip at all");
  auto status = hydrate_runtime_payload(false, "installer");
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().text(), HasSubstr(c.error_part));
  // Classifies the very text the hydrate returned, which keeps the messages and the exit code
  // table in step.
  EXPECT_EQ(describe_runtime_payload_failure(status.error().text()), c.exit_code)
      << status.error().text();
  EXPECT_FALSE(fs::exists(runtime_payload_lock_file()));
  EXPECT_FALSE(fs::exists(runtime_payload_install_file()));
  // A failed first install must leave no active version behind, or the next status would look at a
  // folder that was never completed.
  EXPECT_FALSE(fs::exists(components_dir() / "runtime-payload" / "active.json"));
  // A run that fails early may not have created the staging folder, and is_empty throws for a path
  // that does not exist.
  if (fs::exists(runtime_payload_temp_dir())) {
    EXPECT_TRUE(fs::is_empty(runtime_payload_temp_dir()));
  }
}

// The exit code follows the wording and not the stage. Missing OpenClaw and core tools manifests
// are found after unpacking, yet give 10 because their messages contain "manifest". A missing or
// unusable Node gives 12, a broken archive 11. An unknown format counts as a resource problem and
// also gives 10.
INSTANTIATE_TEST_SUITE_P(
    Cases, HydrateFailureTest,
    ::testing::Values(
        FailureCase{
            "missing_archive", {}, fx::node_payload(), true, "runtime payload 资源缺失：", 10},
        FailureCase{
            "seven_zip", {.format = "7z"}, {}, false, "不支持的 runtime payload 压缩格式: 7z", 10},
        FailureCase{"corrupt_archive",
                    {},
                    fx::node_payload(),
                    false,
                    "解压 runtime payload tar.gz 失败",
                    11},
        FailureCase{"no_node", {}, {fx::file("readme", "x")}, false, "未找到 Node 可执行文件", 12},
        FailureCase{"openclaw_without_manifest",
                    {},
                    {fx::file("node-runtime/node.exe", "#!/bin/sh\nexit 0\n", 0755),
                     fx::file("runtime/node_modules/openclaw/openclaw.mjs", "")},
                    false,
                    "未找到 OpenClaw manifest",
                    10},
        FailureCase{"node_cannot_run_entry",
                    {},
                    fx::node_payload(true, 3),
                    false,
                    "Node 可执行文件存在，但无法运行 OpenClaw 入口。\nnode=",
                    12},
        FailureCase{"core_tools_without_manifest",
                    {},
                    [] {
                      // Starts from a payload that is otherwise complete, so the added folder is
                      // the sole reason for the failure.
                      auto e = fx::node_payload();
                      // The folder alone is enough to start the core tools check, which then
                      // misses its manifest.
                      e.push_back(fx::dir("core_tools"));
                      return e;
                    }(),
                    false,
                    "未找到 Core Tools manifest",
                    10}),
    [](const auto& info) { return info.param.name; });

TEST_F(PayloadTest, AFailedMarkerWriteRollsBackToThePreviousVersion) {
  fx::write_payload_source(source(), {.payload_version = "1.0"}, fx::node_payload());
  ASSERT_TRUE(hydrate_runtime_payload(false, "a"));
  const std::string old_marker = read_file(runtime_payload_install_file());
  fx::write_payload_source(source(), {.payload_version = "2.0"}, fx::node_payload());
  // Fails at a late step: by now 2.0 has been unpacked and checked. This is the point where the
  // store and the marker could come to disagree.
  set_marker_writer_for_testing([](const RuntimePayloadInstallMarker&) -> Status {
    return fail("写入 runtime payload 安装标记失败(x): disk full");
  });
  auto status = hydrate_runtime_payload(false, "a");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "写入 runtime payload 安装标记失败(x): disk full");
  auto active = storage::load_component_active_manifest(components_dir(), kComponentId);
  // The active version goes back to 1.0, which again agrees with the untouched old marker. The
  // unpacked 2.0 folder stays on disk; just the choice of version is undone.
  EXPECT_EQ((*active)->active_version, "1.0");
  EXPECT_TRUE(fs::exists(version_dir("2.0")));
  EXPECT_EQ(read_file(runtime_payload_install_file()), old_marker);
  EXPECT_FALSE(fs::exists(runtime_payload_lock_file()));
}

// ---- the lock ----

TEST(LockTextTest, OwnerPid) {
  EXPECT_EQ(lock_owner_pid("pid=42\ncreated_at_ms=1\n"), 42u);
  // Lines before the pid line are passed over, and spaces around the number are dropped.
  EXPECT_EQ(lock_owner_pid("x\npid= 7 \n"), 7u);
  // None of these yields a number: no digits, a sign alone, letters, no pid line, or 4294967296,
  // which is 2^32 and too large for 32 bits. "No owner" is reported instead of a wrong process id.
  for (const char* bad :
       {"", "pid=\n", "pid=+\n", "pid=-\n", "pid=abc\n", "pid=4294967296\n", "created_at_ms=1\n"}) {
    EXPECT_FALSE(lock_owner_pid(bad)) << bad;
  }
}

// Moves the file's modification time into the past, because that is what a lock's age is measured
// by. The created_at_ms inside is not used for it: a lock with created_at_ms=1 that is 600 seconds
// old by its file time still counts as held.
void age_file(const fs::path& path, std::chrono::seconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  struct utimbuf times;
  times.actime = times.modtime = std::chrono::system_clock::to_time_t(when);
  ::utime(path.c_str(), &times);
}

using fx::dead_pid;
using fx::LiveProcess;

TEST_F(PayloadTest, LockCases) {
  const fs::path lock = runtime_payload_lock_file();
  // Must stay in scope for the whole loop, since two of the cases need its process to be running.
  LiveProcess live;
  // The cases show three rules. A lock of a live process holds at 600 seconds but is taken over at
  // 1200. A lock of an ended process is taken over at once, even at age 0. A lock without a pid,
  // or with this process's own pid, holds at 10 seconds, and the own one is given up by 900. So
  // age overrules a live owner, which covers process ids that were used again.
  struct Case {
    std::string name;
    std::string content;
    std::chrono::seconds age;
    bool busy;
  } cases[] = {
      {"live_fresh", "pid=" + std::to_string(live.pid) + "\ncreated_at_ms=1\n",
       std::chrono::seconds(600), true},
      {"live_stale", "pid=" + std::to_string(live.pid) + "\n", std::chrono::seconds(1200), false},
      {"dead_fresh", "pid=" + std::to_string(dead_pid()) + "\n", std::chrono::seconds(0), false},
      {"no_pid_fresh", "garbage", std::chrono::seconds(10), true},
      {"own_pid_fresh", "pid=" + std::to_string(::getpid()) + "\n", std::chrono::seconds(10), true},
      {"own_pid_stale", "pid=" + std::to_string(::getpid()) + "\n", std::chrono::seconds(900),
       false},
  };
  for (const Case& c : cases) {
    write_file(lock, c.content);
    age_file(lock, c.age);
    // The guard lives for one round of the loop and is released at its end, so the next case
    // starts by writing a lock of its own.
    auto guard = acquire_runtime_payload_lock(lock);
    if (c.busy) {
      ASSERT_FALSE(guard) << c.name;
      EXPECT_EQ(guard.error().text(),
                "runtime payload 正在进行修复或安装，请稍后重试: " + lock.string())
          << c.name;
      // A refused attempt must leave the other owner's text as it was.
      EXPECT_EQ(read_file(lock), c.content) << c.name;
    } else {
      ASSERT_TRUE(guard) << c.name << ": " << guard.error().text();
      // A takeover rewrites the file with this process's id and a new creation time, so others now
      // see the new owner.
      EXPECT_EQ(read_file(lock).rfind("pid=" + std::to_string(::getpid()) + "\ncreated_at_ms=", 0),
                0u)
          << c.name;
    }
  }
  // Gives no error when the file is already gone, which is the case after a guard has released it.
  fs::remove(lock);
  {
    auto guard = acquire_runtime_payload_lock(lock);
    ASSERT_TRUE(guard);
    // A second hydrate in the same process is refused too.
    EXPECT_FALSE(acquire_runtime_payload_lock(lock));
  }
  // Leaving the block destroyed the guard, and that removed the file. The refused second attempt
  // did not remove it early.
  EXPECT_FALSE(fs::exists(lock));
  // No staging file of the create-new is left beside the lock.
  for (const auto& e : fs::directory_iterator(lock.parent_path())) ADD_FAILURE() << e.path();
}

TEST_F(PayloadTest, ABusyLockStopsTheHydrateAndChangesNothing) {
  fx::write_payload_source(source(), {}, fx::node_payload());
  LiveProcess live;
  // The owner is running and the file is new, so neither reason for a takeover applies.
  write_file(runtime_payload_lock_file(), "pid=" + std::to_string(live.pid) + "\n");
  auto status = hydrate_runtime_payload(false, "x");
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().text(), StartsWith(std::string(kLockBusyPrefix)));
  EXPECT_TRUE(fs::exists(runtime_payload_lock_file()));
  // The lock comes before the staging folder, so a refused hydrate leaves no trace. The other
  // owner's lock file is still there as well.
  EXPECT_FALSE(fs::exists(runtime_payload_temp_dir()));
  EXPECT_FALSE(fs::exists(components_dir() / "runtime-payload" / "active.json"));
}

TEST_F(PayloadTest, ConcurrentHydratesInstallOnce) {
  fx::write_payload_source(source(), {}, fx::node_payload());
  std::vector<std::future<Result<RuntimePayloadStatus>>> runs;
  for (int i = 0; i < 4; ++i) {
    // launch::async gives each call its own thread; the default policy could put the calls off and
    // run them one after another.
    runs.push_back(
        std::async(std::launch::async, [] { return hydrate_runtime_payload(false, "x"); }));
  }
  // Timing decides how many succeed. A call that overlaps the installing one is refused as busy,
  // and a later one finds the payload ready, so the count may be anything from 1 to 4.
  int ready = 0;
  for (auto& run : runs) {
    auto status = run.get();
    if (status) {
      ready += status->ready ? 1 : 0;
    } else {
      // Busy is the one failure allowed here. Any other error would mean that two installs got in
      // each other's way.
      EXPECT_THAT(status.error().text(), StartsWith(std::string(kLockBusyPrefix)));
    }
  }
  EXPECT_GE(ready, 1);
  EXPECT_TRUE(runtime_payload_status()->ready);
}

// ---- unpacking ----

TEST_F(PayloadTest, UnpackingStaysInsideTheFolderAndSkipsResourceForks) {
  // Both formats are unpacked from the same entries and must come to the same result.
  for (const std::string format : {"tar.gz", "zip"}) {
    const fs::path archive = temp_path() / ("evil." + format);
    const fs::path dest = temp_path() / ("out-" + format);
    fs::create_directories(dest);
    // Never created. It is where "../../outside", read from dest/ok, leads: one step up is dest,
    // two are the temporary folder.
    const fs::path outside = temp_path() / "outside";
    // Mixes ordinary entries with ones that would leave the folder: a parent path, an absolute
    // path, and links that point outside, one of them followed by a file written through it. Names
    // starting with "._" are resource forks and are dropped at any depth, while "_kept" with its
    // single underscore stays.
    fx::write_archive(
        archive, format,
        {fx::file("ok/a.txt", "a", 0640), fx::file("ok/run.sh", "#!/bin/sh\n", 0755),
         fx::file("../escaped", "x"), fx::file("/tmp/absolute-" + format, "x"),
         fx::file("._top", "fork"), fx::file("ok/._inner", "fork"), fx::file("ok/._", "fork"),
         fx::file("ok/_kept", "k"), fx::symlink("ok/inside-link", "a.txt"),
         fx::symlink("ok/outside-link", "../../outside"), fx::symlink("abs-link", "/etc"),
         fx::file("abs-link/passwd", "x"), fx::dir("ok/ro", 0555)});
    Status done = extract_runtime_payload_archive(archive, format, dest);
    // Unsuitable entries are skipped one by one; they do not make the unpacking fail.
    ASSERT_TRUE(done) << format << ": " << done.error().text();
    EXPECT_EQ(read_file(dest / "ok" / "a.txt"), "a") << format;
    EXPECT_EQ(read_file(dest / "ok" / "_kept"), "k") << format;
    struct stat st;
    ASSERT_EQ(::stat((dest / "ok" / "run.sh").c_str(), &st), 0);
    // The mask leaves just the permission bits. 0755 and 0640 come from the archive and must
    // survive in both formats.
    EXPECT_EQ(st.st_mode & 0777, 0755u) << format;
    ASSERT_EQ(::stat((dest / "ok" / "a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << format;
    EXPECT_FALSE(fs::exists(temp_path() / "escaped")) << format;
    EXPECT_FALSE(fs::exists("/tmp/absolute-" + format)) << format;
    EXPECT_FALSE(fs::exists(dest / "._top")) << format;
    EXPECT_FALSE(fs::exists(dest / "ok" / "._inner")) << format;
    EXPECT_FALSE(fs::exists(dest / "ok" / "._")) << format;
    EXPECT_TRUE(fs::is_symlink(dest / "ok" / "inside-link")) << format;
    // symlink_status looks at the link itself. A plain exists would follow it to the missing
    // target and answer false even if the link had been created.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "ok" / "outside-link"))) << format;
    // Rules out the link and not the name, because the entry abs-link/passwd may create an
    // ordinary folder called abs-link.
    EXPECT_FALSE(fs::is_symlink(dest / "abs-link")) << format;
    EXPECT_FALSE(fs::exists(outside)) << format;
    EXPECT_TRUE(fs::is_directory(dest / "ok" / "ro")) << format;
  }
}

TEST_F(PayloadTest, UnpackingRefusesOtherFormatsAndUnreadableFiles) {
  // There is no file "x" either, so this message also shows that the format is checked before the
  // archive is opened.
  EXPECT_EQ(extract_runtime_payload_archive(temp_path() / "x", "7z", temp_path()).error().text(),
            "不支持的 runtime payload 压缩格式: 7z");
  EXPECT_THAT(
      extract_runtime_payload_archive(temp_path() / "missing", "zip", temp_path()).error().text(),
      StartsWith("打开 runtime payload zip 失败("));
  write_file(temp_path() / "bad.zip", "definitely not a zip");
  // The file opens but has no zip structure, so it fails one step later than the missing one and
  // with a different message.
  EXPECT_THAT(
      extract_runtime_payload_archive(temp_path() / "bad.zip", "zip", temp_path()).error().text(),
      StartsWith("读取 runtime payload zip 失败("));
}

// ---- validation ----

TEST_F(PayloadTest, ValidationOfVideoAndCoreTools) {
  const fs::path p = temp_path() / "p";
  write_file(p / "node-runtime" / "node.exe", "#!/bin/sh\nexit 0\n", 0755);
  // Node alone is a valid payload. The video, audio and core tools parts are checked once their
  // folders exist.
  EXPECT_TRUE(validate_runtime_payload(p));

  // ffmpeg that rejects both version flags but lists the filters passes with a warning.
  const fs::path video = p / "video_runtime";
  write_file(video / "remote-resolver" / ".nuvra-remote-resolver-ready.json", "{}");
  write_file(video / "remote-resolver" / "bin" / "yt-dlp.exe", "#!/bin/sh\necho 2025\n", 0755);
  write_file(video / "render-sidecar" / ".nuvra-render-sidecar-ready.json", "{}");
  write_file(video / "render-sidecar" / "bin" / "nuvra-render.cmd", "#!/bin/sh\necho 1\n", 0755);
  // Answers the filter listing and fails every other call. "drawtextx" must not be taken for
  // drawtext, so filter names have to be compared whole.
  write_file(video / "render-sidecar" / "bin" / "ffmpeg.exe",
             "#!/bin/sh\n[ \"$1\" = -hide_banner ] && { echo ' ... overlay V->V'; echo ' ... "
             "drawtextx'; echo ' rotate'; exit 0; }\nexit 1\n",
             0755);
  log::CaptureSink capture("warn");
  Status missing = validate_runtime_payload(p);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "runtime payload 校验失败：ffmpeg 缺少 timeline render graph filters: drawtext");
  // An ASSERT, because the next line reads the first record and must not do so on an empty list.
  ASSERT_FALSE(capture.records().empty());
  // A failed version probe gives a warning and the check goes on; what stops the payload is the
  // missing filter.
  EXPECT_THAT(capture.records()[0].message,
              StartsWith("[RuntimePayload] ffmpeg version probe failed; continuing"));
  fs::remove_all(video);

  // core tools: pip only as python/bin/pip3 is accepted; a failing git names itself.
  const fs::path core = p / "core_tools";
  write_file(core / "core-tools.json", "{}");
  // Creates the folder named in its third argument when called with -m, as making a virtual
  // environment would, and accepts every other call.
  write_file(core / "python" / "bin" / "python.exe",
             "#!/bin/sh\n[ \"$1\" = -m ] && mkdir -p \"$3\"\nexit 0\n", 0755);
  write_file(core / "python" / "bin" / "pip3", "#!/bin/sh\nexit 0\n", 0755);
  write_file(core / "git" / "git.exe", "#!/bin/sh\necho oops >&2\nexit 2\n", 0755);
  Status git = validate_runtime_payload(p);
  ASSERT_FALSE(git);
  // Fixes the whole message, since it is what a person gets to diagnose the tool with: the path,
  // the exit code and both streams, with the newline after "oops" trimmed.
  EXPECT_EQ(git.error().text(), "runtime payload 校验失败：git 无法运行。\npath=" +
                                    (core / "git" / "git.exe").string() +
                                    "\nexit=Some(2)\nstdout=\nstderr=oops");
  write_file(core / "git" / "git.exe", "#!/bin/sh\nexit 0\n", 0755);
  EXPECT_TRUE(validate_runtime_payload(p));
  // uv is optional until its folder exists; an empty folder already makes its program required.
  fs::create_directories(core / "uv");
  EXPECT_THAT(validate_runtime_payload(p).error().text(),
              StartsWith("runtime payload 校验失败：未找到 Core Tools uv uv.exe。已检查: "));
}

TEST_F(PayloadTest, AudioRuntimeMustBeAFolderInsideThePayload) {
  const fs::path p = temp_path() / "p";
  write_file(p / "node-runtime" / "node.exe", "#!/bin/sh\nexit 0\n", 0755);
  fs::create_directories(temp_path() / "elsewhere");
  // The link leads to a real folder, so a check that follows links would accept it. The link
  // itself has to be looked at.
  fs::create_directory_symlink(temp_path() / "elsewhere", p / "audio_runtime");
  EXPECT_EQ(validate_runtime_payload(p).error().text(),
            "runtime payload audio 必须是包内目录，不能是软链接或文件");
  // Removes the link and not the folder it points to, which frees the name for the plain file
  // tested next.
  fs::remove(p / "audio_runtime");
  write_file(p / "audio_runtime", "file");
  EXPECT_EQ(validate_runtime_payload(p).error().text(),
            "runtime payload audio 必须是包内目录，不能是软链接或文件");
}

TEST_F(PayloadTest, WhisperRunnerGate) {
  const fs::path p = temp_path() / "p";
  const fs::path runner = p / "audio_runtime" / "bin" / "whisper-cpp";
  // Rebuilds the payload from nothing for each step, so no runner or sentinel of an earlier step
  // is left over.
  auto install = [&](const std::vector<fx::FixtureEntry>& bundle) {
    fs::remove_all(p);
    write_file(p / "node-runtime" / "node.exe", "#!/bin/sh\nexit 0\n", 0755);
    for (const fx::FixtureEntry& e : bundle) {
      // Just file entries are written, each with its mode; the runner needs its execute bit.
      if (e.kind == fx::FixtureEntry::Kind::kFile) write_file(p / e.name, e.content, e.mode);
    }
  };
  // Builds a real program from C source, because a shell script is refused before it is ever run.
  auto program = [&](const std::string& main) {
    return fx::static_program_bytes(temp_path() / "build",
                                    "#include <stdio.h>\nint main(void){" + main + "}\n");
  };
  // Prints a usage text and returns 1, and is still accepted below. The program that prints
  // "hello" and returns 0 is refused, so the text decides and not the exit code.
  const std::string usage = program("puts(\"USAGE: whisper-cli [options]\");return 1;");
  // Without a built program the following steps would fail for the wrong reason, so the test ends
  // here.
  ASSERT_FALSE(usage.empty());
  install(fx::whisper_runner_payload(usage));
  EXPECT_TRUE(validate_runtime_payload(p));
  install(fx::whisper_runner_payload(program("puts(\"hello\");return 0;")));
  EXPECT_EQ(validate_runtime_payload(p).error().text(),
            "runtime payload Whisper 准入失败：runner-execution-unverified");
  // A runner that is no binary of this machine is refused before it is run.
  install(fx::whisper_runner_payload(
      "#!/bin/sh\n# whisper-cli stand-in written as a shell script\necho usage:\n"));
  EXPECT_EQ(validate_runtime_payload(p).error().text(),
            "runtime payload Whisper 准入失败：runner-dependencies-unverified: expected ELF64 "
            "little-endian");
  install(fx::whisper_runner_payload(usage));
  // Swaps the program after a valid bundle was written, so the recorded checksum no longer fits.
  write_file(runner / "whisper-cli", program("return 0;"), 0755);
  EXPECT_EQ(validate_runtime_payload(p).error().text(),
            "runtime payload Whisper 准入失败：runner-checksum-invalid");
  // The swapped program is still in place, yet the message changes to the sentinel's. The sentinel
  // is therefore checked before the checksum.
  fs::remove(runner / ".nuvra-whisper-cpp-runner-ready.json");
  EXPECT_EQ(validate_runtime_payload(p).error().text(),
            "runtime payload Whisper 准入失败：runner-sentinel-invalid");
}

TEST_F(PayloadTest, AHungToolIsStoppedAtItsBound) {
  const fs::path tool = temp_path() / "hang.exe";
  write_file(tool, "#!/bin/sh\nsleep 30\n", 0755);
  // 300 milliseconds against a tool that sleeps for 30 seconds: without the bound the call would
  // take about a hundred times as long.
  CheckBudget budget(std::chrono::milliseconds(300));
  const auto started = std::chrono::steady_clock::now();
  auto run = run_payload_check_command(tool, {"--version"}, "hang", budget);
  ASSERT_FALSE(run);
  // Five seconds leaves room for a slow machine and is still far below the 30 the tool would need.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_THAT(run.error().text(), StartsWith("runtime payload 校验失败：hang 超时("));
  // A timeout is worded as a failed check, so the installer reports 12 for it as for any other
  // failed tool.
  EXPECT_EQ(describe_runtime_payload_failure(run.error().text()), 12);
}

// Python's venv installs pip, and pip runs `rustc --version`: rustup's proxy then writes its
// settings into the home folder. The check gives its run a home inside the throw-away folder.
TEST_F(PayloadTest, TheVenvCheckLeavesThePersonsHomeFolderAlone) {
  const fs::path home = temp_path() / "home";
  fs::create_directories(home);
  // Points HOME to a folder the test can inspect, so a stray write would land there and be seen.
  env_.set("HOME", home.string());
  const fs::path seen = temp_path() / "seen-home";
  const fs::path python = temp_path() / "python3";
  // Imitates the side effect: it writes settings below whatever HOME it was given and notes that
  // path in a file outside the throw-away folder, so the note outlives the clean-up.
  write_file(python,
             "#!/bin/sh\n[ \"$1 $2\" = \"-m venv\" ] || exit 2\nmkdir -p \"$3\" \"$HOME/.rustup\"\n"
             "echo x >\"$HOME/.rustup/settings.toml\"\necho \"$HOME\" >" +
                 seen.string() + "\n",
             0755);
  CheckBudget budget;
  ASSERT_TRUE(smoke_python_venv(python, budget));
  EXPECT_FALSE(fs::exists(home / ".rustup"));
  // Drops the newline that echo put behind the path; with it, the later exists check would look
  // for the wrong name.
  const std::string used(trim(read_file(seen)));
  EXPECT_THAT(used, StartsWith((fs::temp_directory_path() / "nuvra-core-tools-venv-").string()));
  EXPECT_FALSE(fs::exists(used)) << "the throw-away folder goes, with what was written into it";
}

// ---- start-up ----

TEST_F(PayloadTest, StartupSchedulesAForcedRepairWhenTheSmokeTestFails) {
  fx::write_payload_source(source(), {}, fx::node_payload());
  ASSERT_TRUE(hydrate_runtime_payload(false, "x"));
  // Index, marker and folders still agree after this, so the broken program is found just by
  // running it.
  write_file(version_dir("2026.12.1") / "node-runtime" / "node.exe", "#!/bin/sh\nexit 9\n", 0755);
  // An optional keeps apart "never called" and "called with false", which a plain bool would mix
  // up.
  std::optional<bool> forced;
  // The callback records the request and repairs nothing, so the returned status describes the
  // broken state.
  auto status = check_runtime_payload_on_startup([&](bool force) { forced = force; });
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->ready);
  EXPECT_TRUE(status->needs_hydration);
  // The start-up check has its own English text here, unlike the message runtime_payload_status
  // gives for a version mismatch.
  EXPECT_EQ(status->message, "runtime payload needs repair or upgrade");
  EXPECT_EQ(forced, true);
}

TEST_F(PayloadTest, StartupRestoresAVanishedActiveFolder) {
  fx::write_payload_source(source(), {.payload_version = "1.0"}, fx::node_payload());
  ASSERT_TRUE(hydrate_runtime_payload(false, "x"));
  fx::write_payload_source(source(), {.payload_version = "2.0"}, fx::node_payload());
  ASSERT_TRUE(hydrate_runtime_payload(false, "x"));
  // Removes the files of the active version while the active manifest and the marker still name
  // it.
  fs::remove_all(version_dir("2.0"));
  std::optional<bool> forced;
  auto status = check_runtime_payload_on_startup([&](bool force) { forced = force; });
  ASSERT_TRUE(status);
  auto active = storage::load_component_active_manifest(components_dir(), kComponentId);
  // The recorded previous version and its kept folder together make the restore possible without
  // unpacking anything.
  EXPECT_EQ((*active)->active_version, "1.0");
  EXPECT_TRUE(fs::exists(version_dir("1.0") / "node-runtime" / "node.exe"));
  // The marker still matches the index, so the restored folder counts as ready.
  EXPECT_TRUE(status->ready);
  // Tests that the optional is still empty: the restore was enough and no repair was asked for.
  EXPECT_FALSE(forced);
  // Nothing to restore from when no previous version is recorded.
  EXPECT_EQ(restore_active_runtime_payload_from_rollback(), Result<bool>(false));
}

// ---- commands ----

class PayloadCommandsTest : public PayloadTest {
 protected:
  void SetUp() override {
    PayloadTest::SetUp();
    ASSERT_TRUE(register_runtime_payload_commands(table_));
  }
  // Sends a command through the same dispatch the app uses and waits for its answer, so the tests
  // can treat commands like plain calls.
  invoke::Answer call(const std::string& command) {
    std::promise<invoke::Answer> promise;
    auto future = promise.get_future();
    invoke::Invocation inv{
        command,
        invoke::Payload(boost::json::value(boost::json::object())),
        invoke::Resolver(command, [&](invoke::Answer a) { promise.set_value(a); }),
        {"main", "main"},
        {},
        app_};
    EXPECT_TRUE(invoke::dispatch_invoke_command(std::move(inv), table_));
    // Waits without a time limit, so a command that never answers makes the test hang instead of
    // fail.
    return future.get();
  }
  invoke::CommandTable table_;
  invoke::RecordingAppHandle app_;
};

TEST_F(PayloadCommandsTest, RepairReinstallsAndReadOnlyRefusesBeforeTheLock) {
  fx::write_payload_source(source(), {}, fx::node_payload());
  invoke::Answer hydrated = call("hydrate_runtime_payload_if_needed");
  ASSERT_TRUE(hydrated.ok) << hydrated.json;
  EXPECT_THAT(hydrated.json, HasSubstr("\"ready\":true"));
  EXPECT_THAT(hydrated.json, HasSubstr("\"source\":\"bundled-app\""));
  EXPECT_THAT(call("get_runtime_payload_status").json, HasSubstr("\"needsHydration\":false"));
  const auto first = read_file(runtime_payload_install_file());
  // The two installs differ just in their recorded time, so the clock must move on between them
  // for the marker comparison below to mean anything.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  invoke::Answer repaired = call("repair_runtime_payload");
  ASSERT_TRUE(repaired.ok) << repaired.json;
  EXPECT_NE(read_file(runtime_payload_install_file()), first);

  write_file(storage::state_system_mode_path(), R"({"readOnly":true})");
  LiveProcess live;
  // A held lock makes the order visible. If the lock were tried first, the answer would be the
  // busy message and not the read-only one.
  write_file(runtime_payload_lock_file(), "pid=" + std::to_string(live.pid) + "\n");
  invoke::Answer refused = call("repair_runtime_payload");
  EXPECT_FALSE(refused.ok);
  // The error arrives as a JSON string, hence the inner quotes, and names the refused operation.
  EXPECT_EQ(refused.json, "\"当前处于只读模式，已阻止写操作: runtime_payload.repair\"");
  EXPECT_TRUE(fs::exists(runtime_payload_lock_file()));
}

TEST_F(PayloadCommandsTest, HydrateErrorsReachTheCaller) {
  fx::write_payload_source(source(), {}, fx::node_payload());
  // Leaves the index in place and takes away just the archive it names, so the payload looks
  // available until the hydrate reaches for the file.
  fs::remove(source() / "payload-windows-x64.tar.gz");
  invoke::Answer answer = call("hydrate_runtime_payload_if_needed");
  EXPECT_FALSE(answer.ok);
  EXPECT_THAT(answer.json, HasSubstr("runtime payload 资源缺失："));
}

}  // namespace
}  // namespace nuvra::runtime_payload
