// Computer use over the platform's accessibility facility, with the process-wide session.
#include "domain/workflow_capabilities/computer_use.h"

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "platform/desktop_accessibility.h"
#include "utils/installed_hooks.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::workflow_capabilities {
namespace json = boost::json;
namespace pf = nuvra::platform;

namespace {

// An absent text becomes JSON null while an empty string stays "", so readers of the JSON can tell
// the two apart.
json::value optional_text(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

// These name functions give the text stored in receipt JSON. Their switches have no default, so a
// compiler that checks enum switches can point out a newly added enumerator. The return after the
// switch is reached only for a value outside the enumerators.
std::string_view sensitivity_name(ReceiptDataPolicy::Sensitivity v) {
  using S = ReceiptDataPolicy::Sensitivity;
  switch (v) {
    case S::kNone:
      return "none";
    case S::kLocalPath:
      return "local_path";
    case S::kClipboardText:
      return "clipboard_text";
    case S::kWindowMetadata:
      return "window_metadata";
    case S::kScreenshot:
      return "screenshot";
    case S::kCommandOutput:
      return "command_output";
    case S::kSecretRisk:
      return "secret_risk";
  }
  return "none";
}

std::string_view artifact_policy_name(ReceiptDataPolicy::ArtifactPolicy v) {
  using A = ReceiptDataPolicy::ArtifactPolicy;
  switch (v) {
    case A::kNone:
      return "none";
    case A::kPrivateRunEvidence:
      return "private_run_evidence";
    case A::kCandidateOnly:
      return "candidate_only";
    case A::kPromoteOnUserSave:
      return "promote_on_user_save";
    case A::kPromoteOnWorkflowOutput:
      return "promote_on_workflow_output";
  }
  return "none";
}

// The fallback for a value outside the enumerators is "never", the most restrictive answer, so an
// odd value does not permit syncing.
std::string_view cloud_sync_name(ReceiptDataPolicy::CloudSyncPolicy v) {
  using C = ReceiptDataPolicy::CloudSyncPolicy;
  switch (v) {
    case C::kNever:
      return "never";
    case C::kMetadataOnly:
      return "metadata_only";
    case C::kUserOptIn:
      return "user_opt_in";
  }
  return "never";
}

// An unknown value reads as "not_delivered", so it cannot be mistaken for proof that an action
// reached its target.
std::string_view delivery_name(ReceiptDelivery v) {
  switch (v) {
    case ReceiptDelivery::kDeliveredVerified:
      return "delivered_verified";
    case ReceiptDelivery::kDeliveredUnverified:
      return "delivered_unverified";
    case ReceiptDelivery::kNotDelivered:
      return "not_delivered";
  }
  return "not_delivered";
}

// --- app state JSON ---

json::value frame_json(const std::optional<AppStateFrameResult>& frame) {
  if (!frame) return nullptr;
  return json::object{
      {"height", frame->height}, {"width", frame->width}, {"x", frame->x}, {"y", frame->y}};
}

// Builds the subtree bottom-up by recursion. Every key is written even when its value is absent or
// empty: a leaf gets "children": [] and a missing label gets null. Decoder::element reads these
// same keys, so a renamed key must change in both places.
json::value element_json(const AppStateElementResult& e) {
  json::array actions;
  for (const auto& a : e.actions) actions.emplace_back(a);
  json::array children;
  for (const auto& c : e.children) children.push_back(element_json(c));
  return json::object{{"actions", std::move(actions)},
                      {"children", std::move(children)},
                      {"elementId", e.element_id},
                      {"enabled", e.enabled},
                      {"focused", e.focused},
                      {"frame", frame_json(e.frame)},
                      {"identifier", optional_text(e.identifier)},
                      {"label", optional_text(e.label)},
                      {"role", e.role},
                      {"selected", e.selected},
                      {"valueSummary", optional_text(e.value_summary)}};
}

// Reads an app state leniently and remembers only the first problem. Each helper returns a default
// after a failure and decoding goes on, so a returned value means nothing until the caller has
// checked that `error` is empty. `where` is the path put in front of the message, for example
// "appState.elements[0].children[1]: missing field `role`".
struct Decoder {
  std::string error;
  const json::object* object(const json::value& v, std::string_view where) {
    if (const auto* o = v.if_object()) return o;
    if (error.empty()) error = fmt::format("{}: expected an object", where);
    return nullptr;
  }
  // Null counts as missing. A required field must be present and a string, but it may be empty. An
  // optional field of the wrong type is still an error, not an absent value.
  std::optional<std::string> text(const json::object& o, std::string_view key,
                                  std::string_view where, bool required) {
    const auto* v = o.if_contains(key);
    if (!v || v->is_null()) {
      if (required && error.empty()) error = fmt::format("{}: missing field `{}`", where, key);
      return std::nullopt;
    }
    if (const auto* s = v->if_string()) return std::string(*s);
    if (error.empty()) error = fmt::format("{}.{}: expected a string", where, key);
    return std::nullopt;
  }
  // A missing or null flag is false without an error; only a value of another type, such as 1 or
  // "true", is reported.
  bool flag(const json::object& o, std::string_view key, std::string_view where) {
    const auto* v = o.if_contains(key);
    if (!v || v->is_null()) return false;
    if (const auto* b = v->if_bool()) return *b;
    if (error.empty()) error = fmt::format("{}.{}: expected a boolean", where, key);
    return false;
  }
  // Whole numbers are held by Boost.JSON as signed or unsigned integers rather than doubles, so
  // all three kinds are accepted. Integers beyond 2^53 may be rounded by the conversion. Unlike
  // text and flag, a missing number is an error here.
  std::optional<double> number(const json::object& o, std::string_view key,
                               std::string_view where) {
    const auto* v = o.if_contains(key);
    if (v && v->is_double()) return v->get_double();
    if (v && v->is_int64()) return double(v->get_int64());
    if (v && v->is_uint64()) return double(v->get_uint64());
    if (error.empty()) error = fmt::format("{}.{}: expected a number", where, key);
    return std::nullopt;
  }
  // The frame as a whole may be missing or null, but once present it needs all four numbers.
  // {"x":1,"y":2,"width":3} under "appState.window" records "appState.window.frame.height:
  // expected a number"; the zero put in for the height is a placeholder that the error makes void.
  std::optional<AppStateFrameResult> frame(const json::object& o, std::string_view key,
                                           std::string_view where) {
    const auto* v = o.if_contains(key);
    if (!v || v->is_null()) return std::nullopt;
    const std::string at = fmt::format("{}.{}", where, key);
    const auto* f = object(*v, at);
    if (!f) return std::nullopt;
    AppStateFrameResult out;
    out.x = number(*f, "x", at).value_or(0);
    out.y = number(*f, "y", at).value_or(0);
    out.width = number(*f, "width", at).value_or(0);
    out.height = number(*f, "height", at).value_or(0);
    return out;
  }
  // Decodes one element and, by recursion, its subtree. `depth` is 0 for the elements at the top
  // and grows by one per level. A value that is not an object gives a blank element plus an error,
  // so the caller can still append the result without a check.
  AppStateElementResult element(const json::value& v, const std::string& where, int depth) {
    AppStateElementResult out;
    const auto* o = object(v, where);
    if (!o) return out;
    out.element_id = text(*o, "elementId", where, true).value_or("");
    out.role = text(*o, "role", where, true).value_or("");
    out.label = text(*o, "label", where, false);
    out.identifier = text(*o, "identifier", where, false);
    out.value_summary = text(*o, "valueSummary", where, false);
    out.frame = frame(*o, "frame", where);
    out.enabled = flag(*o, "enabled", where);
    out.focused = flag(*o, "focused", where);
    out.selected = flag(*o, "selected", where);
    if (const auto* a = o->if_contains("actions"); a && !a->is_null()) {
      if (!a->is_array()) {
        if (error.empty()) error = where + ".actions: expected an array";
      } else {
        // Strings are kept and any other item records an error, which later makes the whole decode
        // fail; a partly filled list does not reach the caller of decode_app_state.
        for (const auto& item : a->get_array()) {
          if (const auto* s = item.if_string())
            out.actions.emplace_back(*s);
          else if (error.empty())
            error = where + ".actions: expected strings";
        }
      }
    }
    if (const auto* c = o->if_contains("children"); c && !c->is_null()) {
      // The depth bound keeps hostile or broken nesting from exhausting the stack. An element at
      // depth 65 that has a non-null "children" field fails, even if the array is empty. As
      // element_json writes that field for leaves too, a written tree reads back when it has at
      // most 65 levels (depths 0 to 64).
      if (!c->is_array() || depth > 64) {
        if (error.empty()) error = where + ".children: expected an array";
      } else {
        std::size_t i = 0;
        for (const auto& child : c->get_array())
          out.children.push_back(
              element(child, fmt::format("{}.children[{}]", where, i++), depth + 1));
      }
    }
    return out;
  }
};

// Counts elements at every level, not just the roots: one root with two leaf children gives 1 + (1
// + 1) = 3.
std::size_t count_elements(const std::vector<AppStateElementResult>& elements) {
  std::size_t n = 0;
  for (const auto& e : elements) n += 1 + count_elements(e.children);
  return n;
}

// --- the accessibility-backed calls ---

std::optional<std::string> input_text(const json::value& input, std::string_view key) {
  const auto* o = input.if_object();
  if (!o) return std::nullopt;
  const auto* v = o->if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// Merges two sources field by field. What the action's input names wins, and the interaction
// boundary fills only the gaps: input {"appName":"Editor"} with a boundary naming another app and
// a window title gives "Editor" with the boundary's title. An empty string in the input counts as
// given and blocks the fallback.
pf::DesktopTarget desktop_target(const ComputerUseRequestEnvelope& request) {
  pf::DesktopTarget target;
  target.app_name = input_text(request.input, "appName");
  target.bundle_id = input_text(request.input, "bundleId");
  target.window_title = input_text(request.input, "windowTitle");
  if (const auto& b = request.interaction_boundary) {
    if (!target.app_name) target.app_name = b->app_name;
    if (!target.bundle_id) target.bundle_id = b->bundle_id;
    if (!target.window_title) target.window_title = b->window_title;
    // The pid comes from the boundary alone, and zero or a negative number is dropped, so the
    // target is then found by its names.
    if (b->target_pid && *b->target_pid > 0) target.pid = b->target_pid;
  }
  return target;
}

// Echoes what was asked for, not what the desktop resolved. The pid has no place in this type, and
// url and file_path_label stay absent.
ComputerUseActionTarget action_target(const pf::DesktopTarget& target) {
  ComputerUseActionTarget out;
  out.app_name = target.app_name;
  out.bundle_id = target.bundle_id;
  out.window_title = target.window_title;
  return out;
}

// Starting point for the receipts made here. The outcome fields keep their cautious defaults (not
// performed, not verified, not delivered, not safe to retry), so each caller must set what it can
// vouch for. Cloud sync and sharing keep their default of never.
ComputerUseActionReceipt base_receipt(std::string action, std::string summary) {
  ComputerUseActionReceipt r;
  r.action = std::move(action);
  r.public_summary = std::move(summary);
  r.created_at = now_rfc3339();
  r.policy.sensitivity = ReceiptDataPolicy::Sensitivity::kWindowMetadata;
  r.policy.artifact_policy = ReceiptDataPolicy::ArtifactPolicy::kPrivateRunEvidence;
  return r;
}

// A failure reported by the desktop, or a refused input, is returned as an ordinary result with
// success left false, not as the error side of std::expected. Callers must therefore check both
// that a result came back and that its success is true. The error's message also becomes the
// receipt's public summary, so it must be fit to show.
ComputerUseResult failed_result(const ComputerUseRequestEnvelope& request,
                                const pf::DesktopAccessError& error) {
  ComputerUseResult out;
  out.error = ComputerUseFailure{error.code, error.message};
  out.summary = error.message;
  auto receipt = base_receipt(request.capability_id, error.message);
  receipt.blocker_code = error.code;
  receipt.retry_safe = true;
  out.receipt = std::move(receipt);
  return out;
}

// Copies the platform's element tree into the domain's form. `redacted` is one running total
// shared by the whole recursion and by all roots, so the caller must start it at zero and pass the
// same variable each time.
AppStateElementResult convert(const pf::AccessibleElement& e, std::size_t& redacted) {
  AppStateElementResult out;
  out.element_id = e.element_id;
  out.role = e.role;
  out.label = e.label;
  out.identifier = e.identifier;
  out.value_summary = e.value_summary;
  // Redaction is recognised by the summary text itself being exactly "redacted"; if the platform
  // side changes that word, the count silently drops to zero.
  if (e.value_summary == "redacted") ++redacted;
  if (e.frame)
    out.frame = AppStateFrameResult{e.frame->x, e.frame->y, e.frame->width, e.frame->height};
  out.actions = e.actions;
  out.enabled = e.enabled;
  out.focused = e.focused;
  out.selected = e.selected;
  for (const auto& c : e.children) out.children.push_back(convert(c, redacted));
  return out;
}

// FNV-1a over what identifies the window's layout (not its values), so a typed value leaves
// the signature unchanged while a different window or tree does not.
void mix(std::uint64_t& h, std::string_view text) {
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // The extra 0xff byte ends each text, so that "ab" followed by "c" hashes differently from "a"
  // followed by "bc". That byte does not occur in valid UTF-8.
  h ^= 0xff;
  h *= 1099511628211ull;
}
// Feeds each element before its children, in the order the platform lists them, so reordered
// siblings change the result. Labels, frames, states and values are left out. A missing identifier
// hashes like an empty one.
void mix_elements(std::uint64_t& h, const std::vector<pf::AccessibleElement>& elements) {
  for (const auto& e : elements) {
    mix(h, e.element_id);
    mix(h, e.role);
    mix(h, e.identifier.value_or(""));
    mix_elements(h, e.children);
  }
}
// Covers the pid and the title as well as the elements, so restarting the application or changing
// its window title gives a new signature. The result is "win-" and 16 hex digits.
// observe_app_state hands it out and set_element_value computes it again to compare, so both must
// use this same function.
std::string window_signature(const pf::AccessibleWindow& window) {
  std::uint64_t h = 14695981039346656037ull;
  mix(h, std::to_string(window.pid));
  mix(h, window.title.value_or(""));
  mix_elements(h, window.elements);
  return fmt::format("win-{:016x}", h);
}

// The millisecond time alone could repeat for two quick observations; the process-wide counter,
// which starts at 1, keeps the ids apart. The increment is atomic, so no lock is needed.
std::string next_state_id() {
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("state-{}-{}", now_epoch_millis(), ++counter);
}

// Depth-first search in which a parent is tested before its children and the first match wins if
// ids repeat. The pointer leads into the caller's tree and is valid only while that tree lives
// unchanged.
const pf::AccessibleElement* find_element(const std::vector<pf::AccessibleElement>& elements,
                                          std::string_view id) {
  for (const auto& e : elements) {
    if (e.element_id == id) return &e;
    if (const auto* found = find_element(e.children, id)) return found;
  }
  return nullptr;
}

// Adds nothing, because the accessibility behaviour sits in the base class's virtual methods. A
// replacement that overrides just one of them keeps the real desktop behaviour for the others.
class AccessibilityCalls final : public ComputerUseCalls {};

// Holds a borrowed pointer, null when nothing is installed. The atomic protects the swap of the
// pointer, not the lifetime of the object behind it.
std::atomic<const ComputerUseCalls*>& installed_calls() {
  static std::atomic<const ComputerUseCalls*> slot{nullptr};
  return slot;
}

struct SessionDesktopCell {
  std::mutex mutex;
  std::shared_ptr<const ComputerUseSessionDesktop> desktop;
};
SessionDesktopCell& session_desktop_cell() {
  static SessionDesktopCell cell;
  return cell;
}
// Copies the shared_ptr under the lock and returns it, so the desktop's methods run without the
// cell's mutex and the object stays alive for the caller even if another one is installed
// meanwhile.
std::shared_ptr<const ComputerUseSessionDesktop> session_desktop() {
  std::lock_guard lock(session_desktop_cell().mutex);
  return session_desktop_cell().desktop;
}

std::mutex& session_lock() { return computer_use_store_mutex(); }
std::optional<ComputerUseSession>& session_slot() { return computer_use_store_slot(); }

// Call only with session_lock() held, since it reads the shared slot. A paused session still
// counts as live; only "aborted" frees the slot for a new start.
bool stored_and_live() { return session_slot() && session_slot()->status != "aborted"; }

}  // namespace

// The mutex, like the slot below, is allocated once and not deleted, so code that still runs while
// static objects are being destroyed can use it.
std::mutex& computer_use_store_mutex() {
  static auto* lock = new std::mutex();
  return *lock;
}
std::optional<ComputerUseSession>& computer_use_store_slot() {
  static auto* slot = new std::optional<ComputerUseSession>();
  return *slot;
}

ComputerUseRequestEnvelope build_workflow_computer_use_envelope(
    const WorkflowComputerUseContext& context, std::string request_id, std::string capability_id,
    boost::json::value input) {
  ComputerUseRequestEnvelope out;
  out.request_id = std::move(request_id);
  out.capability_id = std::move(capability_id);
  out.run_id = context.run.id;
  out.workflow_id = context.run.workflow_id;
  out.workflow_node_id = context.node.id;
  out.project_id = context.run.project_id;
  out.company_id = context.run.company_id;
  out.input = std::move(input);
  out.confirmation = context.confirmation;
  out.interaction_boundary = context.interaction_boundary;
  out.approval = context.approval;
  out.mode = "desktop";
  out.caller = "workflow";
  return out;
}

// All five keys are present, with null for an absent field, so readers need not test for missing
// keys.
json::object gui_action_target_to_json(const ComputerUseActionTarget& target) {
  return json::object{{"appName", optional_text(target.app_name)},
                      {"bundleId", optional_text(target.bundle_id)},
                      {"windowTitle", optional_text(target.window_title)},
                      {"url", optional_text(target.url)},
                      {"filePathLabel", optional_text(target.file_path_label)}};
}

// "alreadySatisfied" is written only when true; a reader must take its absence as false.
void receipt_delivery_fields_to_json(const ComputerUseActionReceipt& receipt, json::object& out) {
  out["delivery"] = delivery_name(receipt.delivery);
  out["retrySafe"] = receipt.retry_safe;
  if (receipt.already_satisfied) out["alreadySatisfied"] = true;
}

// hitTestPassed has three states: null means no hit test was recorded, which differs from false.
// The delivery fields are added at the end by the shared helper, so their spelling is defined in
// one place.
json::object computer_use_receipt_to_json(const ComputerUseActionReceipt& r) {
  json::object out{
      {"action", r.action},
      {"actionPerformed", r.action_performed},
      {"admissionCategory", optional_text(r.admission_category)},
      {"blockerCode", optional_text(r.blocker_code)},
      {"createdAt", r.created_at},
      {"hitTestPassed", r.hit_test_passed ? json::value(*r.hit_test_passed) : json::value()},
      {"policy",
       json::object{{"artifactPolicy", artifact_policy_name(r.policy.artifact_policy)},
                    {"cloudSyncPolicy", cloud_sync_name(r.policy.cloud_sync_policy)},
                    {"sensitivity", sensitivity_name(r.policy.sensitivity)},
                    {"sharePolicy", r.policy.share_policy == ReceiptDataPolicy::SharePolicy::kNever
                                        ? "never"
                                        : "user_opt_in_after_promotion"}}},
      {"postObservationRef", optional_text(r.post_observation_ref)},
      {"preObservationRef", optional_text(r.pre_observation_ref)},
      {"privateSummary", optional_text(r.private_summary)},
      {"publicSummary", r.public_summary},
      {"strategy", optional_text(r.strategy)},
      {"targetMatched", r.target_matched},
      {"targetSummary", optional_text(r.target_summary)},
      {"verified", r.verified}};
  receipt_delivery_fields_to_json(r, out);
  return out;
}

// Related windows are known only by number, so they are written as that many empty objects: a
// count of 2 gives [{}, {}]. decode_app_state gets the count back from the array's length.
json::value app_state_to_json(const AppStateResult& state) {
  json::array elements;
  for (const auto& e : state.elements) elements.push_back(element_json(e));
  return json::object{
      {"app", json::object{{"name", optional_text(state.app_name)}, {"pid", state.process_id}}},
      {"elements", std::move(elements)},
      {"redaction", json::object{{"redactedCount", state.redacted_count}}},
      {"relatedWindows", json::array(state.related_window_count, json::object{})},
      {"stateId", state.state_id},
      {"window", json::object{{"frame", frame_json(state.window_frame)},
                              {"title", optional_text(state.window_title)}}},
      {"windowSignature", state.window_signature}};
}

// Reads through one Decoder and looks at its error once at the end, so a problem deep in the tree
// still discards the whole state. "stateId" and "windowSignature" are required; a missing app,
// window or elements field leaves the defaults.
std::expected<AppStateResult, std::string> decode_app_state(const json::value& value) {
  Decoder d;
  AppStateResult out;
  const auto* o = d.object(value, "appState");
  if (!o) return std::unexpected(d.error);
  out.state_id = d.text(*o, "stateId", "appState", true).value_or("");
  out.window_signature = d.text(*o, "windowSignature", "appState", true).value_or("");
  if (const auto* app = o->if_contains("app"); app && !app->is_null()) {
    if (const auto* a = d.object(*app, "appState.app")) {
      out.app_name = d.text(*a, "name", "appState.app", false);
      // A pid of another type is skipped without an error, which leaves process_id at 0. The
      // related windows below are treated in the same way.
      if (const auto* pid = a->if_contains("pid"); pid && pid->is_int64())
        out.process_id = pid->get_int64();
    }
  }
  if (const auto* window = o->if_contains("window"); window && !window->is_null()) {
    if (const auto* w = d.object(*window, "appState.window")) {
      out.window_title = d.text(*w, "title", "appState.window", false);
      out.window_frame = d.frame(*w, "frame", "appState.window");
    }
  }
  if (const auto* elements = o->if_contains("elements"); elements && !elements->is_null()) {
    if (!elements->is_array())
      return std::unexpected(std::string("appState.elements: expected an array"));
    std::size_t i = 0;
    for (const auto& e : elements->get_array())
      out.elements.push_back(d.element(e, fmt::format("appState.elements[{}]", i++), 0));
  }
  if (const auto* related = o->if_contains("relatedWindows"); related && related->is_array())
    out.related_window_count = related->get_array().size();
  if (!d.error.empty()) return std::unexpected(d.error);
  return out;
}

std::size_t count_app_state_elements(const AppStateResult& state) {
  return count_elements(state.elements);
}

// --- sessions ---

std::optional<ComputerUseSession> active_computer_use_session() {
  std::lock_guard lock(session_lock());
  if (!stored_and_live()) return std::nullopt;
  return session_slot();
}

// Runs in three stages: ask the desktop whether the boundary is acceptable, store the session
// under the lock, then show the overlay without the lock and take the session back out if that
// fails.
std::expected<ComputerUseSession, std::string> start_computer_use_session(
    std::string session_id, ComputerUseInteractionBoundary boundary) {
  const auto desktop = session_desktop();
  // The desktop reads its windows on its main thread, so neither check nor overlay may run
  // under the store's lock, which the main thread takes too.
  if (desktop && boundary.rect) {
    if (auto admitted = desktop->admit(boundary); !admitted)
      return std::unexpected(admitted.error());
  }
  ComputerUseSession session;
  {
    // The test for a live session and the write to the slot share one lock, so of two simultaneous
    // starts only one can succeed. An aborted session is simply overwritten. When a session is
    // live and the rectangle is also missing, the lock-held error is the one returned.
    std::lock_guard lock(session_lock());
    if (stored_and_live())
      return std::unexpected(
          fmt::format("computer_use_session_lock_held: session {} is active", session_slot()->id));
    if (!boundary.rect) return std::unexpected(std::string("computer_use_boundary_rect_missing"));
    session.id = std::move(session_id);
    session.boundary = std::move(boundary);
    session.started_at = now_rfc3339();
    session.created_at = "unix-ms:" + std::to_string(now_epoch_millis());
    session.updated_at = session.created_at;
    // Stores a copy and keeps the local one, which the overlay call and the return value can then
    // use without the lock.
    session_slot() = session;
  }
  if (!desktop) return session;
  // The session is already stored at this point, so a second start is refused while the overlay is
  // still coming up.
  if (auto shown = desktop->show_overlay(session); !shown) {
    {
      std::lock_guard lock(session_lock());
      // The store was unlocked while the overlay was being shown, so the slot may have been
      // emptied or taken by another session by now. Comparing ids keeps this rollback from
      // removing someone else's session.
      if (session_slot() && session_slot()->id == session.id) session_slot().reset();
    }
    // Called although showing failed, so a desktop must accept a request to hide an overlay that
    // never appeared.
    desktop->hide_overlay();
    return std::unexpected("overlay_start_failed: " + shown.error());
  }
  return session;
}

std::expected<std::optional<ComputerUseSession>, std::string> end_computer_use_session(
    std::optional<std::string_view> session_id, std::optional<std::string_view> reason) {
  // Locking is deferred so that it happens inside the try block, where a std::system_error from
  // the mutex becomes an error text instead of leaving the function.
  std::unique_lock lock(session_lock(), std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error&) {
    return std::unexpected(std::string("Computer Use session store is unavailable."));
  }
  auto& slot = session_slot();
  // An aborted session gives none here and remains in the slot.
  if (!stored_and_live()) return std::optional<ComputerUseSession>();
  std::optional<std::string_view> id;
  if (session_id) {
    const auto trimmed = trim(*session_id);
    // Surrounding blanks are ignored and a blank id counts as no id: " s1 " matches session "s1",
    // while "  " ends the session only if it does not require an id.
    if (!trimmed.empty()) id = trimmed;
  }
  const bool mine = id ? *id == slot->id : !slot->requires_id_to_end;
  // Returns a copy of the live session as it stands. A caller must not take a returned session as
  // proof of ending; the ended copy is the one given an end_reason below.
  if (!mine) return slot;
  // `slot` refers to the store itself, so the copy has to be made before the reset empties it.
  ComputerUseSession ended = *slot;
  ended.end_reason = std::string(reason.value_or("turn_cleanup"));
  slot.reset();
  // The overlay is hidden only after unlocking, because the main thread that serves it takes this
  // mutex as well.
  lock.unlock();
  if (const auto desktop = session_desktop()) desktop->hide_overlay();
  return std::optional<ComputerUseSession>(std::move(ended));
}

std::expected<std::optional<ComputerUseSession>, std::string> close_computer_use_session(
    std::string_view session_id, std::string_view reason) {
  // Ending takes the overlay away; no other published state exists here.
  return end_computer_use_session(session_id, reason);
}

// --- calls ---

std::expected<ComputerUseResult, std::string> ComputerUseCalls::open_target(
    const ComputerUseRequestEnvelope& request) const {
  const auto target = desktop_target(request);
  // The pid is used only to learn whether opening worked; the result describes the requested
  // target.
  auto pid = pf::desktop_accessibility().open_application(target);
  if (!pid) return failed_result(request, pid.error());
  ComputerUseResult out;
  out.success = true;
  out.summary = "Target application is open.";
  out.target = action_target(target);
  auto receipt = base_receipt(request.capability_id, out.summary);
  receipt.target_matched = true;
  receipt.action_performed = true;
  receipt.verified = true;
  receipt.delivery = ReceiptDelivery::kDeliveredVerified;
  receipt.retry_safe = true;
  out.receipt = std::move(receipt);
  return out;
}

// Takes a single reading of the window and derives the signature, the element tree and the
// redaction count from it, so they describe the same moment. A later set_element_value can send
// back the signature as "expectedWindowSignature" and the state id as "stateId".
std::expected<ComputerUseResult, std::string> ComputerUseCalls::observe_app_state(
    const ComputerUseRequestEnvelope& request) const {
  const auto target = desktop_target(request);
  auto window = pf::desktop_accessibility().read_window(target);
  if (!window) return failed_result(request, window.error());
  AppStateResult state;
  state.state_id = next_state_id();
  state.window_signature = window_signature(*window);
  state.app_name = window->app_name;
  state.process_id = window->pid;
  state.window_title = window->title;
  if (window->frame)
    state.window_frame = AppStateFrameResult{window->frame->x, window->frame->y,
                                             window->frame->width, window->frame->height};
  for (const auto& e : window->elements) state.elements.push_back(convert(e, state.redacted_count));
  state.related_window_count = window->related_window_count;
  ComputerUseResult out;
  out.success = true;
  out.summary = "Target application window was observed.";
  out.target = action_target(target);
  auto receipt = base_receipt(request.capability_id, out.summary);
  receipt.target_matched = true;
  receipt.action_performed = true;
  receipt.verified = true;
  // Ties the receipt to the state returned beside it: both carry the same id.
  receipt.post_observation_ref = state.state_id;
  receipt.delivery = ReceiptDelivery::kDeliveredVerified;
  receipt.retry_safe = true;
  out.receipt = std::move(receipt);
  out.app_state = app_state_to_json(state);
  return out;
}

// Checks go from cheap to costly: session, input, a fresh read of the window, its signature, the
// element, and only then the write. A session mismatch comes back as the error side of
// std::expected, while later refusals are results with success false and a receipt.
std::expected<ComputerUseResult, std::string> ComputerUseCalls::set_element_value(
    const ComputerUseSession& session, const ComputerUseRequestEnvelope& request) const {
  const auto active = active_computer_use_session();
  if (!active || active->id != session.id)
    return std::unexpected(std::string("computer_use_session_not_active"));
  const auto target = desktop_target(request);
  const auto element_id = input_text(request.input, "elementId").value_or("");
  const auto expected_signature = input_text(request.input, "expectedWindowSignature");
  const auto value = input_text(request.input, "value");
  // An empty string is accepted as a value, which allows a field to be cleared; an empty element
  // id is not.
  if (element_id.empty() || !value)
    return failed_result(request,
                         {"set_value_input_invalid", "elementId and a string value are required."});
  auto window = pf::desktop_accessibility().read_window(target);
  if (!window) return failed_result(request, window.error());
  // The comparison is made only if the caller sent a signature. A value typed since the
  // observation does not matter, but a title that went from "Draft" to "Draft 2" stops the write.
  if (expected_signature && *expected_signature != window_signature(*window))
    return failed_result(
        request, {"window_signature_changed", "The target window changed since it was observed."});
  // Looks in the tree just read, not in the earlier observation. The pointer stays good to the end
  // of the method because `window` owns the tree.
  const auto* element = find_element(window->elements, element_id);
  if (!element) return failed_result(request, {"element_not_found", "The element is gone."});
  if (auto set = pf::desktop_accessibility().set_element_text(target, element_id, *value); !set)
    return failed_result(request, set.error());
  ComputerUseResult out;
  out.success = true;
  out.summary = "The element value was set.";
  out.target = action_target(target);
  auto receipt = base_receipt(request.capability_id, out.summary);
  receipt.target_matched = true;
  receipt.action_performed = true;
  receipt.pre_observation_ref = input_text(request.input, "stateId");
  receipt.strategy = "accessibility_set_value";
  // Falls back to the role only when there is no label. The value that was written is left out of
  // the receipt.
  receipt.target_summary = element->label ? *element->label : element->role;
  // Nothing reads the element back after the write, so delivery is unverified, and `verified` and
  // `retry_safe` keep their default of false.
  receipt.delivery = ReceiptDelivery::kDeliveredUnverified;
  out.receipt = std::move(receipt);
  return out;
}

// The slot is read on each call, so a new installation affects later callers only; a reference
// already handed out still points to the earlier object, which must stay alive.
const ComputerUseCalls& computer_use_calls() {
  static const AccessibilityCalls kDefault;
  const auto* installed = installed_calls().load();
  return installed ? *installed : kDefault;
}

void install_computer_use_calls(const ComputerUseCalls* calls) { installed_calls().store(calls); }

void install_computer_use_session_desktop(
    std::shared_ptr<const ComputerUseSessionDesktop> desktop) {
  // Assigning may drop the last reference to the previous desktop while this mutex is held, so a
  // desktop's destructor must not call session_desktop() or install another one. Removing a
  // desktop with null is not noted as an installed hook.
  std::lock_guard lock(session_desktop_cell().mutex);
  if (desktop) note_hook_installed("workflow_session_desktop");
  session_desktop_cell().desktop = std::move(desktop);
}

}  // namespace nuvra::domain::workflow_capabilities
