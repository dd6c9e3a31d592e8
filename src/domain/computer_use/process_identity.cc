// The process identity, from the executable's path and a bundle's Info.plist.
#include "domain/computer_use/process_identity.h"

#include <fstream>
#include <sstream>

#include "platform/executable.h"
#include "utils/text.h"

namespace nuvra::domain::computer_use {
namespace fs = std::filesystem;

namespace {

// The text of the <string> after the CFBundleIdentifier key, trimmed; none when blank.
std::optional<std::string> bundle_identifier(const fs::path& bundle) {
  std::ifstream in(bundle / "Contents" / "Info.plist", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  const std::string plist = text.str();
  constexpr std::string_view kKey = "<key>CFBundleIdentifier</key>";
  const std::size_t key = plist.find(kKey);
  if (key == std::string::npos) return std::nullopt;
  const std::size_t open = plist.find("<string>", key + kKey.size());
  if (open == std::string::npos) return std::nullopt;
  const std::size_t start = open + std::string_view("<string>").size();
  const std::size_t close = plist.find("</string>", start);
  if (close == std::string::npos) return std::nullopt;
  const std::string_view id = trim(std::string_view(plist).substr(start, close - start));
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

}  // namespace

ComputerUseProcessIdentity process_identity_of(const std::optional<fs::path>& executable) {
  if (!executable) {
    return {"unbundled_executable",
            "Computer Use permissions are checked for the current Nuvra Desktop process."};
  }
  const std::string exe = executable->string();
  std::optional<fs::path> bundle;
  for (fs::path dir = executable->parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (dir.extension() == ".app") {
      bundle = dir;
      break;
    }
    if (dir == dir.parent_path()) break;
  }
  if (!bundle) {
    return {"unbundled_executable",
            "Computer Use permissions are checked for the current executable at " + exe +
                ". Dev builds may need a fresh macOS Screen Recording grant after rebuild or "
                "restart.",
            exe};
  }
  const std::string bundle_path = bundle->string();
  auto id = bundle_identifier(*bundle);
  if (!id) {
    return {
        "app_bundle",
        "Computer Use permissions are checked for the current app bundle at " + bundle_path + ".",
        exe, bundle_path};
  }
  return {"app_bundle",
          "Computer Use is requested by app bundle " + *id + " at " + bundle_path +
              "; desktop Accessibility is checked for Nuvra Desktop Control.",
          exe, bundle_path, *id};
}

std::string sanitize_evidence_segment(std::string_view text) {
  // Counted by characters: a multi-byte character becomes one "-".
  std::string merged;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = next_utf8_scalar(text, i);
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    merged += keep ? text[start] : '-';
  }
  const auto first = merged.find_first_not_of('-');
  if (first == std::string::npos) return "unknown";
  const auto last = merged.find_last_not_of('-');
  return merged.substr(first, last - first + 1);
}

ComputerUseProcessIdentity computer_use_process_identity() {
  auto exe = platform::current_executable_path();
  return process_identity_of(exe ? std::optional<fs::path>(*exe) : std::nullopt);
}

}  // namespace nuvra::domain::computer_use
