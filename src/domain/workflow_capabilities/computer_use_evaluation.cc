// The evaluation of one computer-use request against the catalogue, the work bar, the
// permissions, the confirmation rules and its boundary.
#include "domain/workflow_capabilities/computer_use_evaluation.h"

#include <algorithm>
#include <cmath>

#include <boost/json.hpp>

#include "domain/computer_use/authorized_apps.h"
#include "utils/text.h"

namespace nuvra::domain::workflow_capabilities {
namespace json = boost::json;
namespace cu = nuvra::domain::computer_use;

namespace {

using PC = ComputerUsePermissionCategory;
using CP = ComputerUseConfirmationPolicy;
using P = ComputerUseSystemPermission;

// Judges a computer-use request against its catalogue entry and collects the reasons that speak
// against it before one decision is chosen. The public entry points all go through evaluate, which
// looks up the capability and then checks the request id, desktop, permissions, confirmation and
// boundary in that order. The decision is picked afterwards by rank, not by which reason came
// first. Two answers come from outside the request, the active session and the list of authorized
// apps, so a decision describes the moment of the call. The coordinate functions at the end stand
// apart from this path and work on a boundary rectangle alone.
const ComputerUsePolicyReason kCapabilityUnknown{"capability_unknown", "error",
                                                 "Computer Use capability is not registered."};
const ComputerUsePolicyReason kRequestIdRequired{"request_id_required", "error",
                                                 "Computer Use requestId is required."};
const ComputerUsePolicyReason kRequiresDesktopMode{"requires_desktop_mode", "error",
                                                   "Computer Use requires Nuvra Desktop."};
const ComputerUsePolicyReason kWorkBarUnavailable{
    "windows_work_bar_unavailable", "error",
    "Windows Work Bar is unavailable. Start Nuvra Work Bar in the signed-in desktop session."};
const ComputerUsePolicyReason kInputDesktopUnavailable{
    "windows_input_desktop_unavailable", "error",
    "Windows Work Bar needs an unlocked interactive desktop."};
const ComputerUsePolicyReason kMissingSystemPermission{
    "missing_system_permission", "error",
    "Required system permission is missing or not yet verified."};
// The one reason with severity "warning"; it leads to a decision of its own and so is not among
// the blocking codes.
const ComputerUsePolicyReason kConfirmationRequired{
    "confirmation_required", "warning", "This Computer Use action requires local confirmation."};
const ComputerUsePolicyReason kNuvraSurfaceTargetBlocked{
    "nuvra_surface_target_blocked", "error",
    "Computer Use cannot target Nuvra's own window through an external app/window boundary. Use "
    "NuvraSurface mode instead."};
const ComputerUsePolicyReason kBoundaryInvalid{"interaction_boundary_invalid", "error",
                                               "Computer Use hot zone boundary is invalid."};
const ComputerUsePolicyReason kBoundaryRequired{
    "interaction_boundary_required", "error",
    "Active Computer Use control requires a locked, user-visible hot zone boundary."};
const ComputerUsePolicyReason kActiveSessionRequired{
    "active_session_required", "error",
    "Active Computer Use control requires an active session overlay."};

// Matched by text against the codes above, so a code must be changed in both places or its reason
// stops blocking. Missing permission and confirmation are left out because they have their own
// decisions.
constexpr std::string_view kBlockingCodes[] = {"requires_desktop_mode",
                                               "windows_input_desktop_unavailable",
                                               "windows_work_bar_unavailable",
                                               "request_id_required",
                                               "interaction_boundary_required",
                                               "interaction_boundary_invalid",
                                               "nuvra_surface_target_blocked",
                                               "active_session_required",
                                               "capability_unknown"};

constexpr std::string_view kPromptDescription =
    "Review and confirm this Computer Use action before Nuvra touches the desktop.";

// A category listed here must bring a boundary that matches the active session. Whatever is not
// listed counts as passive, where the boundary is optional, so a new category that acts on the
// desktop has to be added.
bool is_active_control(PC category) {
  switch (category) {
    case PC::kDesktopWindowFocus:
    case PC::kDesktopCoordinateControl:
    case PC::kDesktopElementControl:
    case PC::kLocalCommandRun:
    case PC::kClipboardWrite:
    case PC::kDesktopTextInput:
    case PC::kDesktopHotkey:
      return true;
    default:
      return false;
  }
}

bool non_blank(const std::optional<std::string>& text) { return text && !is_blank(*text); }

// The first present of the texts must not be blank.
bool first_present_non_blank(std::initializer_list<const std::optional<std::string>*> texts) {
  // The first text that has a value decides, even a blank one: a bundle id of " " with the app
  // name "Editor" gives false, and the name is not looked at.
  for (const auto* text : texts) {
    if (text->has_value()) return !is_blank(**text);
  }
  return false;
}

// The finite tests matter for the size, as an infinite width would pass `> 0`. The origin may be
// negative; only width and height must be positive.
bool rect_is_usable(const std::optional<ComputerUseBoundaryRect>& rect) {
  return rect && std::isfinite(rect->x) && std::isfinite(rect->y) && std::isfinite(rect->width) &&
         std::isfinite(rect->height) && rect->width > 0 && rect->height > 0;
}

// Walks down one key at a time and stops at the first step that is absent or not an object. The
// value at the end must be the boolean true; 1 or "true" counts as false.
bool is_true_at(const json::value& reply, std::initializer_list<std::string_view> path) {
  const json::value* at = &reply;
  for (std::string_view key : path) {
    const auto* object = at->if_object();
    at = object ? object->if_contains(key) : nullptr;
    if (!at) return false;
  }
  return at->is_bool() && at->get_bool();
}

// The view points into `input`, which must outlive it. A value that is not a string counts as
// absent, while an empty string counts as present.
std::optional<std::string_view> input_text(const json::value& input, std::string_view key) {
  const auto* object = input.if_object();
  const auto* value = object ? object->if_contains(key) : nullptr;
  if (!value || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_string());
}

// The authorized-app test comes before the policy, so for an entry that allows such apps it waives
// the confirmation whatever the policy says. The app list is consulted only when the entry allows
// it.
bool confirmation_required(const ComputerUseCapabilityDescriptor& entry,
                           const ComputerUseRequestEnvelope& request) {
  if (entry.target_policy.allow_allowlisted_apps && computer_use_request_target_authorized(request))
    return false;
  const auto& confirmation = request.confirmation;
  switch (entry.confirmation_policy) {
    case CP::kNone:
      return false;
    case CP::kFirstUsePerRun:
    case CP::kAlways:
    case CP::kAlwaysWithPreview:
      return !(confirmation && confirmation->confirmed);
    // The `confirmed` flag does not count for this policy: a request with confirmed true and no
    // approval record id still needs approval.
    case CP::kWorkflowApprovalRequired:
      return !(confirmation && confirmation->approval_record_id);
  }
  // A policy value without a case above asks for confirmation, the stricter answer.
  return true;
}

ComputerUseConfirmationPrompt confirmation_prompt(const ComputerUseCapabilityDescriptor& entry,
                                                  const json::value& input) {
  ComputerUseConfirmationPrompt prompt{.title = entry.title,
                                       .description = std::string(kPromptDescription)};
  // A path wins over a url, and the fixed text stands in when the input has neither as a string.
  if (auto path = input_text(input, "path")) {
    prompt.target_summary = std::string(*path);
  } else if (auto url = input_text(input, "url")) {
    prompt.target_summary = std::string(*url);
  } else {
    prompt.target_summary = "Current desktop context";
  }
  // The preview is cut to 160 characters, as the text comes from the request and may be of any
  // length. Without a text, a policyId of "p1" shows as "policyId=p1"; without either the preview
  // stays empty.
  if (auto text = input_text(input, "text")) {
    prompt.input_preview = std::string(truncate_chars(*text, 160));
  } else if (auto policy = input_text(input, "policyId")) {
    prompt.input_preview = "policyId=" + std::string(*policy);
  }
  // Follows from the entry's policy alone, not from what the input asks for.
  prompt.destructive = entry.confirmation_policy == CP::kWorkflowApprovalRequired;
  return prompt;
}

// Both sides are compared as keys built by computer_use_app_key, so `key` must come from that
// function too. Entries whose authorization is off are passed over.
bool authorized_key_held(const std::string& key, std::optional<std::string_view> app_name) {
  const bool pid_key = key.starts_with("bundle:windows:pid:");
  for (const cu::ComputerUseAuthorizedApp& app : cu::load_computer_use_authorized_apps().apps) {
    if (!app.authorized) continue;
    if (cu::computer_use_app_key(app.bundle_id, app.app_name, app.path) != key) continue;
    // A process id is reused; the name must also agree.
    if (pid_key &&
        (!app_name || ascii_lowercase(trim(app.app_name)) != ascii_lowercase(trim(*app_name)))) {
      // Goes on instead of giving up, since a later entry may have the same key and the agreeing
      // name. For a process id key without an app name no entry can match.
      continue;
    }
    return true;
  }
  return false;
}

}  // namespace

std::string_view computer_use_decision_display_name(ComputerUseDecision decision) {
  switch (decision) {
    case ComputerUseDecision::kAllowed:
      return "Allowed";
    case ComputerUseDecision::kNeedsPermission:
      return "NeedsPermission";
    case ComputerUseDecision::kNeedsConfirmation:
      return "NeedsConfirmation";
    case ComputerUseDecision::kNeedsWorkflowApproval:
      return "NeedsWorkflowApproval";
    case ComputerUseDecision::kBlocked:
      return "Blocked";
  }
  // Reached only by a value outside the enum, which then reads as the strictest decision.
  return "Blocked";
}

bool ComputerUsePolicyDecision::has_reason(std::string_view code) const {
  return std::any_of(reasons.begin(), reasons.end(),
                     [&](const ComputerUsePolicyReason& r) { return r.code == code; });
}

// Only these exact spellings are folded, case included; " computer.element.selectItem " becomes
// "computer.element.select". Any other id comes back trimmed, and whether it exists is left to the
// lookup.
std::string fold_computer_use_capability_alias(std::string_view capability_id) {
  const std::string_view id = trim(capability_id);
  if (id == "computer.element.setValue") return "computer.element.set_value";
  if (id == "computer.app.recoverWindow" || id == "computer.app.recover.window")
    return "computer.app.recover_window";
  if (id == "computer.element.selectItem") return "computer.element.select";
  return std::string(id);
}

std::optional<ComputerUseCapabilityDescriptor> find_computer_use_capability(
    std::string_view capability_id) {
  const std::string id = fold_computer_use_capability_alias(capability_id);
  for (ComputerUseCapabilityDescriptor& entry : computer_use_capability_catalog()) {
    // Moving the entry out requires the catalogue to be a fresh copy for each call; from a shared
    // one it would strip the entry's texts for later lookups.
    if (entry.capability_id == id) return std::move(entry);
  }
  return std::nullopt;
}

boost::json::object computer_use_capability_policy_json(std::string_view capability_id) {
  if (auto entry = find_computer_use_capability(capability_id)) {
    return boost::json::object{{"sensitivity", to_json_value(entry->sensitivity)},
                               {"artifactPolicy", to_json_value(entry->artifact_policy)},
                               {"cloudSyncPolicy", to_json_value(entry->cloud_sync_policy)},
                               {"sharePolicy", to_json_value(entry->share_policy)}};
  }
  // An unknown id gets the same four keys as a known one, so a caller can read them without
  // testing for absence.
  return boost::json::object{{"sensitivity", "none"},
                             {"artifactPolicy", "none"},
                             {"cloudSyncPolicy", "never"},
                             {"sharePolicy", "never"}};
}

// "nuvra" may stand anywhere in the name, in any case, while the overlay label must be the whole
// trimmed name. An absent or blank name gives false.
bool names_nuvra_surface(std::optional<std::string_view> name) {
  if (!name) return false;
  const std::string lowered = ascii_lowercase(trim(*name));
  return !lowered.empty() &&
         (lowered.find("nuvra") != std::string::npos || lowered == "computer-use-overlay");
}

// Which fields must be filled depends on the mode: an app needs its bundle id or name, a window
// may also be named by its title, and a rectangle needs a positive, finite size. The last two
// modes need no target, and any other mode text is refused.
bool boundary_is_locked_and_visible(const ComputerUseInteractionBoundary& b) {
  if (!b.locked || !b.user_visible || !b.mode) return false;
  const std::string_view mode = *b.mode;
  if (mode == "target_app") return first_present_non_blank({&b.bundle_id, &b.app_name});
  if (mode == "target_window") {
    return first_present_non_blank({&b.window_title, &b.bundle_id, &b.app_name});
  }
  if (mode == "target_rect") return rect_is_usable(b.rect);
  return mode == "nuvra_surface" || mode == "isolated_runtime";
}

bool boundary_targets_nuvra_surface(const ComputerUseInteractionBoundary& b) {
  // This exact title is let through first because it contains "nuvra" and could otherwise match in
  // the last line.
  if (b.window_title && ascii_lowercase(trim(*b.window_title)) == "nuvra computer use harness") {
    return false;
  }
  if (b.mode && (*b.mode == "nuvra_surface" || *b.mode == "isolated_runtime")) return false;
  // The app's identity is tested before the title, because a title can mention the program while
  // belonging to another one.
  if (names_nuvra_surface(b.bundle_id) || names_nuvra_surface(b.app_name)) return true;
  // A foreign bundle id settles the question: "com.example.editor" with the window title "Nuvra
  // notes" is not blocked.
  if (non_blank(b.bundle_id)) return false;
  // The app name settles it only when no bundle id was sent at all. With a bundle id present but
  // blank, the window title still decides.
  if (!b.bundle_id && non_blank(b.app_name)) return false;
  return names_nuvra_surface(b.window_title);
}

// The request's id is trimmed before the comparison, the session's is taken as stored. The locked
// and visible flags tested here are the session's own; those of the request are judged by
// boundary_is_locked_and_visible.
bool boundary_matches_active_session(const ComputerUseInteractionBoundary& boundary) {
  if (!non_blank(boundary.session_id)) return false;
  const auto session = active_computer_use_session();
  if (!session || session->id != trim(*boundary.session_id) || session->status != "active")
    return false;
  return session->boundary.mode == boundary.mode && session->boundary.locked &&
         session->boundary.user_visible;
}

// The key is built from the bundle id alone when there is one, and from the app name otherwise.
// The name is passed on in both cases, because a process id key also needs it to agree.
bool computer_use_target_app_authorized(const ComputerUseInteractionBoundary& boundary) {
  if (!non_blank(boundary.bundle_id) && !non_blank(boundary.app_name)) return false;
  const std::string key =
      non_blank(boundary.bundle_id)
          ? cu::computer_use_app_key(boundary.bundle_id, std::nullopt, std::nullopt)
          : cu::computer_use_app_key(std::nullopt, boundary.app_name, std::nullopt);
  return authorized_key_held(key, boundary.app_name);
}

bool computer_use_request_target_authorized(const ComputerUseRequestEnvelope& request) {
  // A boundary that names an app has the last word: if that app is not authorized, an authorized
  // one in the input does not help. The input is consulted only when the boundary is absent or
  // names no app.
  if (const auto& b = request.interaction_boundary;
      b && (non_blank(b->bundle_id) || non_blank(b->app_name))) {
    return computer_use_target_app_authorized(*b);
  }
  const auto bundle = input_text(request.input, "bundleId");
  auto name = input_text(request.input, "appName");
  // "app" is the second spelling of the name and is read only when "appName" is absent or not a
  // string.
  if (!name) name = input_text(request.input, "app");
  const auto path = input_text(request.input, "path");
  // With nothing to identify the app there is no key to look up, so the answer is no.
  if (!bundle && !name && !path) return false;
  return authorized_key_held(cu::computer_use_app_key(bundle, name, path), name);
}

// The rectangle's own x and y play no part, since the point is counted from its top left corner.
// With a width of 800, an x of 799.5 is inside and 800 is outside.
bool point_in_boundary_rect(const std::optional<ComputerUseBoundaryRect>& rect, double x,
                            double y) {
  if (!rect || !std::isfinite(rect->width) || !std::isfinite(rect->height) || rect->width <= 0 ||
      rect->height <= 0) {
    return false;
  }
  return std::isfinite(x) && std::isfinite(y) && x >= 0 && x < rect->width && y >= 0 &&
         y < rect->height;
}

std::expected<ScreenPoint, std::string> window_local_point_to_screen(
    const std::optional<ComputerUseBoundaryRect>& rect, ScreenPoint point) {
  // This test also covers an absent rectangle, so `rect` can be read below. For a rectangle at
  // (100, 50) of 800 by 600, the point (20, 30) becomes (120, 80).
  if (!point_in_boundary_rect(rect, point.x, point.y)) {
    return std::unexpected(std::string("coordinate_out_of_boundary"));
  }
  return ScreenPoint{rect->x + point.x, rect->y + point.y};
}

// Both ends must lie inside, so no drag is given back with only one end converted. The start is
// tested first and its error wins.
std::expected<std::pair<ScreenPoint, ScreenPoint>, std::string> window_local_drag_to_screen(
    const std::optional<ComputerUseBoundaryRect>& rect, ScreenPoint from, ScreenPoint to) {
  auto start = window_local_point_to_screen(rect, from);
  if (!start) return std::unexpected(start.error());
  auto end = window_local_point_to_screen(rect, to);
  if (!end) return std::unexpected(end.error());
  return std::pair{*start, *end};
}

namespace {

// The evaluation; without `probe_input_desktop` the work bar is not asked, and only the mode
// of a desktop capability is checked.
ComputerUsePolicyDecision evaluate(const ComputerUseRequestEnvelope& request,
                                   const WorkBarPermissionsProbe& probe,
                                   const std::vector<ComputerUseCapabilityDescriptor>& catalog,
                                   bool probe_input_desktop) {
  ComputerUsePolicyDecision report{.request_id = request.request_id,
                                   .capability_id = request.capability_id};
  const std::string id = fold_computer_use_capability_alias(request.capability_id);
  const auto found = std::find_if(catalog.begin(), catalog.end(),
                                  [&](const auto& entry) { return entry.capability_id == id; });
  if (found == catalog.end()) {
    // The decision is not set on this path: it keeps its initial value kBlocked, and the policies
    // keep their zero values. No other check runs, as each needs the entry.
    report.reasons.push_back(kCapabilityUnknown);
    return report;
  }
  const ComputerUseCapabilityDescriptor* entry = &*found;
  // From here on the report carries the catalogue's spelling in place of an alias; an unknown id
  // above keeps the spelling of the request.
  report.capability_id = entry->capability_id;
  auto& reasons = report.reasons;

  // A blank id blocks the request, yet the checks go on so that the caller learns the other
  // problems in the same answer.
  if (is_blank(request.request_id)) reasons.push_back(kRequestIdRequired);

  if (entry->requires_desktop) {
    // In the wrong mode the work bar is not asked, so only one of the three desktop reasons can
    // appear.
    if (request.mode != "desktop") {
      reasons.push_back(kRequiresDesktopMode);
    } else if (probe_input_desktop) {
      // An empty probe function counts like a failed one. A reply must have both flags true under
      // driver.inputDesktop; a reply that lacks one gives the input desktop reason, not the
      // unavailable work bar.
      if (auto reply = probe ? probe() : std::nullopt; !reply) {
        reasons.push_back(kWorkBarUnavailable);
      } else if (!is_true_at(*reply, {"driver", "inputDesktop", "available"}) ||
                 !is_true_at(*reply, {"driver", "inputDesktop", "isDefault"})) {
        reasons.push_back(kInputDesktopUnavailable);
      }
    }
  }

  // The three permissions named here and kNone are not reported; any other one the entry requires
  // goes into the missing list without a query to the system.
  for (P permission : entry->required_system_permissions) {
    if (permission != P::kWindowsDesktopInputControl &&
        permission != P::kWindowsForegroundWindowContext &&
        permission != P::kWindowsOpenFilesAndApps && permission != P::kNone) {
      report.missing_system_permissions.push_back(permission);
    }
  }
  if (!report.missing_system_permissions.empty()) reasons.push_back(kMissingSystemPermission);

  // Asked once and kept, so that the reason, the decision and the prompt agree even if the list of
  // authorized apps changes meanwhile.
  const bool needs_confirmation = confirmation_required(*entry, request);
  if (needs_confirmation) reasons.push_back(kConfirmationRequired);

  const auto& boundary = request.interaction_boundary;
  if (is_active_control(entry->permission_category)) {
    if (!boundary) {
      reasons.push_back(kBoundaryRequired);
    } else {
      // The three tests are independent for active control, so one boundary can collect up to
      // three reasons.
      if (boundary_targets_nuvra_surface(*boundary)) reasons.push_back(kNuvraSurfaceTargetBlocked);
      if (!boundary_is_locked_and_visible(*boundary)) reasons.push_back(kBoundaryInvalid);
      if (!boundary_matches_active_session(*boundary)) reasons.push_back(kActiveSessionRequired);
    }
  } else if (boundary) {
    // For a passive capability the boundary may be left out and needs no session, but one that is
    // sent must still be valid. Here an invalid boundary hides the second test, so at most one
    // reason is added.
    if (!boundary_is_locked_and_visible(*boundary)) {
      reasons.push_back(kBoundaryInvalid);
    } else if (boundary_targets_nuvra_surface(*boundary)) {
      reasons.push_back(kNuvraSurfaceTargetBlocked);
    }
  }

  const bool blocked = std::any_of(reasons.begin(), reasons.end(), [](const auto& reason) {
    return std::find(std::begin(kBlockingCodes), std::end(kBlockingCodes), reason.code) !=
           std::end(kBlockingCodes);
  });
  // Tested apart from needs_confirmation, which an authorized app can switch off. A capability
  // under workflow approval therefore still needs its record id.
  const bool approval_missing = entry->confirmation_policy == CP::kWorkflowApprovalRequired &&
                                !(request.confirmation && request.confirmation->approval_record_id);
  // The order of the branches is the rank. A request in the wrong mode that also lacks its
  // confirmation has both reasons and is kBlocked, because confirming it would not make it run.
  if (blocked) {
    report.decision = ComputerUseDecision::kBlocked;
  } else if (!report.missing_system_permissions.empty()) {
    report.decision = ComputerUseDecision::kNeedsPermission;
  } else if (approval_missing) {
    report.decision = ComputerUseDecision::kNeedsWorkflowApproval;
  } else if (needs_confirmation) {
    report.decision = ComputerUseDecision::kNeedsConfirmation;
  } else {
    report.decision = ComputerUseDecision::kAllowed;
  }

  // Depends on the confirmation alone, so a blocked report can carry a prompt as well; callers
  // must go by the decision.
  if (needs_confirmation) report.confirmation_prompt = confirmation_prompt(*entry, request.input);
  report.required_system_permissions = entry->required_system_permissions;
  report.sensitivity = entry->sensitivity;
  report.artifact_policy = entry->artifact_policy;
  report.cloud_sync_policy = entry->cloud_sync_policy;
  report.share_policy = entry->share_policy;
  return report;
}

}  // namespace

ComputerUsePolicyDecision evaluate_computer_use_request(const ComputerUseRequestEnvelope& request,
                                                        const WorkBarPermissionsProbe& probe) {
  return evaluate(request, probe, computer_use_capability_catalog(), true);
}

ComputerUsePolicyDecision evaluate_computer_use_request(
    const ComputerUseRequestEnvelope& request, const WorkBarPermissionsProbe& probe,
    const std::vector<ComputerUseCapabilityDescriptor>& catalog) {
  // The report holds copies of what it takes from the entry, so the caller's catalogue need only
  // live until this returns.
  return evaluate(request, probe, catalog, true);
}

// The empty probe is never called, because the last argument switches that step off. The desktop
// mode itself is still required where the entry asks for it.
ComputerUseRequestEvaluation computer_use_request_error(const ComputerUseRequestEnvelope& request) {
  const ComputerUsePolicyDecision report =
      evaluate(request, {}, computer_use_capability_catalog(), false);
  ComputerUseRequestEvaluation out;
  // Every reason is either a blocking one or leads to a decision of its own, so an allowed request
  // has no issues.
  for (const auto& reason : report.reasons) out.issues.push_back(reason.code);
  switch (report.decision) {
    // The decision stays empty, which is how the caller sees that the command is admitted.
    case ComputerUseDecision::kAllowed:
      break;
    case ComputerUseDecision::kNeedsPermission:
      out.decision = "permission_missing";
      break;
    case ComputerUseDecision::kNeedsConfirmation:
      out.decision = "confirmation_required";
      break;
    case ComputerUseDecision::kNeedsWorkflowApproval:
      out.decision = "approval_required";
      break;
    // One name covers all blocking causes. A blank request id also gives
    // "active_session_required", and only the issues, here "request_id_required", tell the actual
    // cause.
    case ComputerUseDecision::kBlocked:
      out.decision = "active_session_required";
      break;
  }
  return out;
}

}  // namespace nuvra::domain::workflow_capabilities
