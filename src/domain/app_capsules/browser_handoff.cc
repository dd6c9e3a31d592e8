/*
 * Keeps browser work sessions as JSON objects in one list on disk and moves them through their
 * hand-off states. Each change is a full cycle under the bridge state locks: load the object,
 * alter its session array, write the whole file back. Preparing a capsule hand-off plans the
 * delivery first, then claims a session, then records the "requested" state on it, so one call
 * makes two separate locked writes. After a recorded state other than "resumed", an installed hook
 * is asked to release the leases on the session's tab. That hook is the only state held in memory
 * here.
 */
#include "domain/app_capsules/browser_handoff.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/json.hpp>

#include "domain/app_capsules/capsule_store.h"
#include "domain/browser_extension/bridge_state.h"
#include "storage/atomic_file.h"
#include "storage/file_lock.h"
#include "storage_plane/data_dir.h"
#include "utils/ids.h"
#include "utils/installed_hooks.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::app_capsules {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// The same member name is used in the sessions file and in the bridge state, so a list found in
// either can be handled alike.
constexpr std::string_view kSessions = "browserWorkSessions";

bj::object load_extension_bridge_state() {
  return browser_extension::load_extension_bridge_state_object();
}

// The capsules' sessions have no browser tab, which the bridge's own session record requires:
// they are kept in a file of their own beside the bridge state, under the same locks, so that
// the bridge's writers (which write its members and no others) cannot drop them. Sessions an
// earlier build kept inside the bridge state are read from there until this file exists.
bj::object load_capsule_sessions() {
  const fs::path path = app_capsule_sessions_file_path();
  bj::object from_bridge;
  auto bytes = storage::read_file_if_exists(path);
  if (!bytes || !*bytes) {
    bj::object bridge = load_extension_bridge_state();
    // Only the session list is moved out. The bridge's other members stay behind, otherwise the
    // next save would copy them into the sessions file.
    if (bj::value* old = bridge.if_contains(kSessions); old != nullptr && old->is_array()) {
      from_bridge[kSessions] = std::move(*old);
    }
    // Without an old list this is an empty object, and sessions_of later adds the array to it.
    return from_bridge;
  }
  auto parsed = json::parse(**bytes);
  if (!parsed || !parsed->is_object()) return {};
  return std::move(parsed->get_object());
}

// Call it with the state locks held and with the whole loaded object, since the file is replaced
// rather than merged. The first successful save also ends the fallback to the bridge state,
// because the sessions file exists from then on.
Status save_capsule_sessions(const bj::object& sessions) {
  const fs::path path = app_capsule_sessions_file_path();
  if (Status made = storage::ensure_private_data_folder(path.parent_path()); !made) {
    return fail("create extension state dir failed: {}", made.error().text());
  }
  // Sessions keep the order their members were built in, as the bridge's own file does.
  std::string text;
  json::Writer writer(text, json::Style::kPretty);
  record::write_in_built_order(writer, sessions);
  return browser_extension::write_extension_state_atomic(path, text);
}

// The returned reference points into the given object, so that object must outlive it. A missing
// member is created as null by the lookup and then, like any other non-array value, replaced by an
// empty array.
bj::array& sessions_of(bj::object& state) {
  bj::value& list = state[kSessions];
  if (!list.is_array()) list = bj::array();
  return list.get_array();
}

// Details are stored only when they are a JSON object. The null passed by a claim therefore leaves
// the member out instead of writing "details": null.
bj::object timeline_event(std::string_view kind, std::string_view state, std::string_view message,
                          const bj::value& details) {
  bj::object event;
  event["id"] = new_uuid_v4();
  event["kind"] = kind;
  event["state"] = state;
  event["message"] = message;
  event["createdAt"] = now_rfc3339();
  if (details.is_object()) event["details"] = details;
  return event;
}

void append_timeline(bj::object& session, bj::object event) {
  bj::value& timeline = session["timeline"];
  if (!timeline.is_array()) timeline = bj::array();
  timeline.get_array().push_back(std::move(event));
}

// The two locks of every writer of the bridge state, mutex first.
template <class Fn>
auto with_state_locks(Fn fn) -> decltype(fn()) {
  // The locks live until this function returns, so the load, change and save inside fn cannot
  // interleave with another writer. If locking fails, fn is not run and the error is returned.
  NUVRA_TRY_LET(auto locks, browser_extension::lock_extension_bridge_state());
  return fn();
}

