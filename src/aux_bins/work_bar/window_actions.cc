// Listing, binding, observing and activating top-level windows.
#include <chrono>
#include <thread>

#include "aux_bins/work_bar/actions.h"
#include "aux_bins/work_bar/observation.h"

namespace nuvra::work_bar {
namespace bj = boost::json;

DriverReceipt run_window_list(const bj::value&) {
  bj::array windows;
  for (const TargetWindow& w : list_candidate_windows()) windows.emplace_back(target_window_summary(w));
  DriverReceipt r = receipt_base(true, "ready");
  r["source"] = "visible_top_level_windows";
  r["windows"] = std::move(windows);
  return r;
}

DriverReceipt run_window_bind(const bj::value& arguments) {
  auto target = resolve_target_window(arguments);
  if (!target) {
    return blocked_receipt("desktop.window.bind", "window_not_found",
                           "Windows Work Bar could not resolve the requested foreground or hwnd "
                           "target.");
  }
  DriverReceipt r = receipt_base(true, "bound");
  r["binding"] = target_window_summary(*target);
  return r;
}

DriverReceipt run_window_observe(const bj::value& arguments) {
  auto target = resolve_target_window(arguments);
  if (!target) {
    return blocked_receipt("desktop.window.observe", "window_not_found",
                           "Windows Work Bar could not observe a foreground or requested hwnd "
                           "target.");
  }
  auto observed = observe_window_uia(*target);
  bj::object observation{{"window", target_window_summary(*target)},
                         {"screenshotAvailable", false},
                         {"rawPayloadPrivate", true}};
  if (observed) {
    bj::array children;
    for (const ObservedElement& e : observed->children) children.emplace_back(observed_element_json(e));
    observation["kind"] = "uia_window_root";
    observation["uiaTreeAvailable"] = true;
    observation["uiaRoot"] = observed_element_json(observed->root);
    observation["uiaChildCount"] = children.size();
    observation["uiaChildren"] = std::move(children);
    observation["uiaError"] = nullptr;
    observation["actionability"] = "read_only_uia_observe";
  } else {
    observation["kind"] = "foreground_window_metadata";
    observation["uiaTreeAvailable"] = false;
    observation["uiaRoot"] = nullptr;
    observation["uiaChildren"] = bj::array{};
    observation["uiaChildCount"] = 0;
    observation["uiaError"] = observed.error();
    observation["actionability"] = "read_only_driver_skeleton";
  }
  DriverReceipt r = receipt_base(true, "observed");
  r["observation"] = std::move(observation);
  return r;
}

DriverReceipt run_window_activate(const bj::value& arguments) {
  auto target = resolve_target_window(arguments);
  if (!target) {
    return blocked_receipt("desktop.window.activate", "window_not_found",
                           "Windows Work Bar could not activate a foreground or requested hwnd "
                           "target.");
  }
  if (target->hwnd == 0 || !platform::is_window(target->hwnd)) {
    return blocked_receipt("desktop.window.activate", "target_not_matched",
                           "Windows Work Bar window activation target is no longer available.");
  }
  const bool performed = platform::set_foreground_window(target->hwnd);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  const std::int64_t fg = platform::foreground_window().value_or(0);
  const std::int64_t fg_root = fg != 0 ? platform::root_window_of(fg).value_or(0) : 0;
  const std::int64_t target_root = platform::root_window_of(target->hwnd).value_or(0);
  const bool verified = target_root != 0 && fg_root == target_root;
  std::optional<std::string> blocker;
  if (!verified) blocker = performed ? "verification_failed" : "window_activate_failed";
  const bj::value blocker_value = blocker ? bj::value(*blocker) : bj::value(nullptr);
  DriverReceipt r = receipt_base(verified, verified ? "activated" : "blocked");
  r["error"] = blocker_value;
  r["blockerCode"] = blocker_value;
  r["window"] = target_window_summary(*target);
  r["activation"] = bj::object{{"strategy", "windows_work_bar_window_activate"},
                               {"actionPerformed", performed},
                               {"verified", verified},
                               {"foregroundHwnd", fg},
                               {"foregroundRootHwnd", fg_root},
                               {"targetRootHwnd", target_root},
                               {"blockerCode", blocker_value}};
  std::optional<std::string> reference;
  if (verified)
    reference = "windows-work-bar://window/" + std::to_string(target->hwnd) + "/foreground";
  r["receipt"] = action_receipt({.target_matched = true,
                                 .hit_test_passed = verified,
                                 .action_performed = performed,
                                 .verified = verified,
                                 .blocker_code = blocker,
                                 .strategy = "windows_work_bar_window_activate",
                                 .target_summary = "window_activate:pid=" +
                                                   std::to_string(target->process_id) +
                                                   ":hwnd=" + std::to_string(target->hwnd),
                                 .post_observation_ref = reference});
  return r;
}

}  // namespace nuvra::work_bar
