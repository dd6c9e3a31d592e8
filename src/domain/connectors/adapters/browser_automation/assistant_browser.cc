// The assistant browser branch: role, run, hand-off, page, site grant, start, tab, invocation.
#include "domain/connectors/adapters/browser_automation/assistant_browser.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "domain/connectors/adapters/browser_automation/extension_provider.h"
#include "utils/json_helpers.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::adapters::browser_automation {

namespace bj = boost::json;
namespace be = browser_extension;

namespace {

// Runs one browser capability for an assistant by admitting an invocation aimed at the
// "agent_browser" role and waiting for its outcome. run_assistant_browser drives the path: it
// refuses on missing identity, a hand-off, a missing page or a blocked site, waits for a
// heartbeat, picks a tab and then calls invoke_assistant_browser. Tabs are not tracked here but
// read back from stored invocation records, so what one action reports steers the next. The page
// URL and the grant must be in the context before the invocation is built from it.
constexpr std::string_view kProviderId = "nuvra-assistant-browser";
constexpr std::string_view kOpenWebGrant = "assistant-open-web";
// Both values are read again on each pass of the start loop, so a change reaches a wait that is
// already running; atomics allow the change to come from another thread.
std::atomic<std::int64_t> start_wait_ms{25000};
std::atomic<std::int64_t> start_pause_ms{500};

service::ExecutorOutcome failure(std::string text) {
  return std::unexpected(service::ExecutorFailure{std::move(text)});
}

// Missing, non-text and non-object input all give nullopt, which compares unequal to any text;
// callers use that to pass over entries without a roleId. An empty text is still a value.
std::optional<std::string> member_text(const bj::value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  const bj::value* m = v.get_object().if_contains(key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

// Boost.JSON keeps a parsed 3 as int64 and uses uint64 only beyond the int64 range, so both kinds
// are accepted. A negative number, a double such as 3.0 or a text gives no tab.
std::optional<std::uint64_t> tab_of(const bj::value& result) {
  if (!result.is_object()) return std::nullopt;
  const bj::value* t = result.get_object().if_contains("tabId");
  if (t == nullptr) return std::nullopt;
  if (t->is_uint64()) return t->get_uint64();
  if (t->is_int64() && t->get_int64() >= 0) return static_cast<std::uint64_t>(t->get_int64());
  return std::nullopt;
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->host().empty()) return std::nullopt;
  std::string scheme = ascii_lowercase(parsed->scheme());
  std::string port = parsed->has_port() ? std::string(parsed->port()) : std::string();
  if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) port.clear();
  return Origin{scheme, ascii_lowercase(parsed->host()), port};
}

// Scheme and port are dropped because site grants are matched on the host alone.
std::optional<std::string> host_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->host().empty()) return std::nullopt;
  return ascii_lowercase(parsed->host());
}

// Gathers the candidates for same_origin_tab. Times are compared as text, which follows real time
// only while the records share one timestamp format. Each record is tested before it is moved out
// of the temporary list.
std::vector<be::BrowserExtensionInvocationRecord> succeeded_agent_browser(bool by_run,
                                                                          std::string_view key) {
  std::vector<be::BrowserExtensionInvocationRecord> out;
  const AgentBrowserReference reference =
      by_run ? AgentBrowserReference::kFlowRun : AgentBrowserReference::kRole;
  for (auto& r : be::list_browser_extension_invocations(100)) {
    if (is_agent_browser_success_for(key, r, reference)) out.push_back(std::move(r));
  }
  // Newest updatedAt first; ties keep the list order.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
  return out;
}

// Walks the records from newest to oldest and lets the first usable record of a tab stand for
// where that tab is now. If tab 3 was last on b.example and earlier on a.example, a search for
// a.example skips it.
std::optional<std::uint64_t> same_origin_tab(bool by_run, std::string_view key,
                                             std::string_view url) {
  const std::optional<Origin> wanted = origin_of(url);
  if (!wanted) return std::nullopt;
  std::set<std::uint64_t> seen;
  for (const auto& r : succeeded_agent_browser(by_run, key)) {
    if (!r.result_json) continue;
    const std::optional<std::uint64_t> tab = tab_of(*r.result_json);
    const std::optional<std::string> tab_url = member_text(*r.result_json, "url");
    // The checks come before the insert, so a record lacking a tab or URL does not hide an older,
    // complete one for the same tab.
    if (!tab || !tab_url || !seen.insert(*tab).second) continue;
    if (origin_of(*tab_url) == wanted) return tab;
  }
  return std::nullopt;
}

}  // namespace

