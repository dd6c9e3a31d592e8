// The desktop session over the process-wide store. The store's mutex is held for copies and
// read-modify-write only; the lock file is taken outside it.
#include "domain/workflow_capabilities/computer_use_session.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "domain/computer_use/app_policy.h"
#include "domain/computer_use/session_lock.h"
#include "domain/workflow_capabilities/computer_use_evaluation.h"
#include "utils/json_helpers.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::workflow_capabilities {
namespace bj = boost::json;
namespace cu = nuvra::domain::computer_use;

namespace {

bool blank(const std::optional<std::string>& text) { return !text || trim(*text).empty(); }
bool blank(std::optional<std::string_view> text) { return !text || trim(*text).empty(); }

std::string sig_part(const std::optional<std::string>& text) {
  if (blank(text)) return "-";
  return std::string(trim(*text));
}

// A mutex that threw on lock counts as poisoned.
template <class F>
auto with_store(F&& fn) -> std::expected<decltype(fn(computer_use_store_slot())), std::string> {
  std::unique_lock lock(computer_use_store_mutex(), std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error&) {
    return std::unexpected(std::string(kSessionStoreUnavailable));
  }
  return fn(computer_use_store_slot());
}

// Under the store's lock.
void abort_stored(ComputerUseSession& session, std::string_view reason) {
  const std::string now = computer_use_session_timestamp();
  session.status = "aborted";
  session.stop_requested = true;
  session.overlay_visible = false;
  session.updated_at = now;
  session.aborted_at = now;
  session.reason = std::string(reason);
  session.end_reason = std::string(reason);
  (void)cu::release_computer_use_session_lock(std::string_view(session.id));
}

bool session_id_differs(std::optional<std::string_view> given, const ComputerUseSession& session) {
  return !blank(given) && *given != session.id;
}

}  // namespace

std::string computer_use_session_timestamp() {
  return "unix-ms:" + std::to_string(now_epoch_millis());
}

bool observation_is_stale(std::string_view stamp) {
  constexpr std::string_view kPrefix = "unix-ms:";
  if (!stamp.starts_with(kPrefix)) return true;
  std::string_view digits = stamp.substr(kPrefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return true;
  }
  unsigned __int128 value = 0;
  for (char c : digits) {
    const unsigned __int128 next = value * 10 + static_cast<unsigned>(c - '0');
    if (next / 10 != value) return true;  // more than 128 bits
    value = next;
  }
  const unsigned __int128 now = now_epoch_millis();
  const unsigned __int128 age = now > value ? now - value : 0;
  return age > kObservationFreshMillis;
}

std::string computer_use_target_signature(const ComputerUseInteractionBoundary& b) {
  std::string out =
      sig_part(b.app_name) + "|" + sig_part(b.bundle_id) + "|" + sig_part(b.window_title);
  if (b.target_pid && *b.target_pid > 0) out += fmt::format("|pid={}", *b.target_pid);
  return out;
}

bool target_signature_changed(const std::optional<std::string>& bound,
                              const std::optional<std::string>& current) {
  return !(bound && current && *bound == *current);
}

std::string classify_app_policy_tier(const ComputerUseInteractionBoundary& b) {
  return std::string(cu::app_policy_tier({b.app_name, b.bundle_id, b.window_title}));
}

bj::object boundary_to_json(const ComputerUseInteractionBoundary& b) {
  bj::value rect = nullptr;
  if (b.rect) {
    rect = bj::object{
        {"x", b.rect->x}, {"y", b.rect->y}, {"width", b.rect->width}, {"height", b.rect->height}};
  }
  return bj::object{{"sessionId", text_or_null(b.session_id)},
                    {"mode", text_or_null(b.mode)},
                    {"appName", text_or_null(b.app_name)},
                    {"bundleId", text_or_null(b.bundle_id)},
                    {"windowTitle", text_or_null(b.window_title)},
                    {"targetPid", b.target_pid ? bj::value(*b.target_pid) : bj::value(nullptr)},
                    {"rect", rect},
                    {"locked", b.locked},
                    {"userVisible", b.user_visible}};
}

