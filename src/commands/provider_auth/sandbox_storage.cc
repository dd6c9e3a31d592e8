// The sandbox storage folder checks and the one status code.
#include "commands/provider_auth/sandbox_storage.h"

#include <sys/statvfs.h>
#include <sys/vfs.h>

#include <array>
#include <system_error>

#include <boost/json/value.hpp>

#include "storage/atomic_file.h"
#include "storage_plane/state_layout.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::commands::provider_auth {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWithLinks =
    "[sandbox_storage_windows_folder] Choose an existing local folder without links.";
constexpr std::string_view kMissing = "[sandbox_storage_invalid] The folder is not there.";
constexpr std::string_view kNetwork = "[sandbox_storage_network] Choose a folder on a local disk.";

// NFS, SMB, CIFS, SMB2, AFS, Coda, NCP: the machine's disk must not vanish with the network.
constexpr std::array<unsigned long, 7> kNetworkFileSystems = {
    0x6969, 0x517B, 0xFF534D42, 0xFE534D42, 0x5346414F, 0x73757245, 0x564c};

std::optional<std::string> validate_sandbox_storage_folder(const fs::path& folder) {
  if (!folder.is_absolute()) return std::string(kMissing);
  fs::path walked;
  for (const fs::path& part : folder.lexically_normal()) {
    if (part.empty()) continue;
    walked /= part;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(walked, ec);
    if (ec || !fs::exists(status)) return std::string(kMissing);
    if (fs::is_symlink(status)) return std::string(kWithLinks);
    if (!fs::is_directory(status)) return std::string(kMissing);
  }
  return std::nullopt;
}

}  // namespace

SandboxSettings load_sandbox_settings() {
  SandboxSettings settings;
  auto bytes = storage::read_file_if_exists(storage_plane::state_path("sandbox-settings.json"));
  if (!bytes || !*bytes) return settings;
  auto document = json::parse(**bytes);
  if (!document || !document->is_object()) return settings;
  if (const auto* root = document->as_object().if_contains("storageRoot");
      root && root->is_string() && !is_blank(root->as_string())) {
    settings.storage_root = std::string(trim(std::string_view(root->as_string())));
  }
  return settings;
}

std::optional<std::string> check_sandbox_storage_root(const fs::path& folder) {
  if (auto problem = validate_sandbox_storage_folder(folder)) return problem;
  struct statfs kind {};
  if (::statfs(folder.c_str(), &kind) != 0) return std::string(kMissing);
  for (unsigned long network : kNetworkFileSystems) {
    if (static_cast<unsigned long>(kind.f_type) == network) return std::string(kNetwork);
  }
  struct statvfs disk {};
  if (::statvfs(folder.c_str(), &disk) != 0) return std::string(kMissing);
  return std::nullopt;
}

std::optional<std::string> sandbox_storage_status_code() {
  const SandboxSettings settings = load_sandbox_settings();
  if (!settings.storage_root) return std::nullopt;
  if (check_sandbox_storage_root(*settings.storage_root)) {
    return std::string("sandbox_storage_unavailable");
  }
  return std::nullopt;
}

}  // namespace nuvra::commands::provider_auth