// The static sits inside a function so that it is initialised on first use, whatever the order in
// which other files' statics start. Being atomic, it can be installed on one thread while another
// reads it.
std::atomic<BrowserTabLeaseRelease>& installed_tab_release() {
  static std::atomic<BrowserTabLeaseRelease> release{nullptr};
  return release;
}

// The extension lets go of the tab the session holds: every run holding an active lease on it
// ends its browser work. A session without a tab holds no lease.
Status release_browser_session_task_leases(const bj::value& session) {
  const bj::object* s = session.if_object();
  const bj::value* tab = s ? s->if_contains("browserTabId") : nullptr;
  if (tab == nullptr) return ok();
  std::uint64_t tab_id = 0;
  // Boost.JSON can hold the same number in either integer kind: 7 parsed from text is an int64,
  // while one assigned from an unsigned 64-bit value is a uint64. Both must be accepted. The null
  // stored by a claim, a negative number or a fraction falls through to success with nothing
  // released.
  if (tab->is_uint64()) {
    tab_id = tab->get_uint64();
  } else if (tab->is_int64() && tab->get_int64() >= 0) {
    tab_id = static_cast<std::uint64_t>(tab->get_int64());
  } else {
    return ok();
  }
  // Loaded once, so the pointer tested for null is the one called. A missing hook is an error only
  // for a session that has a tab.
  const BrowserTabLeaseRelease release = installed_tab_release().load();
  if (release == nullptr) return fail("browser tab lease release is not installed");
  return release(tab_id);
}

}  // namespace

void install_browser_tab_lease_release(BrowserTabLeaseRelease release) {
  if (release) note_hook_installed("browser_tab_lease_release");
  installed_tab_release().store(release);
}

fs::path extension_state_file_path() { return browser_extension::extension_state_file_path(); }

fs::path app_capsule_sessions_file_path() {
  return browser_extension::extension_state_dir() / "app-capsule-sessions.json";
}

Result<bj::value> claim_browser_work_session(const BrowserWorkSessionDraft& draft) {
  if (is_blank(draft.url)) return fail("browser session url is required");
  return with_state_locks([&]() -> Result<bj::value> {
    bj::object state = load_capsule_sessions();
    const std::string now = now_rfc3339();
    bj::object session;
    session["browserSessionId"] = "bws-" + new_uuid_v4();
    session["url"] = draft.url;
    session["label"] = draft.label;
    session["externalRef"] = draft.external_ref;
    // A blank status becomes "claimed"; the capsule hand-off passes "handoff_requested" instead.
    // It must be set before the timeline event below, which reads it back.
    session["status"] = is_blank(draft.status) ? std::string("claimed") : draft.status;
    session["level"] = "intermediate";
    session["companyId"] = draft.company_id ? bj::value(*draft.company_id) : bj::value(nullptr);
    session["browserTabId"] = nullptr;
    session["createdAt"] = now;
    session["updatedAt"] = now;
    append_timeline(session,
                    timeline_event("claim", session["status"].as_string(),
                                   "Nuvra claimed the browser tab for a work session.", nullptr));
    // The list gets a copy because the session itself is returned after the save.
    sessions_of(state).push_back(session);
    NUVRA_TRY(save_capsule_sessions(state));
    return bj::value(std::move(session));
  });
}

// Changes the first session whose id matches exactly, so callers trim beforehand. Entries that are
// not objects or lack a string id are skipped but stay in the list and are written back.
Result<bj::value> set_browser_session_handoff_state(std::string_view session_id,
                                                    std::string_view state_text,
                                                    const std::optional<std::string>& message,
                                                    const bj::value& details) {
  return with_state_locks([&]() -> Result<bj::value> {
    bj::object state = load_capsule_sessions();
    for (bj::value& entry : sessions_of(state)) {
      bj::object* session = entry.if_object();
      if (session == nullptr) continue;
      const bj::value* id = session->if_contains("browserSessionId");
      if (id == nullptr || !id->is_string() || id->get_string() != session_id) continue;
      // Two members record the state: "requested" gives status "handoff_requested" and
      // handoffStatus "requested", while "paused" is stored unchanged in both.
      std::string status(state_text);
      if (state_text == "requested") status = "handoff_requested";
      if (state_text == "completed") status = "handoff_completed";
      (*session)["status"] = status;
      (*session)["handoffStatus"] = state_text;
      if (message) {
        (*session)["handoffMessage"] = *message;
      } else {
        // Without a message the previous one is removed, so a message given for "paused" does not
        // linger after "resumed".
        session->erase("handoffMessage");
      }
      (*session)["updatedAt"] = now_rfc3339();
      append_timeline(*session, timeline_event("handoff", state_text,
                                               message ? std::string_view(*message)
                                                       : "Browser session handoff state changed.",
                                               details));
      // Copied after the last edit, so the caller gets exactly what was saved, including the new
      // timeline event.
      bj::value updated = entry;
      NUVRA_TRY(save_capsule_sessions(state));
      return updated;
    }
    // Reached without a save, so an unknown id leaves the file as it was.
    return fail("browser session {} not found", session_id);
  });
}

