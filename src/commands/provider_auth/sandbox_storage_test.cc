// The sandbox storage status code over real folders.
#include "commands/provider_auth/sandbox_storage.h"

#include <gtest/gtest.h>

#include "storage_plane/data_dir.h"
#include "storage_plane/state_layout.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::commands::provider_auth {
namespace {

namespace fs = std::filesystem;

class SandboxStorageTest : public nuvra::testing::TestEnvironment {
 protected:
  void choose(const std::string& settings_json) {
    nuvra::testing::write_file(storage_plane::state_path("sandbox-settings.json"), settings_json);
  }
};

TEST_F(SandboxStorageTest, OnlyACustomFolderThatFailsACheckIsUnavailable) {
  // Nothing chosen: nothing to say, whatever the default location looks like.
  EXPECT_EQ(sandbox_storage_status_code(), std::nullopt);
  for (std::string_view unusable :
       {"{", "[]", R"({"storageRoot":"   "})", R"({"storageRoot":7})"}) {
    choose(std::string(unusable));
    EXPECT_EQ(sandbox_storage_status_code(), std::nullopt) << unusable;
  }
  const fs::path base = storage_plane::data_dir() / "vm";
  fs::create_directories(base / "disk");
  nuvra::testing::write_file(base / "file", "x");
  fs::create_directory_symlink(base / "disk", base / "link");
  struct Case {
    fs::path folder;
    std::optional<std::string> problem;
  };
  const std::vector<Case> cases = {
      {base / "disk", std::nullopt},
      {base / "gone", "[sandbox_storage_invalid] The folder is not there."},
      {base / "file", "[sandbox_storage_invalid] The folder is not there."},
      {"relative/disk", "[sandbox_storage_invalid] The folder is not there."},
      {base / "link",
       "[sandbox_storage_windows_folder] Choose an existing local folder without links."},
      {base / "link" / "inner",
       "[sandbox_storage_windows_folder] Choose an existing local folder without links."},
  };
  fs::create_directories(base / "disk" / "inner");
  for (const Case& c : cases) {
    EXPECT_EQ(check_sandbox_storage_root(c.folder), c.problem) << c.folder;
    choose(R"({"storageRoot":")" + c.folder.string() + R"("})");
    EXPECT_EQ(sandbox_storage_status_code(),
              c.problem ? std::optional<std::string>("sandbox_storage_unavailable") : std::nullopt)
        << c.folder;
  }
  // A folder deleted after it was chosen.
  choose(R"({"storageRoot":")" + (base / "disk").string() + R"("})");
  fs::remove_all(base / "disk");
  EXPECT_EQ(sandbox_storage_status_code(), "sandbox_storage_unavailable");
}

}  // namespace
}  // namespace nuvra::commands::provider_auth