bj::object computer_use_session_to_json(const ComputerUseSession& s) {
  bj::value observation = nullptr;
  if (s.last_observation) observation = to_json_value(*s.last_observation);
  const auto& b = s.boundary;
  return bj::object{
      {"schemaVersion", 1},
      {"sessionId", s.id},
      {"status", s.status},
      {"caller", s.caller},
      {"mode", s.mode},
      {"boundary", boundary_to_json(b)},
      {"boundTarget",
       bj::object{{"appName", text_or_null(b.app_name)},
                  {"bundleId", text_or_null(b.bundle_id)},
                  {"windowTitle", text_or_null(b.window_title)},
                  {"targetPid", b.target_pid ? bj::value(*b.target_pid) : bj::value(nullptr)},
                  {"targetSignature", text_or_null(s.target_signature)}}},
      {"appPolicyTier", s.app_policy_tier},
      {"selectedDisplayId", text_or_null(s.selected_display_id)},
      {"lastObservation", observation},
      {"hiddenWindowCount", s.hidden_window_count},
      {"clipboardStashed", s.clipboard_stashed},
      {"stopRequested", s.stop_requested},
      {"targetRebindCount", s.target_rebind_count},
      {"targetSignature", text_or_null(s.target_signature)},
      {"overlayVisible", s.overlay_visible},
      {"createdAt", s.created_at},
      {"updatedAt", s.updated_at},
      {"pausedAt", text_or_null(s.paused_at)},
      {"abortedAt", text_or_null(s.aborted_at)},
      {"reason", text_or_null(s.reason)},
  };
}

std::expected<ComputerUseSession, std::string> acquire_computer_use_session_lock(
    const ComputerUseSessionStartInput& input) {
  if (input.mode != "desktop") {
    return std::unexpected(std::string("Computer Use session requires Nuvra Desktop."));
  }
  if (!boundary_is_locked_and_visible(input.boundary)) {
    return std::unexpected(
        std::string("Computer Use session requires a locked, user-visible boundary."));
  }
  if (boundary_targets_nuvra_surface(input.boundary)) {
    return std::unexpected(std::string("computer_use_target_nuvra_surface_blocked"));
  }
  const std::string now = computer_use_session_timestamp();
  std::string session_id;
  if (!blank(input.session_id)) {
    session_id = std::string(trim(*input.session_id));
  } else {
    std::string stamp = now;
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    session_id = "computer-use-session-" + stamp;
  }
  ComputerUseInteractionBoundary boundary = input.boundary;
  boundary.session_id = session_id;
  const std::string signature = computer_use_target_signature(boundary);
  const std::string tier = classify_app_policy_tier(boundary);

  // A restart of the active session under the same id rebinds it.
  auto rebind = with_store(
      [&](std::optional<ComputerUseSession>& slot)
          -> std::expected<std::pair<std::uint8_t, std::optional<ComputerUseObservationSummary>>,
                           std::string> {
        if (!slot || slot->id != session_id || slot->status != "active") {
          return std::pair{std::uint8_t{0}, std::optional<ComputerUseObservationSummary>()};
        }
        const bool same = slot->target_signature == signature;
        std::uint8_t count = slot->target_rebind_count;
        if (!same && count < 255) ++count;
        if (count > 1) {
          return std::unexpected(
              std::string("Computer Use target rebind requires a new tool turn."));
        }
        std::optional<ComputerUseObservationSummary> fresh;
        if (const auto& o = slot->last_observation;
            o && !observation_is_stale(o->captured_at) && o->window_signature == signature) {
          fresh = o;
        }
        if (count != 0 && !fresh) {
          return std::unexpected(
              std::string("Computer Use target rebind requires a fresh matching observation."));
        }
        return std::pair{count, fresh};
      });
  if (!rebind) return std::unexpected(rebind.error());
  if (!*rebind) return std::unexpected(rebind->error());

  cu::ComputerUseSessionLockRecord record{1, session_id, static_cast<std::uint32_t>(::getpid()),
                                          now, signature};
  if (auto taken = cu::acquire_computer_use_session_lock(record); !taken) {
    return std::unexpected(taken.error().text());
  }

  ComputerUseSession session;
  session.id = session_id;
  session.boundary = std::move(boundary);
  session.started_at = now_rfc3339();
  session.requires_id_to_end = true;
  session.status = "active";
  session.caller = input.caller;
  session.mode = "desktop";
  session.target_signature = signature;
  session.app_policy_tier = tier;
  session.target_rebind_count = (**rebind).first;
  session.last_observation = (**rebind).second;
  session.created_at = now;
  session.updated_at = now;
  auto stored = with_store([&](std::optional<ComputerUseSession>& slot) {
    slot = session;
    return session;
  });
  if (!stored) {
    (void)cu::release_computer_use_session_lock(std::string_view(session_id));
    return std::unexpected(stored.error());
  }
  return *stored;
}

