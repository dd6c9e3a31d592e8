// Each changing command is one locked update of the bridge state. Only the offline package's
// install and removal pass the read-only guard: the settings and domain lists stay the user's
// to change in a read-only system mode.
#include "commands/browser_extension/browser_extension_commands.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/json.hpp>

#include "commands/browser_extension/capture_permission_commands.h"
#include "commands/browser_extension/utility_commands.h"
#include "domain/browser_extension/domain_grants.h"
#include "domain/browser_extension/invocations/readiness.h"
#include "domain/browser_extension/offline_package.h"
#include "domain/browser_extension/page_snapshots.h"
#include "domain/shared_helpers/local_paths.h"
#include "invoke/args.h"
#include "invoke/handler_frame.h"
#include "storage/read_only_guard.h"
#include "utils/blocking.h"
#include "utils/logging.h"

namespace nuvra::commands::browser_extension {
namespace {

namespace bx = domain::browser_extension;
using DomainList = Result<std::vector<std::string>>;

// Connects the extension's invoke commands to the domain functions in bx and adapts their JSON
// arguments on the way. Registration is one pass: the utility commands go on the family's own
// table, the rest on the table that doubled_keys_last_value returns, and the first failure ends
// the pass. Package install and removal ask the read-only guard first, then touch the folder, then
// answer with a status read afterwards. The start-up update runs apart from the command table and
// shares only the package lookup and folder with those two. No state is kept here between calls.
Status add_list_command(invoke::CommandTable& table, const char* name,
                        DomainList (*change)(std::string_view)) {
  // The function pointer is captured by value, so the stored handler does not depend on this
  // call's parameters. The handler owns the domain string, which keeps the view passed to change
  // valid for the whole call.
  return invoke::add_blocking_command(
      table, name, name, [change](std::string domain) -> DomainList { return change(domain); },
      invoke::json_arg<std::string>("domain"));
}

// The order is part of the argument format: item i of an array is stored under key i. A key
// inserted in the middle would silently shift the meaning of every later item, so new keys belong
// at the end.
constexpr std::string_view kSettingsKeys[] = {"approvalPolicy", "historyPolicy",
                                              "downloadPolicy", "uploadPolicy",
                                              "blockedDomains", "downloadBlockedDomains"};

// The array form gives the keys in table order; a missing tail takes the defaults.
Result<boost::json::value> settings_object(boost::json::value settings) {
  // Every other kind of value, null included, passes through unchanged and is left to the
  // normalisation in the caller.
  if (!settings.is_array()) return settings;
  const auto& items = settings.get_array();
  // The check comes before the loop because the loop indexes the key table by item position. Six
  // items pass; seven fail with "invalid length 7".
  if (items.size() > std::size(kSettingsKeys)) {
    return fail(
        "invalid args `settings` for command `update_browser_extension_desktop_settings`: "
        "invalid length {}, expected fewer elements in array",
        items.size());
  }
  boost::json::object out;
  // Two items give an object with approvalPolicy and historyPolicy only, and an empty array gives
  // an empty object. Absent keys are left out instead of being set to null.
  for (std::size_t i = 0; i < items.size(); ++i) out[kSettingsKeys[i]] = items[i];
  return boost::json::value(std::move(out));
}

constexpr std::string_view kOfflineLogTarget = "nuvra::commands::browser_extension::offline";

// The install folder opened for the user in the file manager; the copy stays in place when
// this fails.
Status open_install_folder(const std::filesystem::path& folder) {
  // With an error code, canonical reports a missing or unreachable folder through ec instead of
  // throwing, so the failure can become a Status.
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(folder, ec);
  if (ec) return fail("本地路径不存在或无法访问({}): {}", folder.string(), ec.message());
  // The shell receives the resolved absolute path, and the error text names that same path, which
  // can differ from the folder passed in when links are involved.
  if (auto opened = domain::shared_helpers::shell_open_path(canonical); !opened)
    return fail("打开文件失败({}): {}", canonical.string(), opened.error().text());
  return ok();
}

// The order matters: a read-only system is refused before the package is looked up, and a missing
// package is reported before the install folder is touched. When opening the folder fails, the
// caller gets that error and no status record, so an error here does not prove that nothing was
// installed.
Result<bx::BrowserExtensionOfflineStatus> install_shipped_offline_package() {
  NUVRA_TRY(storage::guard_read_only_write("browser.extension.offline.install"));
  const auto source = bx::find_shipped_offline_package();
  if (!source) return fail("offline_package_unavailable");
  const auto folder = bx::offline_package_folder();
  NUVRA_TRY(bx::install_offline_package(*source, folder));
  NUVRA_TRY(open_install_folder(folder));
  // Read after the copy, so the answer shows the version that is now installed.
  return bx::offline_package_status();
}

// Needs no shipped package, so an installed copy can be removed even when the application carries
// none.
Result<bx::BrowserExtensionOfflineStatus> remove_installed_offline_package() {
  NUVRA_TRY(storage::guard_read_only_write("browser.extension.offline.remove"));
  NUVRA_TRY(bx::remove_offline_package(bx::offline_package_folder()));
  return bx::offline_package_status();
}

}  // namespace

// An ok result means that the update was handed over or that there was nothing to hand over. It
// says nothing about whether the installed copy changed.
Status start_offline_package_update() {
  const auto source = bx::find_shipped_offline_package();
  if (!source) return ok();
  run_blocking(
      "browser_extension_offline_update",
      [source = *source] {
        return bx::update_offline_package_if_newer(source, bx::offline_package_folder());
      },
      [](auto outcome) {
        // There are three outcomes: an error is logged as a warning, a version as information, and
        // a success without a version means nothing was replaced and stays silent. The first
        // dereference reaches the optional, the second the version text.
        if (!outcome) {
          log::log(log::Level::kWarn, kOfflineLogTarget,
                   "[BrowserCapture] offline package was not updated: {}", outcome.error().text());
        } else if (*outcome) {
          log::log(log::Level::kInfo, kOfflineLogTarget,
                   "[BrowserCapture] offline package updated to {}", **outcome);
        }
      });
  return ok();
}

Status register_browser_extension_commands(invoke::CommandTable& family_table) {
  // Registered on the family's own table, so the last-value rule set up below does not reach these
  // commands through this call.
  NUVRA_TRY(register_browser_extension_utility_commands(family_table));
  // The capture, settings and domain-list arguments are read from the parsed arguments: a key
  // that their text names twice counts once, with its last value.
  invoke::CommandTable table = family_table.doubled_keys_last_value();
  NUVRA_TRY(register_capture_permission_commands(table));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "update_browser_extension_desktop_settings",
      "update_browser_extension_desktop_settings",
      [](boost::json::value settings) -> Result<bx::BrowserExtensionDesktopSettings> {
        // Turning the array form into an object first gives the normalisation a single layout to
        // handle. An array that is too long returns here, before the update is called.
        NUVRA_TRY_LET(boost::json::value object, settings_object(std::move(settings)));
        // Values of another type or case are normalised, never refused; a key given twice
        // counts once, with its last value.
        return bx::update_browser_extension_desktop_settings(
            bx::normalize_desktop_settings(object));
      },
      invoke::record_value_arg("settings")));
  NUVRA_TRY(add_list_command(table, "add_browser_extension_blocked_domain",
                             &bx::add_browser_extension_blocked_domain));
  NUVRA_TRY(add_list_command(table, "remove_browser_extension_blocked_domain",
                             &bx::remove_browser_extension_blocked_domain));
  NUVRA_TRY(add_list_command(table, "add_browser_extension_download_blocked_domain",
                             &bx::add_browser_extension_download_blocked_domain));
  NUVRA_TRY(add_list_command(table, "remove_browser_extension_download_blocked_domain",
                             &bx::remove_browser_extension_download_blocked_domain));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "add_browser_extension_allowed_domain", "add_browser_extension_allowed_domain",
      [](std::string domain,
         std::optional<std::string> category) -> Result<std::vector<bx::DomainGrant>> {
        // Without a category the domain function returns a list of grants; with one it returns a
        // single grant, which is wrapped in a list so that callers parse the same shape either
        // way.
        if (!category) return bx::allow_browser_extension_domain_all_categories(domain);
        NUVRA_TRY_LET(bx::DomainGrant grant, bx::allow_browser_extension_domain(domain, category));
        return std::vector<bx::DomainGrant>{std::move(grant)};
      },
      invoke::json_arg<std::string>("domain"),
      invoke::json_arg<std::optional<std::string>>("permissionCategory")));
  NUVRA_TRY(invoke::add_blocking_command(table, "list_browser_extension_runs",
                                         "list_browser_extension_runs", [] {
                                           // Records, so each summary keeps its own key order.
                                           return bx::list_browser_extension_runs(20);
                                         }));
  NUVRA_TRY(invoke::add_blocking_command(table, "get_latest_browser_extension_run",
                                         "get_latest_browser_extension_run",
                                         [] { return bx::get_latest_browser_extension_run(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "get_browser_extension_desktop_overview", "get_browser_extension_desktop_overview",
      [] { return bx::get_browser_extension_desktop_overview(); }));
  NUVRA_TRY(invoke::add_blocking_command(table, "browser_extension_offline_status",
                                         "browser_extension_offline_status",
                                         [] { return bx::offline_package_status(); }));
  NUVRA_TRY(invoke::add_blocking_command(table, "browser_extension_offline_install",
                                         "browser_extension_offline_install",
                                         [] { return install_shipped_offline_package(); }));
  NUVRA_TRY(invoke::add_blocking_command(table, "browser_extension_offline_remove",
                                         "browser_extension_offline_remove",
                                         [] { return remove_installed_offline_package(); }));
  // The selector's first member stays empty, so the domain and the optional category alone choose
  // the grants. The answer holds the grants this call revoked, not those that remain.
  return invoke::add_blocking_command(
      table, "revoke_browser_extension_allowed_domain", "revoke_browser_extension_allowed_domain",
      [](std::string domain,
         std::optional<std::string> category) -> Result<std::vector<bx::DomainGrant>> {
        return bx::revoke_browser_extension_allowed_domain({std::nullopt, domain, category});
      },
      invoke::json_arg<std::string>("domain"),
      invoke::json_arg<std::optional<std::string>>("permissionCategory"));
}

// Only hands over the function pointer; no command is registered until the holder of the family
// calls it.
invoke::CommandFamily browser_extension_command_family() {
  return invoke::CommandFamily{.name = "browser_extension",
                               .register_commands = register_browser_extension_commands};
}

}  // namespace nuvra::commands::browser_extension
