// List apps, open target and app recovery: capability, request checks, payload, then the one
// shell call or driver request.
#include "commands/computer_use/app_actions.h"

#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/capability_runtime/local_files.h"
#include "commands/computer_use/action_receipts.h"
#include "commands/computer_use/active_control.h"
#include "commands/computer_use/work_bar_windows.h"
#include "domain/command_runs/command_results.h"
#include "domain/computer_use/action_inputs.h"
#include "domain/workflow_capabilities/computer_use_evaluation.h"
#include "platform/shell_open.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::commands::computer_use {
namespace {

namespace bj = boost::json;
namespace cu = domain::computer_use;
using caps::ComputerUseRequestEnvelope;

bj::object blocked(const ComputerUseRequestEnvelope& request, std::string_view code,
                   std::string_view message) {
  bj::object result = domain::command_runs::computer_use_blocked_result(request, code, message);
  settle_result_receipt(request, result);
  return result;
}

// The failed result: receipt action the code, the focused window as target.
bj::object failed(const ComputerUseRequestEnvelope& request, std::string_view code,
                  std::string_view public_summary, std::string_view error_text,
                  std::optional<caps::ComputerUseActionTarget> target = std::nullopt) {
  bj::object result = computer_use_intercepted_result(request, code, public_summary, error_text);
  if (target) result["target"] = caps::gui_action_target_to_json(*target);
  // A driver's own code does not end in "_failed"; nothing was delivered all the same.
  bj::object& receipt = result["receipt"].as_object();
  receipt["targetMatched"] = false;
  receipt["actionPerformed"] = false;
  receipt["verified"] = false;
  receipt["blockerCode"] = code;
  receipt["delivery"] = "not_delivered";
  receipt["retrySafe"] = true;
  return result;
}

bj::object completed(const ComputerUseRequestEnvelope& request, std::string_view action,
                     std::string_view public_summary, std::optional<std::string> private_summary,
                     bj::value target, const bj::object& fields = {},
                     std::optional<DeliveryBlock> delivery = std::nullopt) {
  bj::object receipt =
      build_gui_action_receipt(request, action, public_summary, private_summary, fields);
  const DeliveryBlock d = delivery.value_or(DeliveryBlock{"delivered_unverified", false, false});
  receipt["delivery"] = d.delivery;
  receipt["retrySafe"] = d.retry_safe;
  if (d.already_satisfied) receipt["alreadySatisfied"] = true;
  return computer_use_result(request, "completed", std::move(target), std::move(receipt),
                             bj::array{}, nullptr);
}

// Trimmed; blank counts as absent.
void clean(std::optional<std::string>& text) { text = trimmed_non_blank_owned(text); }

Result<cu::ComputerUseOpenTargetInput> read_open_target_input(
    const ComputerUseRequestEnvelope& request, std::string_view failure_prefix) {
  auto input = from_json_value<cu::ComputerUseOpenTargetInput>(request.input);
  if (!input) return fail("{}{}", failure_prefix, input.error().text());
  for (auto* t : {&input->path, &input->url, &input->app_name, &input->bundle_id,
                  &input->window_title, &input->reason}) {
    clean(*t);
  }
  return std::move(*input);
}

std::optional<bj::object> preflight_refusal(const ComputerUseRequestEnvelope& request,
                                            std::string_view summary) {
  auto checked = run_request_checks(request, summary);
  if (checked) return std::nullopt;
  settle_result_receipt(request, checked.error());
  return std::move(checked.error());
}

caps::ComputerUseActionTarget target_with(std::optional<std::string> app,
                                          std::optional<std::string> bundle,
                                          std::optional<std::string> url,
                                          std::optional<std::string> path) {
  caps::ComputerUseActionTarget t;
  t.app_name = std::move(app);
  t.bundle_id = std::move(bundle);
  t.url = std::move(url);
  t.file_path_label = std::move(path);
  return t;
}

bj::object with_app_inventory(bj::object result, bj::value inventory) {
  bj::object out;
  for (auto& m : result) {
    if (m.key() == "approvalRecordId") out["appInventory"] = inventory;
    out[m.key()] = std::move(m.value());
  }
  return out;
}

bj::object open_app(const ComputerUseRequestEnvelope& request,
                    const cu::ComputerUseOpenTargetInput& in) {
  std::optional<std::string> target;
  if (in.app_name) target = well_known_app_target(*in.app_name);
  if (!target && in.bundle_id) target = well_known_app_target(*in.bundle_id);
  if (!target && in.bundle_id && !in.bundle_id->starts_with("windows:pid:")) target = in.bundle_id;
  if (!target) target = in.app_name;
  constexpr std::string_view kFailed = "Failed to open an app with the system desktop.";
  if (!target) return failed(request, "open_app_failed", kFailed, "computer_use_app_open_target_required");
  if (auto opened = shell_execute_target(*target); !opened) {
    return failed(request, "open_app_failed", kFailed, opened.error().text());
  }
  return completed(request, "open_app", "Opened an app with the system desktop.",
                   in.app_name ? in.app_name : in.bundle_id,
                   caps::gui_action_target_to_json(
                       target_with(in.app_name, in.bundle_id, std::nullopt, std::nullopt)));
}

bj::object open_url(const ComputerUseRequestEnvelope& request,
                    const cu::ComputerUseOpenTargetInput& in) {
  const std::string& url = *in.url;
  const bool app = request.capability_id == "computer.app.open";
  if (!open_target_url_allowed(url, request.capability_id, request.input)) {
    return blocked(request, "url_scheme_not_allowed",
                   app ? "Computer Use can only open allowed URLs for the requested app target."
                       : "Computer Use can only open http, https, or file URLs in v1.");
  }
  const auto target = app ? target_with(in.app_name, in.bundle_id, url, std::nullopt)
                          : target_with(std::nullopt, std::nullopt, url, std::nullopt);
  if (auto opened = shell_execute_target(url); !opened) {
    return app ? failed(request, "open_app_url_failed",
                        "Failed to open an app URL with the system desktop.", opened.error().text())
               : failed(request, "open_url_failed", "Failed to open a URL with the system desktop.",
                        opened.error().text(), target);
  }
  return app ? completed(request, "open_app_url", "Opened an app URL with the system desktop.", url,
                         caps::gui_action_target_to_json(target))
             : completed(request, "open_url", "Opened a URL with the system desktop.", url,
                         caps::gui_action_target_to_json(target));
}

bj::object open_path(const ComputerUseRequestEnvelope& request,
                     const cu::ComputerUseOpenTargetInput& in) {
  if (!in.path) {
    return blocked(request, "path_required", "A local path is required for this Computer Use action.");
  }
  const bool reveal = request.capability_id == "computer.directory.reveal";
  const auto target = target_with(std::nullopt, std::nullopt, std::nullopt, in.path);
  auto done = reveal ? capability_runtime::reveal_local_path(*in.path)
                     : capability_runtime::open_local_path(*in.path);
  if (!done) {
    return failed(request, "open_target_failed",
                  "Failed to open a local target with the system desktop.", done.error().text(),
                  target);
  }
  return completed(request, reveal ? "reveal_target" : "open_file",
                   "Opened a local target with the system desktop.", in.path,
                   caps::gui_action_target_to_json(target));
}

}  // namespace