std::expected<bool, std::string> release_computer_use_session_lock(
    std::optional<std::string_view> session_id) {
  auto released = cu::release_computer_use_session_lock(session_id);
  if (!released) return std::unexpected(released.error().text());
  return *released;
}

std::optional<ComputerUseSession> read_computer_use_session() {
  auto copy = with_store([](std::optional<ComputerUseSession>& slot) { return slot; });
  if (!copy) return std::nullopt;
  return *copy;
}

std::expected<std::optional<ComputerUseSession>, std::string> set_computer_use_session_status(
    std::optional<std::string_view> session_id, std::optional<std::string_view> reason,
    std::string_view status) {
  return with_store([&](std::optional<ComputerUseSession>& slot) {
    if (!slot) return slot;
    if (session_id_differs(session_id, *slot)) return slot;
    if (slot->status == "aborted" && status != "aborted") return slot;
    const std::string now = computer_use_session_timestamp();
    slot->status = std::string(status);
    slot->overlay_visible = status != "aborted";
    slot->updated_at = now;
    slot->reason = reason ? std::optional<std::string>(std::string(*reason)) : std::nullopt;
    if (status == "paused") slot->paused_at = now;
    if (status == "active") slot->paused_at.reset();
    if (status == "aborted") {
      slot->aborted_at = now;
      slot->stop_requested = true;
      slot->end_reason = slot->reason;
      (void)cu::release_computer_use_session_lock(std::string_view(slot->id));
    }
    return slot;
  });
}

std::expected<TurnCleanup, std::string> cleanup_computer_use_session_after_turn(
    std::optional<std::string_view> session_id, std::optional<std::string_view> reason) {
  return with_store([&](std::optional<ComputerUseSession>& slot) {
    if (!slot) {
      if (!blank(session_id)) (void)cu::release_computer_use_session_lock(trim(*session_id));
      return TurnCleanup{};
    }
    const bool mine =
        blank(session_id) ? slot->caller == "chat" : !session_id_differs(session_id, *slot);
    if (!mine) return TurnCleanup{slot, false};
    if (slot->status != "aborted") {
      abort_stored(*slot, blank(reason) ? std::string_view("turn_cleanup") : *reason);
    }
    TurnCleanup out{std::move(slot), true};
    slot.reset();
    (void)cu::release_computer_use_session_lock(std::string_view(out.session->id));
    return out;
  });
}

std::expected<ActiveTargetValidation, std::string> validate_active_session_target(
    std::optional<std::string_view> expected_session_id,
    const std::optional<std::string>& current_signature,
    const std::optional<std::string>& change_reason, bool allow_paused) {
  return with_store([&](std::optional<ComputerUseSession>& slot) {
    ActiveTargetValidation out;
    out.current_target_signature = current_signature;
    const auto refuse = [&](std::string code, std::string message) {
      out.decision = ActiveTargetDecision::kRefused;
      out.code = std::move(code);
      out.message = std::move(message);
      return out;
    };
    if (!slot) {
      return refuse("no_active_session",
                    "Computer Use active target validation requires an active session.");
    }
    out.session = slot;
    out.bound_target_signature = slot->target_signature;
    if (session_id_differs(expected_session_id, *slot)) {
      return refuse("session_mismatch",
                    "Computer Use active target validation does not match the active session.");
    }
    if (slot->status == "aborted") {
      return refuse("session_aborted", "Computer Use session has already been aborted.");
    }
    if (slot->status == "paused" && !allow_paused) {
      return refuse("session_paused", "Computer Use session is paused.");
    }
    const auto abort = [&](std::string message) {
      abort_stored(*slot, "target_changed_abort");
      out.decision = ActiveTargetDecision::kAborted;
      out.code = "target_changed_abort";
      out.message = std::move(message);
      out.session = slot;
      return out;
    };
    if (!slot->overlay_visible) {
      return abort(
          "Computer Use session was aborted because the visible hot zone overlay is "
          "unavailable.");
    }
    if (!change_reason && !target_signature_changed(slot->target_signature, current_signature)) {
      out.decision = ActiveTargetDecision::kUnchanged;
      out.code = "target_unchanged";
      out.message = "Computer Use active target is unchanged.";
      return out;
    }
    const std::string why = change_reason && !trim(*change_reason).empty()
                                ? *change_reason
                                : std::string("target_signature_changed");
    return abort("Computer Use session was aborted because the active target changed: " + why +
                 ".");
  });
}

