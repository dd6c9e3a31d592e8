// The Windows known folders the system asks for: the user's profile folder and the local
// application data folder without package redirection.
#pragma once

#include <filesystem>

#include "utils/error.h"

namespace nuvra::platform {

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  // FOLDERID_Profile with default flags.
  virtual Result<std::filesystem::path> profile() const = 0;
  // FOLDERID_LocalAppData with KF_FLAG_NO_PACKAGE_REDIRECTION.
  virtual Result<std::filesystem::path> local_app_data_unredirected() const = 0;
  // FOLDERID_ProgramFilesX64 with KF_FLAG_NO_PACKAGE_REDIRECTION.
  virtual Result<std::filesystem::path> program_files_x64() const;
};

// Linux stand-in: the profile is $HOME, else the passwd entry's home folder; the local
// application data folder is <standin root>/LocalAppData; the 64-bit Program Files folder is
// <standin root>/Program Files.
class StandinKnownFolders : public KnownFolders {
 public:
  Result<std::filesystem::path> profile() const override;
  Result<std::filesystem::path> local_app_data_unredirected() const override;
};

// GetSystemWindowsDirectoryW: <standin root>/Windows (nothing is created).
Result<std::filesystem::path> system_windows_directory();

// The facility in use (a ScopedOverride<KnownFolders> replaces it in tests).
const KnownFolders& known_folders();

}  // namespace nuvra::platform
