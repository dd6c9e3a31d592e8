// Test support of the sandbox machine: an installed desktop image under a storage root and a
// volume stand-in that reads as a local NTFS disk.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/volume_info.h"

namespace nuvra::commands::sandbox::machine_fakes {

// The desktop image store of `root` records one image, `id`.
inline void install_desktop_image(const std::filesystem::path& root, const std::string& id) {
  const std::filesystem::path desktop =
      root / "runtime" / "sandbox-vm" / "desktop" / "runtime" / "sandbox-vm";
  std::filesystem::create_directories(desktop / "images" / id);
  std::ofstream(desktop / "state.json")
      << R"({"images":[{"id":")" << id << R"(","path":"images/)" << id << R"(","signature":"x"}]})";
}

class LocalNtfsVolumes : public platform::VolumeInfo {
 public:
  std::optional<platform::VolumeFacts> facts(const std::filesystem::path&) const override {
    return platform::VolumeFacts{"NTFS", true, false};
  }
};

}  // namespace nuvra::commands::sandbox::machine_fakes