std::expected<std::optional<ComputerUseSession>, std::string> set_session_app_policy_tier(
    std::optional<std::string_view> session_id, std::string_view tier) {
  return with_store([&](std::optional<ComputerUseSession>& slot) {
    if (slot && !session_id_differs(session_id, *slot)) {
      slot->app_policy_tier = std::string(tier);
      slot->updated_at = computer_use_session_timestamp();
    }
    return slot;
  });
}

std::expected<std::optional<ComputerUseSession>, std::string> record_session_observation(
    const ComputerUseObservationUpdate& update) {
  return with_store([&](std::optional<ComputerUseSession>& slot) {
    if (!slot) return slot;
    if (session_id_differs(update.session_id, *slot)) return slot;
    const auto& previous = slot->last_observation;
    ComputerUseObservationSummary next;
    next.observation_ref = update.observation_ref;
    next.kind = update.kind;
    next.window_signature = update.window_signature;
    next.screenshot_dims = update.screenshot_dims;
    if (update.driver_diagnostics) {
      next.driver_diagnostics = update.driver_diagnostics;
    } else if (previous && previous->window_signature == update.window_signature) {
      next.driver_diagnostics = previous->driver_diagnostics;
    }
    const std::string now = computer_use_session_timestamp();
    next.captured_at =
        previous && update.kind.starts_with("gui_action_") ? previous->captured_at : now;
    slot->last_observation = std::move(next);
    slot->updated_at = now;
    return slot;
  });
}

std::expected<std::optional<ComputerUseSession>, std::string> update_followed_window_rect(
    std::string_view session_id, const ComputerUseBoundaryRect& rect) {
  return with_store(
      [&](std::optional<ComputerUseSession>& slot) -> std::optional<ComputerUseSession> {
        if (!slot || slot->id != session_id || slot->status == "aborted") return std::nullopt;
        if (slot->boundary.rect && *slot->boundary.rect == rect) return std::nullopt;
        slot->boundary.rect = rect;
        slot->updated_at = computer_use_session_timestamp();
        return slot;
      });
}

bool capability_allowed_for_app_tier(std::string_view tier, std::string_view id) {
  static constexpr std::string_view kFull[] = {"computer.text.input", "computer.text.paste",
                                               "computer.clipboard.write",
                                               "computer.element.set_value"};
  static constexpr std::string_view kClick[] = {
      "computer.hotkey.send",    "computer.window.focus",   "computer.element.click",
      "computer.element.select", "computer.element.scroll", "computer.coordinate.click",
      "computer.coordinate.drag"};
  if (std::find(std::begin(kFull), std::end(kFull), id) != std::end(kFull)) return tier == "full";
  if (std::find(std::begin(kClick), std::end(kClick), id) != std::end(kClick)) {
    return tier == "click" || tier == "full";
  }
  return tier != "blocked";
}

std::string resolve_app_policy_tier(const ComputerUseInteractionBoundary& boundary,
                                    const std::optional<std::string>& requested) {
  std::string base = classify_app_policy_tier(boundary);
  if (!requested) return base;
  const std::string wanted = ascii_lowercase(trim(*requested));
  if (wanted != "read" && wanted != "click" && wanted != "full" && wanted != "blocked") return base;
  if (base != "read") return base;
  const bool eligible =
      cu::is_system_settings_app({boundary.app_name, boundary.bundle_id, boundary.window_title});
  return eligible && computer_use_target_app_authorized(boundary) ? wanted : base;
}

