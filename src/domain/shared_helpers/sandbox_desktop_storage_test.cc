// The sandbox's folder check: the drive a folder is on, then every folder on the way.
#include "domain/shared_helpers/sandbox_desktop_storage.h"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/override.h"
#include "platform/volume_info.h"
#include "testing/test_environment.h"

namespace nuvra::domain::shared_helpers {
namespace {

namespace fs = std::filesystem;

// Gives the same facts for any path, so a test can pretend a drive type while the folders it walks
// are real ones on disk.
class DriveOfType final : public platform::VolumeInfo {
 public:
  std::optional<platform::VolumeFacts> facts(const fs::path&) const override { return facts_; }
  std::optional<platform::VolumeFacts> facts_;
};

// Turns success and refusal into plain text, so both fit in one table of expected strings.
std::string outcome(const Result<HeldFolders>& held) {
  return held ? "held" : std::string(held.error().text());
}

TEST(SandboxStorageFolderTest, TheDriveIsJudgedBeforeTheFolders) {
  nuvra::testing::TempDir temp;
  const fs::path folder = temp.path() / "vm";
  fs::create_directories(folder);
  DriveOfType drives;
  // Declared after the drives object and so destroyed before it; the override does not outlast
  // what it points to.
  platform::ScopedOverride<const platform::VolumeInfo> seam(drives);
  const std::string network = "[sandbox_storage_network] Choose a folder on a local disk.";
  const std::string other =
      "[sandbox_storage_windows_folder] Choose an existing local folder without links.";
  // Each row runs twice on the same existing folder, so a different outcome can come only from the
  // drive facts or the strict flag.
  const struct {
    std::optional<platform::VolumeFacts> drive;
    std::string lenient;  // removable drives taken
    std::string strict;   // removable drives refused
  } cases[] = {
      {platform::VolumeFacts{"NTFS", true, false, platform::kDriveFixed}, "held", "held"},
      {platform::VolumeFacts{"FAT32", true, false, platform::kDriveRemovable}, "held", other},
      {platform::VolumeFacts{"network", false, false, platform::kDriveRemote}, network, network},
      // Not local, whatever type it was given.
      {platform::VolumeFacts{"network", false, false, platform::kDriveFixed}, network, network},
      {platform::VolumeFacts{"NTFS", true, false, platform::kDriveRamdisk}, other, other},
      {platform::VolumeFacts{"CDFS", true, true, platform::kDriveCdrom}, other, other},
      {std::nullopt, other, other},
  };
  for (const auto& c : cases) {
    // The facts are asked for again on each validation, so changing the member is enough and the
    // override stays in place.
    drives.facts_ = c.drive;
    // Used only to label a failure; 0 marks the row without facts.
    const std::uint32_t type = c.drive ? c.drive->drive_type : 0;
    EXPECT_EQ(outcome(validate_sandbox_storage_folder(folder)), c.lenient) << type;
    EXPECT_EQ(outcome(validate_sandbox_storage_folder(folder, true)), c.strict) << type;
    // A network drive is named even for a folder that is not there.
    if (c.lenient == network) {
      // The walk would have reported a missing folder, so getting the network text shows that the
      // drive is judged first.
      EXPECT_EQ(outcome(validate_sandbox_storage_folder(folder / "missing")), network);
    }
  }
  // With a fixed drive the same missing folder gets past the drive check, and the refusal now
  // comes from the walk.
  drives.facts_ = platform::VolumeFacts{"NTFS", true, false, platform::kDriveFixed};
  EXPECT_EQ(outcome(validate_sandbox_storage_folder(folder / "missing")),
            "[sandbox_storage_invalid] The folder is not there.");
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
