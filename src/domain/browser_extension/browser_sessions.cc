#include "domain/browser_extension/browser_sessions.h"

#include <algorithm>
#include <limits>

#include <boost/json.hpp>

#include "domain/browser_extension/target_descriptor.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::browser_extension {
namespace {

namespace bj = boost::json;

BrowserSessionTimelineEvent event(std::string type, std::string status, std::string message) {
  BrowserSessionTimelineEvent e;
  e.event_id = "bse-" + new_uuid_v4();
  e.event_type = std::move(type);
  e.status = std::move(status);
  e.message = std::move(message);
  e.created_at = now_rfc3339();
  e.data_json = bj::object();
  return e;
}

constexpr std::size_t kMaxBrowserSessions = 100;

const bj::value* member(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

// Ends the active task leases of a tab: no automated work runs there any more.
void end_tab_task_leases(ExtensionBridgeState& s, std::uint64_t tab) {
  for (BrowserTaskLease& lease : s.task_leases) {
    if (lease.active && lease.tab_id == tab) {
      lease.active = false;
    }
  }
}

Result<BrowserWorkSession> change_session(
    std::string_view session_id,
    const std::function<void(ExtensionBridgeState&, BrowserWorkSession&)>& change) {
  const std::string id(trim(session_id));
  if (id.empty()) return fail("browserSessionId is required");
  BrowserWorkSession out;
  NUVRA_TRY(with_extension_state_lock([&](ExtensionBridgeState& s) -> Status {
    for (BrowserWorkSession& session : s.browser_sessions) {
      if (session.browser_session_id != id) continue;
      change(s, session);
      out = session;
      return ok();
    }
    return fail("browser session {} not found", id);
  }));
  return out;
}

}  // namespace

BrowserSessionTimelineEvent new_session_timeline_event(std::string event_type, std::string status,
                                                       std::string message, bj::value data) {
  BrowserSessionTimelineEvent e =
      event(std::move(event_type), std::move(status), std::move(message));
  if (const bj::value* risk = member(data, "riskLevel")) {
    if (risk->is_int64() && risk->as_int64() >= 0 && risk->as_int64() < 256) {
      e.risk_level = static_cast<std::uint8_t>(risk->as_int64());
    } else if (risk->is_uint64() && risk->as_uint64() < 256) {
      e.risk_level = static_cast<std::uint8_t>(risk->as_uint64());
    }
  }
  for (auto [key, slot] : {std::pair{"domain", &e.domain}, {"url", &e.url}}) {
    if (const bj::value* v = member(data, key); v && v->is_string())
      *slot = std::string(v->as_string());
  }
  if (const bj::value* refs = member(data, "artifactRefs"); refs && refs->is_array()) {
    for (const bj::value& r : refs->as_array()) {
      if (r.is_string()) e.artifact_refs.emplace_back(r.as_string());
    }
  }
  e.data_json = std::move(data);
  return e;
}

Status record_session_run_event(std::optional<std::uint64_t> browser_tab_id,
                                const std::optional<std::string>& url, std::string_view status,
                                std::string_view event_type, std::string_view message,
                                const bj::value& data) {
  auto saved = with_extension_state_lock([&](ExtensionBridgeState& s) -> Status {
    for (auto it = s.browser_sessions.rbegin(); it != s.browser_sessions.rend(); ++it) {
      BrowserWorkSession& session = *it;
      if (session.finalized_at) continue;
      const bool same_tab = browser_tab_id && session.browser_tab_id == *browser_tab_id;
      const bool same_url = url && session.url == *url;
      if (!same_tab && !same_url) continue;
      session.status = status == "failed"      ? std::string("error")
                       : status == "running"   ? std::string("running")
                       : status == "completed" ? std::string("claimed")
                                               : std::string(status);
      session.updated_at = now_rfc3339();
      session.timeline.push_back(new_session_timeline_event(
          std::string(event_type), std::string(status), std::string(message), data));
      break;
    }
    return ok();
  });
  if (!saved) return fail(saved.error());
  return ok();
}

std::vector<BrowserWorkSession> browser_work_sessions(const ExtensionBridgeState& state) {
  return state.browser_sessions;
}

Result<BrowserWorkSession> claim_browser_session(BrowserWorkSession claim) {
  claim.url = std::string(trim(claim.url));
  if (claim.url.empty()) return fail("browser session url is required");
  const std::string now = now_rfc3339();
  if (is_blank(claim.browser_session_id)) claim.browser_session_id = "bws-" + new_uuid_v4();
  if (is_blank(claim.created_at)) claim.created_at = now;
  if (is_blank(claim.updated_at)) claim.updated_at = now;
  claim.status = "claimed";
  if (is_blank(claim.disposition)) claim.disposition = "intermediate";
  if (claim.target_descriptor) {
    claim.target_descriptor = complete_target_descriptor(*claim.target_descriptor);
  }
  auto descriptor_json = [](const BrowserWorkSession& s) {
    return s.target_descriptor ? to_json_value(*s.target_descriptor) : bj::value(nullptr);
  };
  auto host_json = [](const std::string& url) {
    const auto host = normalize_url_host(url);
    return host ? bj::value(*host) : bj::value(nullptr);
  };
  if (claim.timeline.empty()) {
    claim.timeline.push_back(new_session_timeline_event(
        "claim", claim.status, "Nuvra claimed the browser tab for a work session.",
        bj::object{{"url", claim.url},
                   {"domain", host_json(claim.url)},
                   {"browserTabId", claim.browser_tab_id},
                   {"tabBindingId",
                    claim.tab_binding_id ? bj::value(*claim.tab_binding_id) : bj::value(nullptr)},
                   {"targetDescriptor", descriptor_json(claim)}}));
  }
  BrowserWorkSession out;
  NUVRA_TRY(with_extension_state_lock([&](ExtensionBridgeState& s) -> Status {
    for (BrowserWorkSession& open : s.browser_sessions) {
      if (open.finalized_at || open.browser_tab_id != claim.browser_tab_id ||
          open.provider_session_id != claim.provider_session_id) {
        continue;
      }
      open.tab_binding_id = claim.tab_binding_id;
      open.url = claim.url;
      open.title = claim.title;
      open.label = claim.label;
      open.organization_id = claim.organization_id;
      open.role_id = claim.role_id;
      open.flow_run_id = claim.flow_run_id;
      open.disposition = claim.disposition;
      open.chrome_tab_group_id = claim.chrome_tab_group_id;
      open.chrome_tab_group_title = claim.chrome_tab_group_title;
      open.target_descriptor = claim.target_descriptor;
      open.status = "claimed";
      open.handoff_status.reset();
      open.handoff_message.reset();
      open.updated_at = now;
      open.timeline.push_back(new_session_timeline_event(
          "claim", "claimed", "Nuvra refreshed the browser session claim.",
          bj::object{{"url", open.url},
                     {"domain", host_json(open.url)},
                     {"targetDescriptor", descriptor_json(open)}}));
      s.browser_target_descriptor = open.target_descriptor;
      out = open;
      return ok();
    }
    if (s.browser_session_count < std::numeric_limits<std::uint32_t>::max()) {
      ++s.browser_session_count;
    }
    std::vector<BrowserWorkSession>& list = s.browser_sessions;
    list.push_back(claim);
    s.browser_target_descriptor = claim.target_descriptor;
    // Newest updatedAt first.
    std::ranges::stable_sort(list, [](const BrowserWorkSession& a, const BrowserWorkSession& b) {
      return a.updated_at > b.updated_at;
    });
    if (list.size() > kMaxBrowserSessions) list.resize(kMaxBrowserSessions);
    out = claim;
    return ok();
  }));
  return out;
}

Result<BrowserWorkSession> update_browser_session_handoff(std::string_view session_id,
                                                          std::string_view word_in,
                                                          const std::optional<std::string>& message,
                                                          const bj::value& body) {
  const std::string word(trim(word_in));
  if (trim(session_id).empty()) return fail("browserSessionId is required");
  if (word.empty()) return fail("handoff status is required");
  return change_session(session_id, [&](ExtensionBridgeState& s, BrowserWorkSession& session) {
    session.status = word == "requested"   ? "handoff_requested"
                     : word == "completed" ? "handoff_completed"
                                           : word;
    session.handoff_status = word;
    session.handoff_message = message;
    session.updated_at = now_rfc3339();
    BrowserSessionTimelineEvent e = new_session_timeline_event(
        "handoff", word, message.value_or("Browser session handoff state changed."), body);
    session.timeline.push_back(std::move(e));
    if (word != "resumed") end_tab_task_leases(s, session.browser_tab_id);
  });
}

Result<BrowserWorkSession> finalize_browser_session(std::string_view session_id,
                                                    const std::optional<std::string>& message,
                                                    const std::optional<std::string>& disposition) {
  return change_session(session_id, [&](ExtensionBridgeState& s, BrowserWorkSession& session) {
    session.status = "finalized";
    if (auto d = trimmed_non_blank_owned(disposition)) session.disposition = *d;
    session.updated_at = now_rfc3339();
    session.finalized_at = session.updated_at;
    BrowserSessionTimelineEvent e =
        event("finalize", "finalized", message.value_or("Browser session finalized."));
    const std::optional<std::string> host = normalize_url_host(session.url);
    e.url = session.url;
    e.domain = host;
    e.data_json = bj::object{{"url", session.url},
                             {"domain", host ? bj::value(*host) : bj::value(nullptr)},
                             {"disposition", session.disposition},
                             {"tabCloseRequested", true}};
    session.timeline.push_back(std::move(e));
    end_tab_task_leases(s, session.browser_tab_id);
  });
}

}  // namespace nuvra::domain::browser_extension
