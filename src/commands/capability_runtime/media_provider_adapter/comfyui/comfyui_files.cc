// Temporary folders and whole-file access of the ComfyUI steps.
#include "commands/capability_runtime/media_provider_adapter/comfyui/comfyui_files.h"

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "utils/ids.h"

namespace nuvra::commands::capability_runtime::comfyui {

namespace fs = std::filesystem;

Result<StepTempDir> StepTempDir::create() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) return fail(ec.message());
  dir /= ".tmp" + new_uuid_v4().substr(0, 12);
  // create_directory returns false without an error when the name is already taken, so that case
  // gets its own message. Such a folder must not be adopted, because the destructor would delete
  // its content.
  if (!fs::create_directory(dir, ec) || ec) {
    return fail(ec ? ec.message() : std::string("temporary folder already exists"));
  }
  return StepTempDir(std::move(dir));
}

StepTempDir::StepTempDir(StepTempDir&& other) noexcept : path_(std::move(other.path_)) {
  // A moved-from path has an unspecified value; clearing it keeps the old object's destructor from
  // removing the folder the new object now owns.
  other.path_.clear();
}

StepTempDir::~StepTempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

std::optional<std::string> read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

Status write_file_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing brings a late write error, such as a full disk, into the stream state before it is
  // tested.
  if (out) out.flush();
  if (!out) return fail(fmt::format("无法写入 {}", path.string()));
  return ok();
}

}  // namespace nuvra::commands::capability_runtime::comfyui
