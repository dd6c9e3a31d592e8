// Which program identity the operating system's desktop-control permissions are granted to:
// the enclosing app bundle (with its bundle id) or the bare running executable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/record.h"

namespace nuvra::domain::computer_use {

struct ComputerUseProcessIdentity {
  std::string kind;  // "app_bundle" or "unbundled_executable"
  std::string message;
  std::optional<std::string> executable_path;
  std::optional<std::string> bundle_path;
  std::optional<std::string> bundle_id;
  friend bool operator==(const ComputerUseProcessIdentity&,
                         const ComputerUseProcessIdentity&) = default;
};
NUVRA_RECORD(ComputerUseProcessIdentity, "ComputerUseProcessIdentity", field("kind", &T::kind),
             field("message", &T::message), field("executablePath", &T::executable_path),
             field("bundlePath", &T::bundle_path), field("bundleId", &T::bundle_id))

// Never fails: an executable that cannot be found is "the current process".
ComputerUseProcessIdentity computer_use_process_identity();
ComputerUseProcessIdentity process_identity_of(
    const std::optional<std::filesystem::path>& executable);

// A folder or file name made of free text (request ids, capability ids): ASCII letters, digits
// and "_" kept, every other character one "-", outer "-" dropped, "unknown" for nothing left.
std::string sanitize_evidence_segment(std::string_view text);

}  // namespace nuvra::domain::computer_use