std::optional<GuiActionBlock> check_windows_driver_safety(
    const std::optional<bj::value>& diagnostics) {
  if (!diagnostics || !diagnostics->is_object()) return std::nullopt;
  const bj::object& d = diagnostics->get_object();
  const auto text = [&](std::string_view key) -> std::optional<std::string_view> {
    const auto* v = d.if_contains(key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string_view(v->get_string());
  };
  const auto flag = [&](std::string_view key) -> std::optional<bool> {
    const auto* v = d.if_contains(key);
    if (!v || !v->is_bool()) return std::nullopt;
    return v->get_bool();
  };
  const auto risk = text("risk");
  const auto integrity = text("integrityLevel");
  if (flag("sensitiveTarget") == true || risk == "sensitive_system_target") {
    return GuiActionBlock{
        "sensitive_target_blocked",
        "Computer Use GUI action is blocked for sensitive Windows system or credential targets."};
  }
  if (flag("elevatedIntegrityTarget") == true || integrity == "protected" ||
      integrity == "system" || integrity == "high" || risk == "elevated_integrity_target") {
    return GuiActionBlock{"elevated_integrity_target_blocked",
                          "Computer Use GUI action is blocked for elevated Windows integrity "
                          "targets."};
  }
  if (flag("processQueryLimitedAvailable") == false || risk == "process_access_limited") {
    return GuiActionBlock{"process_access_limited",
                          "Computer Use GUI action is blocked because the Windows target process "
                          "cannot be safely inspected."};
  }
  return std::nullopt;
}

std::expected<std::string, GuiActionBlock> check_gui_target_boundary(
    std::string_view capability_id, const ComputerUseInteractionBoundary& b,
    const std::optional<std::string>& requested_tier,
    const std::optional<std::string>& expected_window_signature) {
  const auto block = [](std::string code, std::string message) {
    return std::unexpected(GuiActionBlock{std::move(code), std::move(message)});
  };
  if (!b.locked || !b.user_visible) {
    return block("target_not_matched",
                 "Computer Use GUI action requires a locked, user-visible target boundary.");
  }
  if (blank(b.session_id)) {
    return block("target_not_matched", "Computer Use GUI action requires an active bound session.");
  }
  if (!b.app_name && !b.bundle_id && !b.window_title && !b.target_pid) {
    return block("target_not_matched",
                 "Computer Use GUI action requires an app, bundle, window, or target pid "
                 "boundary.");
  }
  if ((capability_id == "computer.coordinate.drag" ||
       capability_id == "computer.coordinate.click") &&
      !b.rect) {
    return block("target_rect_unavailable",
                 "Computer Use coordinate fallback requires a target-window local boundary "
                 "rectangle.");
  }
  std::string tier = resolve_app_policy_tier(b, requested_tier);
  if (!capability_allowed_for_app_tier(tier, capability_id)) {
    return block("policy_tier_blocked",
                 "Computer Use GUI app policy does not allow this action for the target app.");
  }
  const auto session = read_computer_use_session();
  if (!session || session->status != "active") {
    return block("target_not_matched", "Computer Use GUI action requires an active session.");
  }
  if (*b.session_id != session->id) {
    return block("target_not_matched",
                 "Computer Use GUI action target does not match the active session.");
  }
  if (!session->target_signature ||
      computer_use_target_signature(b) != *session->target_signature) {
    return block("target_not_matched",
                 "Computer Use GUI action boundary no longer matches the active target.");
  }
  const auto& observation = session->last_observation;
  if (!observation) {
    return block("missing_pre_observation",
                 "Computer Use GUI action requires a pre-action target-window observation.");
  }
  if (observation_is_stale(observation->captured_at)) {
    return block("stale_observation",
                 "Computer Use GUI action requires a fresh target-window observation.");
  }
  if (!blank(expected_window_signature) &&
      observation->window_signature != *expected_window_signature) {
    return block("stale_observation",
                 "Computer Use GUI action observation does not match the expected window "
                 "signature.");
  }
  if (auto unsafe = check_windows_driver_safety(observation->driver_diagnostics)) {
    return std::unexpected(std::move(*unsafe));
  }
  return tier;
}

}  // namespace nuvra::domain::workflow_capabilities
