// Tests of the runtime root read from the component store.
#include "storage/runtime_root.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "storage/component_store.h"
#include "storage_plane/roots.h"
#include "storage_plane/state_layout.h"
#include "testing/test_environment.h"

namespace nuvra::storage {
namespace {

namespace fs = std::filesystem;

// The path helpers spell out the expected layout by hand from data_dir() instead of asking
// storage_plane, so a change in the layout code shows up as a failing comparison.
class RuntimeRootTest : public nuvra::testing::TestEnvironment {
 protected:
  fs::path payload_dir() const { return data_dir() / "components" / "runtime-payload"; }
  fs::path inactive() const { return payload_dir() / "inactive"; }

  // Plants the record's raw text without going through activate_component_version, so a test can
  // store text that is not a valid record. The folder is made first because ofstream creates no
  // directories, and the temporary stream closes at the end of its statement, so the text is on
  // file before runtime_root() reads it.
  void write_active_json(const std::string& text) {
    fs::create_directories(payload_dir());
    std::ofstream(payload_dir() / "active.json") << text;
  }
  // ASSERT_TRUE returns only from this helper, which must therefore return void. After a failed
  // activation the calling test still runs on, and its own path checks then fail too.
  void activate(const std::string& version, const std::string& target) {
    auto done = activate_component_version(storage_plane::components_dir(), "runtime-payload",
                                           new_component_activation(version, target));
    ASSERT_TRUE(done) << done.error().text();
  }
};

TEST_F(RuntimeRootTest, NoActiveRecordGivesTheInactiveFolderWithoutCreatingIt) {
  EXPECT_EQ(runtime_root(), inactive());
  EXPECT_FALSE(fs::exists(inactive()));
  EXPECT_EQ(storage_plane::core_tools_git_dir(runtime_root()), inactive() / "core_tools" / "git");
}

TEST_F(RuntimeRootTest, ActiveRecordNamesItsVersionFolderAndFollowsEachActivation) {
  activate("1.4.0", "linux-x64");
  EXPECT_EQ(runtime_root(), payload_dir() / "1.4.0" / "linux-x64");
  // Read again on every call, so a new activation shows at once.
  activate("1.5.0", "linux-x64");
  EXPECT_EQ(runtime_root(), payload_dir() / "1.5.0" / "linux-x64");
}

// The id "runtime" is a prefix of "runtime-payload", so a lookup that matched ids loosely would
// give a 9.9.9 folder here.
TEST_F(RuntimeRootTest, RecordOfAnotherComponentIsNotUsed) {
  auto done = activate_component_version(storage_plane::components_dir(), "runtime",
                                         new_component_activation("9.9.9", "linux-x64"));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(runtime_root(), inactive());
}

// The name becomes the suffix of the generated test's name, so it must be unique among the cases
// and hold only letters, digits and underscores.
struct BrokenRecordCase {
  const char* name;
  const char* text;
};

class RuntimeRootBrokenRecordTest : public RuntimeRootTest,
                                    public ::testing::WithParamInterface<BrokenRecordCase> {};

TEST_P(RuntimeRootBrokenRecordTest, UnreadableRecordCountsAsNone) {
  write_active_json(GetParam().text);
  EXPECT_EQ(runtime_root(), inactive());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeRootBrokenRecordTest,
    ::testing::Values(
        BrokenRecordCase{"not_json", "{not json"}, BrokenRecordCase{"empty", ""},
        BrokenRecordCase{"missing_target", R"({"schemaVersion":1,"activeVersion":"1.0.0",)"
                                           R"("activatedAt":"2025-01-01T00:00:00Z"})"},
        // A version that would climb out of the store is refused, not followed.
        BrokenRecordCase{"escaping_version",
                         R"({"schemaVersion":1,"activeVersion":"..","activeTarget":"x",)"
                         R"("activatedAt":"2025-01-01T00:00:00Z"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// A directory in the record's place makes the path exist while it cannot be read as a file, so
// this covers a failed read rather than a failed parse.
TEST_F(RuntimeRootTest, RecordThatCannotBeOpenedCountsAsNone) {
  fs::create_directories(payload_dir() / "active.json");
  EXPECT_EQ(runtime_root(), inactive());
}

TEST_F(RuntimeRootTest, PinHoldsTheRootReadAtItsStartUntilTheOutermostPinEnds) {
  activate("1.4.0", "linux-x64");
  const fs::path first = payload_dir() / "1.4.0" / "linux-x64";
  const fs::path second = payload_dir() / "1.5.0" / "linux-x64";
  {
    // The pin must begin before 1.5.0 is activated: it stores the 1.4.0 path, which then differs
    // from what the record says.
    RuntimeRootPin outer;
    activate("1.5.0", "linux-x64");
    EXPECT_EQ(runtime_root(), first);
    {
      // An inner pin neither reads again nor lets go of the outer answer when it ends.
      RuntimeRootPin inner;
      EXPECT_EQ(runtime_root(), first);
    }
    EXPECT_EQ(runtime_root(), first);
    // Another thread is not pinned.
    fs::path seen_elsewhere;
    // The pinned root is thread_local, so the new thread starts without one and reads 1.5.0.
    // Joining first makes its write to seen_elsewhere visible to the check below.
    std::thread([&] { seen_elsewhere = runtime_root(); }).join();
    EXPECT_EQ(seen_elsewhere, second);
  }
  // Read afresh again once the pin is gone.
  EXPECT_EQ(runtime_root(), second);
  activate("1.6.0", "linux-x64");
  EXPECT_EQ(runtime_root(), payload_dir() / "1.6.0" / "linux-x64");
}

}  // namespace
}  // namespace nuvra::storage