std::optional<std::string> well_known_app_target(std::string_view name) {
  struct Known {
    std::string_view target;
    std::initializer_list<std::string_view> names;
  };
  static const Known kKnown[] = {
      {"calc.exe", {"calc", "calculator", "windows calculator", "计算器"}},
      {"notepad.exe", {"notepad", "windows notepad", "记事本"}},
      {"explorer.exe",
       {"explorer", "file explorer", "windows explorer", "资源管理器", "文件资源管理器"}},
      {"ms-settings:", {"settings", "system settings", "windows settings", "设置"}},
      {"wt.exe", {"terminal", "windows terminal"}},
      {"powershell.exe", {"powershell", "windows powershell"}},
  };
  const std::string key = ascii_lowercase(trim(name));
  for (const Known& k : kKnown) {
    for (std::string_view n : k.names) {
      if (key == n) return std::string(k.target);
    }
  }
  return std::nullopt;
}

Status shell_execute_target(std::string_view target) {
  NUVRA_TRY_LET(int code, platform::shell_execute_open(std::filesystem::path(std::string(target))));
  if (code <= 32) {
    return fail(
        "windows_shell_execute_blocked: ShellExecuteW returned {}. The target may be blocked by "
        "Windows, UAC, policy, or may not be installed.",
        code);
  }
  return ok();
}

void settle_result_receipt(const ComputerUseRequestEnvelope&, bj::object& result) {
  bj::value* r = result.if_contains("receipt");
  if (!r || !r->is_object()) return;
  bj::object& receipt = r->get_object();
  const bj::value* action = receipt.if_contains("action");
  const std::string_view name =
      action && action->is_string() ? std::string_view(action->get_string()) : std::string_view();
  const bj::value* performed = receipt.if_contains("actionPerformed");
  const bool refused = name == "blocked" || name.ends_with("_failed") ||
                       (performed && performed->is_bool() && !performed->get_bool());
  if (!receipt.contains("delivery")) {
    receipt["delivery"] = refused ? "not_delivered" : "delivered_unverified";
    receipt["retrySafe"] = refused;
  }
}