// The compared ids and the target role are optional: an absent one never matches, not even an
// empty `id`.
bool is_agent_browser_success_for(std::string_view id,
                                  const be::BrowserExtensionInvocationRecord& record,
                                  AgentBrowserReference reference) {
  const std::optional<std::string>& key =
      reference == AgentBrowserReference::kFlowRun ? record.flow_run_id : record.role_id;
  return record.target_instance_role == "agent_browser" && key == id &&
         record.status == "succeeded";
}

// No paired instance, no heartbeat and an unparsable heartbeat all count as not ready, so
// run_assistant_browser goes on waiting instead of failing at once.
bool assistant_browser_instance_ready(const be::AgentBrowserState& instance) {
  // The paired extension's heartbeat says it is alive; the state's last activity only moves
  // when an invocation is handed to it, so it cannot tell a browser that is there.
  if (!instance.instance || !instance.instance->last_heartbeat_at) return false;
  Result<Timestamp> at = parse_rfc3339(*instance.instance->last_heartbeat_at);
  if (!at) return false;
  // Whole seconds, cut toward zero: 90.9 s is still fresh; a heartbeat ahead of now is too.
  return std::chrono::duration_cast<std::chrono::seconds>(now() - *at) < std::chrono::seconds(91);
}

std::string assistant_browser_status_state() { return "not_installed"; }

// The block list is consulted before the grants, so a stored grant cannot open a blocked site.
// Blocking is the only refusal: a page without a matching grant, or a URL without a host, gets the
// open-web id.
Result<std::string> assistant_site_grant(std::string_view role_id, std::string_view url) {
  const be::ExtensionBridgeState state = be::load_extension_bridge_state();
  const std::optional<std::string> host = host_of(url);
  if (be::browser_domain_blocked(state, url)) {
    return fail("assistant_browser_site_blocked: {} is blocked in Settings",
                host.value_or(std::string(url)));
  }
  const be::AgentBrowserState instance = be::load_agent_browser_instance_record();
  if (host && instance.site_grants.is_array()) {
    for (const bj::value& g : instance.site_grants.get_array()) {
      if (!g.is_object() || member_text(g, "roleId") != role_id) continue;
      const bj::value* revoked = g.get_object().if_contains("revokedAt");
      // A missing or null revokedAt leaves the grant in force; any other value, even an empty
      // text, ends it.
      if (revoked != nullptr && !revoked->is_null()) continue;
      const std::optional<std::string> domain = member_text(g, "domain");
      if (!domain) continue;
      const std::string d = ascii_lowercase(*domain);
      if (*host == d || host->ends_with("." + d)) {
        // The first matching grant with a text id wins; one without an id is passed over and the
        // search goes on.
        if (std::optional<std::string> id = member_text(g, "id")) return *id;
      }
    }
  }
  return std::string(kOpenWebGrant);
}

// `first` must be a valid index, and its record is taken as the start without being tested. On a
// tie the later record wins here, whereas succeeded_agent_browser puts the earlier one first.
std::size_t newest_succeeded_invocation(
    std::span<const be::BrowserExtensionInvocationRecord> records, std::size_t first) {
  std::size_t kept = first;
  const std::string run_id = records[first].flow_run_id.value_or(std::string());
  for (std::size_t i = first + 1; i < records.size(); ++i) {
    if (!is_agent_browser_success_for(run_id, records[i])) continue;
    if (!(records[kept].updated_at > records[i].updated_at)) kept = i;
  }
  return kept;
}

