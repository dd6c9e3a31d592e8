// The constants come from the build (see this folder's CMakeLists.txt); only this file sees
// them, so a new commit recompiles one file.
#include "desktop_lifecycle/build_info.h"

#include <fmt/format.h>

// Generated in the build tree: the commit and the build time.
#include "desktop_lifecycle/build_stamp.h"
#include "storage_plane/data_dir.h"
#include "utils/product_version.h"

#ifndef NUVRA_BUILD_PROFILE
#define NUVRA_BUILD_PROFILE "debug"
#endif
#ifndef NUVRA_BUILD_TARGET
#define NUVRA_BUILD_TARGET "unknown"
#endif

namespace nuvra::desktop_lifecycle {

std::uint64_t parse_build_time(std::string_view digits) {
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::string build_line_text(const std::uint8_t (&bytes)[4]) {
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

namespace {

// The build line is named by the first four bytes of the commit id.
std::string commit_line(std::string_view commit) {
  std::uint8_t bytes[4] = {0, 0, 0, 0};
  auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return 0;
  };
  for (std::size_t i = 0; i < 4 && 2 * i + 1 < commit.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(nibble(commit[2 * i]) << 4 | nibble(commit[2 * i + 1]));
  }
  return build_line_text(bytes);
}

}  // namespace

DesktopBuildInfo desktop_build_info() {
  static constexpr std::string_view kCommit = NUVRA_BUILD_COMMIT;
  return DesktopBuildInfo{
      .version = std::string(kProductVersion),
      .commit = std::string(kCommit),
      .built_at = parse_build_time(NUVRA_BUILD_TIME),
      .profile = NUVRA_BUILD_PROFILE,
      .target = NUVRA_BUILD_TARGET,
      .line = commit_line(kCommit),
      .portable = storage_plane::portable_root().has_value(),
  };
}

}  // namespace nuvra::desktop_lifecycle