Result<bj::object> list_computer_use_apps(const ComputerUseRequestEnvelope& request) {
  if (request.capability_id != "computer.apps.list") {
    return blocked(request, "capability_mismatch",
                   "computer_use_list_apps only accepts computer.apps.list.");
  }
  if (auto refused = preflight_refusal(request, "Computer Use app inventory was not allowed.")) {
    return std::move(*refused);
  }
  auto listed = list_work_bar_windows();
  if (!listed) {
    return failed(request, "apps_list_failed", "Failed to list local desktop apps.",
                  listed.error().text());
  }
  bj::array apps;
  for (const ComputerUseAppListEntry& e : *listed) apps.push_back(app_inventory_entry_json(e));
  const std::size_t count = apps.size();
  bj::object result =
      completed(request, "apps_list", "Listed local desktop apps for Computer Use.",
                fmt::format("{} apps", count), nullptr);
  return with_app_inventory(std::move(result), bj::object{{"apps", std::move(apps)}});
}

Result<bj::object> open_computer_use_target(const ComputerUseRequestEnvelope& request) {
  const std::string& id = request.capability_id;
  if (id != "computer.file.open" && id != "computer.directory.reveal" && id != "computer.app.open") {
    return blocked(request, "capability_mismatch",
                   "computer_use_open_target only accepts computer.file.open, "
                   "computer.directory.reveal, or computer.app.open.");
  }
  if (auto refused = preflight_refusal(
          request, "Computer Use open target action was not allowed by preflight.")) {
    return std::move(*refused);
  }
  NUVRA_TRY_LET(auto in, read_open_target_input(request, "解析 Computer Use open target input 失败: "));
  if (in.url) return open_url(request, in);
  if (id == "computer.app.open") return open_app(request, in);
  return open_path(request, in);
}

Result<bj::object> run_computer_use_app_recovery(const ComputerUseRequestEnvelope& original) {
  ComputerUseRequestEnvelope request = original;
  request.capability_id = caps::fold_computer_use_capability_alias(original.capability_id);
  const bool recover = request.capability_id == "computer.app.recover_window";
  if (!recover && request.capability_id != "computer.app.activate") {
    return blocked(request, "capability_mismatch",
                   "computer_use_app_recovery_action only accepts computer.app.activate or "
                   "computer.app.recover_window.");
  }
  if (auto refused = preflight_refusal(request, "Computer Use app recovery was not allowed.")) {
    return std::move(*refused);
  }
  NUVRA_TRY_LET(auto in, read_open_target_input(request, "解析 Computer Use app recovery input 失败: "));
  const WorkBarWindowRequest window{in.app_name, in.bundle_id, in.path, in.reason};
  auto outcome = recover ? recover_work_bar_window(window) : activate_work_bar_window(window);
  constexpr std::string_view kFailed = "Failed bounded app activation/recovery.";
  if (!outcome) {
    const WorkBarDriverError& e = outcome.error();
    if (e.kind == WorkBarDriverError::Kind::kRefusal) return failed(request, e.code, kFailed, e.message);
    return failed(request, "app_recovery_failed", kFailed, e.text());
  }
  const bj::object encoded = window_activation_json(*outcome);
  bj::object fields{{"strategy", outcome->strategy}};
  for (std::string_view key : {"targetMatched", "hitTestPassed", "actionPerformed", "verified",
                               "blockerCode", "targetSummary"}) {
    if (!encoded.at(key).is_null()) fields[key] = encoded.at(key);
  }
  const bj::value* performed = fields.if_contains("actionPerformed");
  const DeliveryBlock delivery = judge_delivery(encoded, !performed || performed->as_bool());
  caps::ComputerUseActionTarget target =
      target_with(outcome->app_name ? outcome->app_name : in.app_name,
                  outcome->app_bundle_id ? outcome->app_bundle_id : in.bundle_id, std::nullopt,
                  in.path);
  target.window_title = outcome->window_title;
  return completed(request, recover ? "app_recover_window" : "app_activate",
                   "Completed bounded app activation/recovery.",
                   fmt::format("strategy={}; status={}", outcome->strategy, outcome->status),
                   caps::gui_action_target_to_json(target), fields, delivery);
}

}  // namespace nuvra::commands::computer_use
