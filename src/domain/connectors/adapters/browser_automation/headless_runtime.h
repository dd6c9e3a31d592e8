// The headless browser runtime: the pinned Node, the runner files it runs, and one runner
// process per action (one JSON request on standard input, one run record on standard output).
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/adapters/browser_automation/browser_records.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::adapters::browser_automation {

// The first member of `keys` that is a non-blank string, trimmed.
std::optional<std::string> first_nonempty_string_field(
    const boost::json::value& value, std::initializer_list<std::string_view> keys);

bool is_headless_maintenance_capability(std::string_view capability_id);
// At most 600 characters, "..." appended when some were dropped.
std::string truncate_runner_text(std::string_view text);

// `NUVRA_BROWSER_HEADLESS_NODE`, else the managed Node; only the version the runtime payload
// carries passes ("v" and `runtime_payload::kBundledNodeVersion`).
Result<std::filesystem::path> headless_browser_node_check();
// <runtime root>/core_tools/browser-runtime.
std::filesystem::path headless_browser_runtime_dir();
// <data dir>/runtime/browser-adapters/nuvra-headless.
std::filesystem::path headless_runner_dir();

// The runner texts the program carries.
std::string_view headless_runner_script();
std::string_view headless_page_content_script();

// The runner and its page content module in their helper folder under `adapter_dir` (see
// prepare_headless_browser_helper_dir); gives the canonical runner path.
Result<std::filesystem::path> prepare_headless_runner(
    const std::filesystem::path& adapter_dir, const std::filesystem::path& browser_runtime_dir);
// The runtime's Playwright entry module: the first of node_modules/playwright/index.mjs,
// node_modules/playwright-core/index.mjs and the same two under node_modules/openclaw/, which
// must be a plain file inside the runtime. "browser_headless_playwright_package_missing",
// "browser_headless_playwright_package_boundary_invalid".
Result<std::filesystem::path> find_playwright_entry(
    const std::filesystem::path& browser_runtime_dir);

struct HelperFile {
  std::string relative;  // forward slashes
  std::string_view content;
};
// "helpers/<digest>" under `base` holding `files` and the two Playwright shims, the digest
// being the SHA-256 over every file (name, 0, content, 0). Files are published by hard link
// and never replaced: one that is already there must hold the same bytes
// ("browser_headless_helper_integrity_failed"). Gives the canonical folder.
Result<std::filesystem::path> prepare_headless_browser_helper_dir(
    const std::filesystem::path& base, const std::filesystem::path& browser_runtime_dir,
    const std::vector<HelperFile>& files);

// The managed Playwright command line, inside the browser runtime.
Result<std::filesystem::path> managed_playwright_cli(
    const std::filesystem::path& browser_runtime_dir);

Result<BrowserRunOutput> parse_headless_output(Result<BrowserRunOutput> parsed);

// Blocking: one runner process for one action.
Result<BrowserRunOutput> run_headless_runner(
    std::string_view capability_id, const boost::json::value& input,
    const std::optional<std::filesystem::path>& capture_path);

}  // namespace nuvra::domain::connectors::adapters::browser_automation
