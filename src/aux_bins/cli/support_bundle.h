// `nuvra support bundle`: the installation's diagnostics in one zip archive for support. It
// only reads; the archive is written beside its path and renamed into place whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "aux_bins/cli/output.h"
#include "utils/error.h"
#include "utils/time.h"

namespace CLI {
class App;
}

namespace nuvra::aux_bins::cli {

inline constexpr std::size_t kBundleLogLineChars = 1000;
inline constexpr std::size_t kPluginEvidenceLimit = 200;

struct SupportArgs {
  std::optional<std::string> output;
  std::uint32_t limit = 200;
};

// <observability>/diagnostics/support/nuvra-support-<UTC %Y%m%d%H%M%S>.zip
std::filesystem::path default_support_bundle_path(Timestamp at);

// The workflow plugin run-guard evidence among the newest manager audit lines (limit clamped
// to 1..200), redacted; read-only.
boost::json::value plugin_runtime_evidence(std::optional<std::size_t> limit);

// Nothing when the sandbox machine can be used, else a reason code.
std::optional<std::string> sandbox_unavailable_reason();

// Writes the archive and returns the result record; errors are the messages users see.
Result<boost::json::value> build_support_bundle(const SupportArgs& args);

void add_support_command(CLI::App& root, SupportArgs& args);
int run_support_command(const SupportArgs& args, const OutputContext& ctx);

}  // namespace nuvra::aux_bins::cli