// The run's newest success alone decides. If it carries no result, tab or URL the answer is
// nullopt, with no fall back to an older record, which could name a page the run has left.
std::optional<RunTab> last_run_browser_tab(std::string_view run_id) {
  const std::vector<be::BrowserExtensionInvocationRecord> records =
      be::list_browser_extension_invocations(100);
  const auto first = std::find_if(records.begin(), records.end(), [&](const auto& r) {
    return is_agent_browser_success_for(run_id, r);
  });
  if (first == records.end()) return std::nullopt;
  const be::BrowserExtensionInvocationRecord* kept = &records[newest_succeeded_invocation(
      records, static_cast<std::size_t>(first - records.begin()))];
  if (!kept->result_json) return std::nullopt;
  const std::optional<std::uint64_t> tab = tab_of(*kept->result_json);
  const std::optional<std::string> url = member_text(*kept->result_json, "url");
  if (!tab || !url) return std::nullopt;
  return RunTab{*tab, *url};
}

// Serves capabilities other than navigation, which may act directly on a tab this run has already
// used for the origin.
std::optional<std::uint64_t> record_browser_asset_a(std::string_view run_id, std::string_view url) {
  return same_origin_tab(true, run_id, url);
}

// Looks across the role's runs, so run_assistant_browser moves the tab it finds to the wanted page
// before using it.
std::optional<std::uint64_t> record_browser_asset_b(std::string_view role_id,
                                                    std::string_view url) {
  return same_origin_tab(false, role_id, url);
}

// The context must already hold the page URL and the grant id. One timeout goes into both the
// admission and the wait, so the two agree.
service::ExecutorOutcome invoke_assistant_browser(const records::ResolvedConnectionRoute& route,
                                                  const bj::value& input,
                                                  const AssistantContext& context,
                                                  std::optional<std::uint64_t> tab) {
  std::uint64_t timeout = 30000;
  if (input.is_object()) {
    if (const bj::value* t = input.get_object().if_contains("timeoutMs")) {
      // Limits are 1 s to 2 min: 500 becomes 1000 and 600000 becomes 120000. A negative or
      // non-integer value leaves the 30000 default.
      if (t->is_uint64()) timeout = std::clamp<std::uint64_t>(t->get_uint64(), 1000, 120000);
      if (t->is_int64() && t->get_int64() >= 0) {
        timeout =
            std::clamp<std::uint64_t>(static_cast<std::uint64_t>(t->get_int64()), 1000, 120000);
      }
    }
  }
  be::InvocationAdmission admission;
  admission.browser_tab_id = tab;
  admission.timeout_ms = timeout;
  admission.capability_id = route.capability_id;
  admission.permission_category = extension_capability_class(route.capability_id, input);
  admission.role_id = context.role_id;
  admission.flow_run_id = context.run_id;
  admission.url = context.page_url;
  admission.permission_grant_id = context.site_grant_id;
  admission.target_instance_role = "agent_browser";
  // The caller's input travels unchanged beside the resolved target; a null tabId tells the
  // receiver that no tab was chosen.
  admission.request_json =
      bj::object{{"capabilityId", route.capability_id},
                 {"input", input},
                 {"target", bj::object{{"url", context.page_url},
                                       {"tabId", tab ? bj::value(*tab) : bj::value(nullptr)}}}};
  Result<be::BrowserExtensionInvocationRecord> admitted =
      be::admit_browser_extension_invocation(admission);
  if (!admitted) return failure(admitted.error().text());
  return await_extension_invocation(route, input, admitted->invocation_id, timeout, kProviderId,
                                    context.site_grant_id);
}

