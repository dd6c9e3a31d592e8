// Local files of the ComfyUI steps: a temporary folder that lives as long as one step, and
// whole-file reads and writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::commands::capability_runtime::comfyui {

// ".tmp" and random characters in the system's temporary folder; removed with its content
// when the object goes.
class StepTempDir {
 public:
  static Result<StepTempDir> create();
  StepTempDir(StepTempDir&& other) noexcept;
  StepTempDir& operator=(StepTempDir&&) = delete;
  ~StepTempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit StepTempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

std::optional<std::string> read_file_bytes(const std::filesystem::path& path);
// Replaces the file; the error names it.
Status write_file_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace nuvra::commands::capability_runtime::comfyui
