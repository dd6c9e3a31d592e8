// The private OpenClaw install: npm into the gateway runtime directory from the user's
// registry, then the four preset registries (or from an offline package), with a failure
// report for every install that does not end with the managed command file in place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/install_settings/install_settings.h"
#include "domain/openclaw_install/install_failure_report.h"

namespace nuvra::domain::openclaw_install {

// `args` with the registry, proxy and strict-SSL arguments of `settings` appended.
std::vector<std::string> append_npm_network_args(std::vector<std::string> args,
                                                 const install_settings::InstallSettings& settings);

// Appends `base` with its registry replaced, unless a candidate has exactly that URL already.
void push_registry_candidate(std::vector<install_settings::InstallSettings>& candidates,
                             const install_settings::InstallSettings& base, std::string_view preset,
                             std::string_view registry_url);

// The settings' own registry, then "npmmirror", "tencent", "tsinghua" and "npmjs", each URL once.
std::vector<install_settings::InstallSettings> registry_candidates(
    const install_settings::InstallSettings& settings);

// The user's message for npm's error text against `candidate`'s registry.
std::string map_npm_install_error(std::string_view error,
                                  const install_settings::InstallSettings& candidate);

bool is_dir_writable(const std::filesystem::path& dir);
std::optional<std::string> detect_npm_version();
std::optional<std::string> detect_openclaw_version();

// The whole install on the calling thread; a failure is a failed result, never an error.
// Installs into one runtime directory take turns (a lock file beside it), so two npm runs
// never write one prefix at once.
InstallResult install_openclaw_managed();

// install_openclaw_managed with its log and audit lines.
InstallResult run_install_openclaw_task();

}  // namespace nuvra::domain::openclaw_install