// Blocks the calling thread through the start wait and up to two invocations. The order matters:
// each refusal before the tab choice returns with nothing admitted.
service::ExecutorOutcome run_assistant_browser(const records::ResolvedConnectionRoute& route,
                                               const bj::value& input) {
  const std::optional<std::string_view> role = json_object_trimmed_str(input, "personalRoleId");
  if (!role || role->empty()) {
    return failure(
        "assistant_browser_role_required: the assistant browser is used by an "
        "assistant's run");
  }
  const std::optional<std::string_view> run = json_object_trimmed_str(input, "runId");
  if (!run || run->empty())
    return failure("assistant_browser_run_required: a run identity is required");
  AssistantContext context{std::string(*role), std::string(*run), {}, {}};

  const be::AgentBrowserState instance = be::load_agent_browser_instance_record();
  if (instance.handoffs.is_array()) {
    for (const bj::value& h : instance.handoffs.get_array()) {
      // Hand-offs are matched by role, not by run, so a page held for the user in one run stops
      // the role's other runs as well.
      if (member_text(h, "roleId") != context.role_id) continue;
      return failure("assistant_browser_waiting_for_user: the user has the page on " +
                     member_text(h, "host").value_or("") + " (" +
                     member_text(h, "reason").value_or("") + ")");
    }
  }
  // Read ahead of the page because it supplies both the fallback URL and the tab for a navigation.
  const std::optional<RunTab> last = last_run_browser_tab(context.run_id);
  std::optional<std::string> url;
  boost::system::error_code ec;
  for (std::string_view pointer : {"/url", "/target/url"}) {
    const bj::value* v = input.find_pointer(pointer, ec);
    if (v == nullptr || !v->is_string()) continue;
    if (!is_blank(v->get_string())) url = std::string(trim(v->get_string()));
    // The first text found ends the search, even a blank one: with a blank /url, /target/url is
    // not tried and the run's last page is used. A non-text value is passed over.
    break;
  }
  if (!url && last) url = last->url;
  if (!url) return failure("assistant_browser_target_required: open a page first (pass a url)");
  context.page_url = *url;
  Result<std::string> grant = assistant_site_grant(context.role_id, context.page_url);
  if (!grant) return failure(grant.error().text());
  context.site_grant_id = *grant;

  // A browser that is starting gets the wait to send its first heartbeat; the status's state
  // names the wait's reason until the first pause.
  std::string status = assistant_browser_status_state();
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    // The limit is tested before readiness, so a zero wait refuses even a live browser. The steady
    // clock keeps wall-clock changes from stretching or cutting the wait.
    if (std::chrono::steady_clock::now() - start >=
        std::chrono::milliseconds(start_wait_ms.load())) {
      return failure("assistant_browser_unavailable: the assistant browser did not become ready (" +
                     status + ")");
    }
    // The state is loaded anew on each pass; the copy taken for the hand-offs would never show a
    // new heartbeat.
    if (assistant_browser_instance_ready(be::load_agent_browser_instance_record())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(start_pause_ms.load()));
    status = "starting";
  }

  std::optional<std::uint64_t> tab;
  if (route.capability_id == "browser.navigate") {
    // A navigation may take the run's last tab whatever its origin, since it replaces the page;
    // other capabilities need a tab already on the page's origin.
    if (last) tab = last->tab_id;
  } else {
    tab = record_browser_asset_a(context.run_id, context.page_url);
  }
  if (!tab) {
    if (std::optional<std::uint64_t> role_tab =
            record_browser_asset_b(context.role_id, context.page_url)) {
      records::ResolvedConnectionRoute navigate = route;
      navigate.capability_id = "browser.navigate";
      // The copy keeps the caller's other members, such as timeoutMs, so that limit applies to
      // each of the two invocations. as_object() throws on a non-object, hence the empty object.
      bj::value nav_input = input.is_object() ? input : bj::value(bj::object{});
      nav_input.as_object()["url"] = context.page_url;
      nav_input.as_object()["refresh"] = true;
      nav_input.as_object()["confirmed"] = true;
      service::ExecutorOutcome moved =
          invoke_assistant_browser(navigate, nav_input, context, role_tab);
      if (!moved) {
        // A role tab that has gone is survivable: `tab` stays empty and the request goes out
        // without one. This rests on the wording of the message, so the two must change together.
        if (moved.error().message.find("is no longer available") == std::string::npos) return moved;
      } else if (route.capability_id == "browser.navigate") {
        // The move was the requested action itself; going on would navigate twice.
        return moved;
      } else {
        tab = role_tab;
      }
    }
  }
  return invoke_assistant_browser(route, input, context, tab);
}

// The settings are process-wide, so a test that changes them has to put them back.
void set_assistant_start_wait_for_testing(std::chrono::milliseconds wait,
                                          std::chrono::milliseconds pause) {
  start_wait_ms.store(wait.count());
  start_pause_ms.store(pause.count());
}

}  // namespace nuvra::domain::connectors::adapters::browser_automation