Result<bj::value> record_browser_session_handoff(std::string_view session_id,
                                                 std::string_view state,
                                                 const std::optional<std::string>& message,
                                                 const bj::value& details) {
  const std::string_view id = trim(session_id);
  if (id.empty()) return fail("browserSessionId is required");
  const std::string_view s = trim(state);
  if (s.empty()) return fail("handoffStatus is required");
  // The state is saved and the locks are released by the time this returns, which lets the hook
  // below take them itself. If the release then fails, the caller gets the error although the new
  // state stays on disk.
  NUVRA_TRY_LET(bj::value session, set_browser_session_handoff_state(id, s, message, details));
  if (s != "resumed") NUVRA_TRY(release_browser_session_task_leases(session));
  return session;
}

Result<std::optional<AppCapsuleBrowserHandoff>> prepare_app_capsule_browser_handoff(
    const AppCapsuleBrowserHandoffInput& input) {
  NUVRA_TRY_LET(auto found, find_app_capsule(input.workspace_id, input.capsule_id));
  if (!found) return std::optional<AppCapsuleBrowserHandoff>();
  const AppCapsuleManifest& m = found->manifest;
  // The requested target only influences which default provider is chosen; the plan and the
  // details use "browser_extension" regardless.
  const std::string target =
      trimmed_non_blank_owned(input.execution_target
                                  ? std::optional<std::string_view>(*input.execution_target)
                                  : std::nullopt)
          .value_or("browser_extension");
  const std::string provider = default_publish_provider(input.provider_id, target, m.source_kind);
  const auto entry = find_publish_provider(provider);
  const std::string label = publish_provider_label(entry, provider);
  const std::string console = provider_console_address(provider);
  // Planning comes before the claim, so a failed or absent plan leaves no session behind.
  NUVRA_TRY_LET(auto plan, plan_app_capsule_delivery({.workspace_id = input.workspace_id,
                                                      .capsule_id = m.capsule_id,
                                                      .provider_id = provider,
                                                      .execution_target = "browser_extension"}));
  if (!plan) return std::optional<AppCapsuleBrowserHandoff>();
  const auto company = trimmed_non_blank_owned(
      input.company_id ? std::optional<std::string_view>(*input.company_id) : std::nullopt);
  // The claim already carries the "handoff_requested" status; recording the state further down
  // adds handoffStatus, the message and a second timeline event.
  NUVRA_TRY_LET(
      bj::value session,
      claim_browser_work_session({console, fmt::format("{} delivery for {}", label, m.title),
                                  "app-capsule:" + m.capsule_id, "handoff_requested", company}));
  const std::string message =
      fmt::format("Prepare {} provider console session for App Capsule delivery.", label);
  const auto project = trimmed_non_blank_owned(
      input.project_id ? std::optional<std::string_view>(*input.project_id) : std::nullopt);
  bj::object details;
  details["source"] = "app_capsule_delivery";
  details["capsuleId"] = m.capsule_id;
  details["workspaceId"] = m.workspace_id;
  // The caller's non-blank project wins, then the one in the capsule's manifest, then null.
  details["projectId"] = project        ? bj::value(*project)
                         : m.project_id ? bj::value(*m.project_id)
                                        : bj::value(nullptr);
  details["providerId"] = provider;
  details["providerLabel"] = label;
  details["executionTarget"] = "browser_extension";
  details["targetUrl"] = console;
  details["deliveryPlan"] = to_json_value(*plan);
  const std::string session_id(session.at("browserSessionId").as_string());
  NUVRA_TRY_LET(bj::value updated,
                record_browser_session_handoff(session_id, "requested", message, details));
  AppCapsuleBrowserHandoff out;
  out.capsule_id = m.capsule_id;
  out.provider_id = provider;
  out.provider_label = label;
  out.target_url = console;
  out.message = message;
  // The updated session is returned, not the claimed one, so it shows both timeline events. The
  // plan can be moved below because its JSON copy for the details was made earlier.
  out.browser_session = std::move(updated);
  out.delivery_plan = std::move(*plan);
  return std::optional<AppCapsuleBrowserHandoff>(std::move(out));
}

}  // namespace nuvra::domain::app_capsules
