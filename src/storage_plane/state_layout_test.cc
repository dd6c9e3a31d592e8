// Tests for the shared path layout and the legacy move into the state folder.
#include "storage_plane/state_layout.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "storage_plane/data_dir.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/logging.h"

namespace nuvra::storage_plane {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
using testing::write_file;

// Checks where the layout helpers point and how entries of the old data directory layout move into
// its `state` folder. Each test starts with an existing data directory and cleared caches, puts
// files or links in place, and then inspects both the old and the new location. The move is
// reached in two ways: state_path runs it as a side effect, once per data directory, while
// move_legacy_state_entries runs it directly on a given folder. The closing table compares path
// helpers with expectations joined by hand. Existence is tested here on the link itself, so a
// dangling link counts as present.
bool exists_no_follow(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

class StateLayoutTest : public nuvra::testing::TestEnvironment {
 protected:
  // The base set-up and the cache reset come before data_dir() is used, so a directory remembered
  // from an earlier test cannot decide where this one writes.
  void SetUp() override {
    TestEnvironment::SetUp();
    reset_caches_for_testing();
    fs::create_directories(data_dir());
  }
  void TearDown() override { reset_caches_for_testing(); }

  // Joined by hand instead of calling state_dir(), which is itself under test below.
  fs::path state() const { return data_dir() / "state"; }
};

// Driven by the same table the move uses, so a new row is covered without a change here. Each
// seeded file holds its row's old name, which lets the second loop notice content that landed
// under the wrong new name.
TEST_F(StateLayoutTest, EveryLegacyEntryMovesIntoState) {
  for (const LegacyStateMove& move : kLegacyStateMoves) {
    const fs::path source = data_dir() / fs::path(move.old_name);
    // The name alone decides what is seeded: an extension or a leading dot makes a file, anything
    // else a folder with one file inside. The dot needs its own test because std::filesystem sees
    // no extension in a name such as ".x". A row for a folder with a dot in its name would be
    // seeded as a file.
    if (source.has_extension() || move.old_name.starts_with(".")) {
      write_file(source, move.old_name);
    } else {
      write_file(source / "inside.txt", move.old_name);
    }
  }
  // Asking for any state path is enough to trigger the move; the name asked for need not be one of
  // the moved entries.
  const fs::path path = state_path("app.db");
  EXPECT_EQ(path, data_dir() / "state" / "app.db");

  for (const LegacyStateMove& move : kLegacyStateMoves) {
    const fs::path source = data_dir() / fs::path(move.old_name);
    const fs::path destination = state() / fs::path(move.new_name);
    EXPECT_FALSE(exists_no_follow(source)) << move.old_name;
    // Fatal, unlike the check before it, because the content read below needs the destination to
    // exist.
    ASSERT_TRUE(exists_no_follow(destination)) << move.new_name;
    const fs::path content =
        fs::is_directory(destination) ? destination / "inside.txt" : destination;
    EXPECT_EQ(read_file(content), move.old_name);
  }
  // Taking the file out of the old channel folder is not enough: the emptied folder has to go too.
  EXPECT_FALSE(exists_no_follow(data_dir() / "channel_runtime"));
}

// Covers a folder and a plain file that exist on both sides. The new side keeps its content and
// the old side stays where it was, so neither copy is lost. For the folder this holds as a whole:
// old.json must not turn up beside new.json.
TEST_F(StateLayoutTest, ExistingDestinationWinsAndNothingIsMerged) {
  write_file(data_dir() / "mcp" / "old.json", "old");
  write_file(state() / "mcp" / "new.json", "new");
  write_file(data_dir() / "app-locale.json", "old locale");
  write_file(state() / "app-locale.json", "new locale");

  move_legacy_state_entries(data_dir());

  EXPECT_EQ(read_file(data_dir() / "mcp" / "old.json"), "old");
  EXPECT_FALSE(fs::exists(state() / "mcp" / "old.json"));
  EXPECT_EQ(read_file(state() / "mcp" / "new.json"), "new");
  EXPECT_EQ(read_file(data_dir() / "app-locale.json"), "old locale");
  EXPECT_EQ(read_file(state() / "app-locale.json"), "new locale");
}

// `other_file` puts a second file beside the sent file in the old folder, and `folder_stays` says
// whether that folder should survive the move. `name` becomes part of the test name, so it must be
// unique and use only letters, digits and underscores.
struct ChannelCase {
  std::string name;
  bool other_file;
  bool folder_stays;
  // Found by GoogleTest through argument-dependent lookup; without it a failing case would be
  // shown as the raw bytes of the struct.
  friend void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.name; }
};

// Uses WithParamInterface because the fixture already derives from ::testing::Test; TestWithParam
// would bring in a second Test base.
class ChannelRuntimeTest : public StateLayoutTest,
                           public ::testing::WithParamInterface<ChannelCase> {};

// This entry moves as a single file, not as a folder, and its parent changes spelling from
// `channel_runtime` to `channel-runtime`.
TEST_P(ChannelRuntimeTest, OnlyTheSentFileMovesAndAnEmptyFolderGoes) {
  const ChannelCase& c = GetParam();
  write_file(data_dir() / "channel_runtime" / "imessage-sent.json", "sent");
  if (c.other_file) write_file(data_dir() / "channel_runtime" / "other.json", "other");

  move_legacy_state_entries(data_dir());

  EXPECT_TRUE(fs::is_directory(state() / "channel-runtime"));
  EXPECT_EQ(read_file(state() / "channel-runtime" / "imessage-sent.json"), "sent");
  // For "alone" the move empties the folder, so it must be gone; for "with_other_files" other.json
  // still lives there, so it must remain.
  EXPECT_EQ(fs::exists(data_dir() / "channel_runtime"), c.folder_stays);
  if (c.other_file) {
    EXPECT_EQ(read_file(data_dir() / "channel_runtime" / "other.json"), "other");
    EXPECT_FALSE(fs::exists(state() / "channel-runtime" / "other.json"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChannelRuntimeTest,
                         ::testing::Values(ChannelCase{"alone", false, false},
                                           ChannelCase{"with_other_files", true, true}),
                         [](const auto& info) { return info.param.name; });

// The clean-up of the emptied folder must check that it is a folder: fs::remove deletes a plain
// file as readily as an empty directory.
TEST_F(StateLayoutTest, AFileNamedLikeTheOldChannelFolderIsNotRemoved) {
  write_file(data_dir() / "channel_runtime", "not a folder");
  move_legacy_state_entries(data_dir());
  EXPECT_EQ(read_file(data_dir() / "channel_runtime"), "not a folder");
}

TEST_F(StateLayoutTest, LinksAreTestedWithoutFollowingThem) {
  // A dangling link still counts as an entry: as a source it moves, as a destination it wins.
  fs::create_symlink(temp_path() / "nowhere", data_dir() / "extension");
  // The parent has to exist before a link can be made in it; nothing has created `state` at this
  // point.
  fs::create_directories(state());
  fs::create_symlink(temp_path() / "nowhere-either", state() / "mcp");
  write_file(data_dir() / "mcp" / "kept.json", "kept");

  move_legacy_state_entries(data_dir());

  EXPECT_FALSE(exists_no_follow(data_dir() / "extension"));
  // The entry must still be a link after the move, which shows that the link itself was renamed
  // and its target was not looked up.
  EXPECT_TRUE(fs::is_symlink(state() / "extension"));
  EXPECT_EQ(read_file(data_dir() / "mcp" / "kept.json"), "kept");
  EXPECT_TRUE(fs::is_symlink(state() / "mcp"));
}

TEST_F(StateLayoutTest, AFailedRenameIsLoggedAndTheNextRowsStillMove) {
  // A state "folder" that is a file makes every rename fail.
  write_file(state(), "blocking file");
  write_file(data_dir() / "mcp" / "a.json", "a");
  write_file(data_dir() / "workspace-preferences.json", "prefs");
  // Has to be in place before the move runs, since the warnings are read from it afterwards.
  log::CaptureSink capture;

  move_legacy_state_entries(data_dir());

  std::vector<std::string> warnings;
  for (const log::Record& record : capture.records()) {
    // Filtered by level and target so that unrelated log records cannot change the count.
    if (record.level == log::Level::kWarn && record.target == kLegacyMoveLogTarget) {
      warnings.push_back(record.message);
    }
  }
  // Two entries were seeded, so two warnings are due: the second proves that the loop went on
  // after the first failure, and rows without a source log nothing. Fatal because both elements
  // are indexed below.
  ASSERT_EQ(warnings.size(), 2u);
  const std::string mcp_prefix =
      "[platform] could not move " + (data_dir() / "mcp").string() + " into state/: ";
  // Expecting `mcp` first ties this test to the order of the rows in the move table.
  EXPECT_TRUE(warnings[0].starts_with(mcp_prefix)) << warnings[0];
  // Something must follow the prefix, namely the reason for the failure; its wording is left open
  // because it can differ between platforms.
  EXPECT_GT(warnings[0].size(), mcp_prefix.size());
  EXPECT_NE(warnings[1].find("workspace-preferences.json into state/: "), std::string::npos);
  EXPECT_TRUE(fs::exists(data_dir() / "mcp" / "a.json"));
}

TEST_F(StateLayoutTest, TheMoveRunsOncePerDataDirectory) {
  write_file(data_dir() / "mcp" / "first.json", "first");
  // Called only for its side effect; the returned path is not needed.
  state_path("x");
  EXPECT_TRUE(fs::exists(state() / "mcp" / "first.json"));

  // Entries that appear later stay until the data directory changes.
  write_file(data_dir() / "context-memory" / "late.json", "late");
  // A second call for the same directory must not look for old entries again, so late.json stays
  // in its old place.
  state_path("y");
  EXPECT_TRUE(fs::exists(data_dir() / "context-memory" / "late.json"));

  const fs::path other = temp_path() / "other-data";
  write_file(other / "context-memory" / "moved.json", "moved");
  // Switching the variable without resetting the caches shows that the "already moved" memory
  // belongs to one directory and is not a single flag for the process.
  env_.set("NUVRA_DATA_DIR", other.string());
  EXPECT_EQ(state_path("z"), other / "state" / "z");
  EXPECT_TRUE(fs::exists(other / "state" / "context-memory" / "moved.json"));
  EXPECT_FALSE(fs::exists(other / "context-memory"));
}

// Unlike state_path, this helper only computes a path: it neither moves old entries nor creates
// the folder.
TEST_F(StateLayoutTest, StateDirAloneMovesNothing) {
  write_file(data_dir() / "mcp" / "a.json", "a");
  EXPECT_EQ(state_dir(), data_dir() / "state");
  EXPECT_TRUE(fs::exists(data_dir() / "mcp" / "a.json"));
  EXPECT_FALSE(fs::exists(state()));
}

// The state folder is made only when there is something to move into it.
TEST_F(StateLayoutTest, MissingSourcesCreateNothing) {
  move_legacy_state_entries(data_dir());
  EXPECT_FALSE(fs::exists(state()));
}

// Both sides are callables because the table is built before any fixture is set up; they are
// evaluated inside the test, when the data directory is known. `expected` receives both roots and
// uses the one its path hangs from, or neither.
struct LayoutPathCase {
  std::string name;
  std::function<fs::path()> helper;
  std::function<fs::path(const fs::path& data, const fs::path& work)> expected;
  friend void PrintTo(const LayoutPathCase& c, std::ostream* os) { *os << c.name; }
};

class LayoutPathTest : public StateLayoutTest,
                       public ::testing::WithParamInterface<LayoutPathCase> {};

TEST_P(LayoutPathTest, HelperJoinsItsRootAndTail) {
  EXPECT_EQ(GetParam().helper(), GetParam().expected(data_dir(), work_root()));
  // Pure arithmetic: nothing is created.
  EXPECT_TRUE(fs::is_empty(data_dir()));
}

// Only joined with other parts and never opened, so it need not exist on the machine running the
// tests.
const fs::path kActive = "/opt/payload/2.9.30/windows-x64";

// Helpers without parameters are passed by name; those that need a root or payload path are
// wrapped in a lambda that supplies it.
INSTANTIATE_TEST_SUITE_P(
    Helpers, LayoutPathTest,
    ::testing::Values(
        LayoutPathCase{"cloud_account_secrets", cloud_account_secrets_dir,
                       [](auto& d, auto&) { return d / "secrets" / "cloud-account"; }},
        LayoutPathCase{"provider_auth_secrets", provider_auth_secrets_dir,
                       [](auto& d, auto&) { return d / "secrets" / "provider-auth"; }},
        LayoutPathCase{"connection_auth_secrets", connection_auth_secrets_dir,
                       [](auto& d, auto&) { return d / "secrets" / "connection-auth"; }},
        LayoutPathCase{"provider_auth_state", provider_auth_state_dir,
                       [](auto& d, auto&) { return d / "state" / "provider-auth"; }},
        LayoutPathCase{"connection_auth_state", connection_auth_state_dir,
                       [](auto& d, auto&) { return d / "state" / "connection-auth"; }},
        LayoutPathCase{
            "connection_auth_registry", connection_auth_registry_file,
            [](auto& d, auto&) { return d / "state" / "connection-auth" / "registry.json"; }},
        LayoutPathCase{"workflows_state", workflows_state_dir,
                       [](auto& d, auto&) { return d / "state" / "workflows"; }},
        LayoutPathCase{"workflow_artifacts", workflow_artifacts_dir,
                       [](auto& d, auto&) { return d / "state" / "workflows" / "artifacts"; }},
        LayoutPathCase{"workflows_data", workflows_data_dir,
                       [](auto& d, auto&) { return d / "workflows"; }},
        LayoutPathCase{"backups_config", backups_config_dir,
                       [](auto& d, auto&) { return d / "backups" / "config"; }},
        LayoutPathCase{"runtime_payload_temp", runtime_payload_temp_dir,
                       [](auto& d, auto&) { return d / "temp" / "runtime-payload"; }},
        LayoutPathCase{
            "plugin_execution_staging", plugin_execution_staging_dir,
            [](auto& d, auto&) { return d / "temp" / "plugins" / "execution-staging"; }},
        LayoutPathCase{"runtime_payload_component", runtime_payload_component_dir,
                       [](auto& d, auto&) { return d / "components" / "runtime-payload"; }},
        LayoutPathCase{"components_runtime", components_runtime_dir,
                       [](auto& d, auto&) { return d / "components" / "runtime"; }},
        LayoutPathCase{
            "skills_sync_status", skills_sync_status_file,
            [](auto& d, auto&) { return d / "components" / "skills" / "sync-status.json"; }},
        LayoutPathCase{"projects", projects_dir, [](auto&, auto& w) { return w / "Projects"; }},
        LayoutPathCase{"git_without_active_payload",
                       [] { return core_tools_git_dir(runtime_root(std::nullopt)); },
                       [](auto& d, auto&) {
                         // With no active payload, runtime_root(std::nullopt) still gives a usable
                         // path, through a fixed "inactive" folder, so callers need no separate
                         // branch.
                         return d / "components" / "runtime-payload" / "inactive" / "core_tools" /
                                "git";
                       }},
        LayoutPathCase{"python_of_active_payload",
                       [] { return core_tools_python_dir(runtime_root(kActive)); },
                       [](auto&, auto&) { return kActive / "core_tools" / "python"; }},
        LayoutPathCase{"npm_cli", [] { return bundled_npm_cli(kActive); },
                       [](auto&, auto&) {
                         return kActive / "node-runtime" / "node_modules" / "npm" / "bin" /
                                "npm-cli.js";
                       }},
        LayoutPathCase{"openclaw_entry", [] { return bundled_openclaw_entry(kActive); },
                       [](auto&, auto&) {
                         return kActive / "runtime" / "node_modules" / "openclaw" / "openclaw.mjs";
                       }},
        LayoutPathCase{"plugins_lock", [] { return gateway_plugins_lock_file(kActive); },
                       [](auto&, auto&) { return kActive / "runtime" / "plugins-lock.json"; }},
        LayoutPathCase{"openclaw_config", [] { return openclaw_config_file("/o"); },
                       [](auto&, auto&) { return fs::path("/o/openclaw.json"); }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace nuvra::storage_plane
