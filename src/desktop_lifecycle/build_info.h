// What `get_build_info` answers: the version, commit, build time, profile, target and build
// line of this program, and whether it runs from a portable installation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/record.h"

namespace nuvra::desktop_lifecycle {

struct DesktopBuildInfo {
  std::string version;
  std::string commit;
  std::uint64_t built_at = 0;
  std::string profile;
  std::string target;
  std::string line;
  bool portable = false;
  friend bool operator==(const DesktopBuildInfo&, const DesktopBuildInfo&) = default;
};
NUVRA_RECORD(DesktopBuildInfo, "DesktopBuildInfo", field("version", &T::version),
             field("commit", &T::commit), field("builtAt", &T::built_at),
             field("profile", &T::profile), field("target", &T::target), field("line", &T::line),
             field("portable", &T::portable));

// The build time constant, digit by digit; a character that is not a decimal digit makes the
// whole value 0 rather than a wrong time.
std::uint64_t parse_build_time(std::string_view digits);

// Four build bytes as eight lowercase hexadecimal digits, in order.
std::string build_line_text(const std::uint8_t (&bytes)[4]);

// This build's constants, with `portable` from the process-wide portable root.
DesktopBuildInfo desktop_build_info();

}  // namespace nuvra::desktop_lifecycle
