/*
 * Keeps hand-offs between a role and the user in the agent browser instance record and mirrors
 * their steps as queued "browser.handoff" invocations for the page's tab. Handing off takes the
 * page from the run's last browser tab, replaces the role's stored entry and queues "show";
 * showing queues "focus" for the stored entry; resuming removes the entry, queues "release" and
 * can enqueue a job that continues the work. The record is the state these calls share. It is
 * changed inside an update callback, and the overlay is queued only after that update succeeded.
 */
#include "commands/assistant_browser/assistant_browser_commands.h"

#include <boost/json.hpp>

#include "domain/browser_extension/assistant_browser_processes.h"
#include "domain/browser_extension/bridge_state.h"
#include "domain/browser_extension/domain_rules.h"
#include "domain/browser_extension/invocations/invocation_store.h"
#include "domain/connectors/adapters/browser_automation/assistant_browser.h"
#include "domain/personal_agents/job_queue.h"
#include "invoke/handler_frame.h"
#include "utils/ids.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::assistant_browser {
namespace {

namespace bj = boost::json;
namespace be = domain::browser_extension;
namespace ba = domain::connectors::adapters::browser_automation;

constexpr std::string_view kLog = "nuvra::commands::assistant_browser";
// The assistant browser's profile folder appears in its command line.

std::optional<AssistantHandoff> handoff_of(const bj::value& stored) {
  // An entry that does not read as a whole hand-off counts as none, so callers get an empty
  // optional and not an error.
  auto read = from_json_value<AssistantHandoff>(stored);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Compares the raw JSON, so an entry can be matched, replaced or erased even when its other fields
// would not read. An entry without a string "roleId" matches no role.
bool same_role(const bj::value& stored, std::string_view role_id) {
  const bj::object* o = stored.if_object();
  if (!o) return false;
  const bj::value* role = o->if_contains("roleId");
  return role && role->is_string() && role->get_string() == role_id;
}

// The overlay in the page the user is to act on; a refusal only costs the overlay.
void queue_browser_handoff(const AssistantHandoff& handoff, std::string_view mode) {
  // An overlay is addressed to a tab, so a stored hand-off without one queues nothing.
  if (!handoff.tab_id) return;
  be::InvocationAdmission admission;
  admission.browser_tab_id = handoff.tab_id;
  admission.capability_id = "browser.handoff";
  admission.permission_category = "current_page_read";
  admission.role_id = handoff.role_id;
  admission.flow_run_id = handoff.run_id;
  admission.url = handoff.url;
  admission.target_instance_role = "agent_browser";
  admission.timeout_ms = 15000;
  // The mode travels as "action": "show", "focus" or "release". Role, run and URL go in the
  // admission's own fields, not in the request.
  admission.request_json = bj::object{
      {"input",
       bj::object{{"action", mode}, {"reason", handoff.reason}, {"message", handoff.message}}}};
  if (auto admitted = be::admit_browser_extension_invocation(admission); !admitted) {
    NUVRA_LOG_WARN(kLog, "[AssistantBrowser] handoff overlay was not queued: {}",
                   admitted.error().text());
  }
}

}  // namespace

AssistantBrowserStatus read_assistant_browser_status() {
  const be::AgentBrowserState instance = be::load_agent_browser_instance_record();
  AssistantBrowserStatus status;
  // Paired means that the record holds an instance; no process is looked up here, so state and
  // running keep their defaults "not_installed" and false.
  status.paired = instance.instance.has_value();
  if (instance.instance) status.last_heartbeat_at = instance.instance->last_heartbeat_at;
  return status;
}

std::optional<AssistantHandoff> find_pending_assistant_handoff(std::string_view role_id) {
  const be::AgentBrowserState instance = be::load_agent_browser_instance_record();
  if (!instance.handoffs.is_array()) return std::nullopt;
  for (const bj::value& stored : instance.handoffs.get_array()) {
    // The first entry of the role decides: if it does not read, the answer is empty and later
    // entries are not tried.
    if (same_role(stored, role_id)) return handoff_of(stored);
  }
  return std::nullopt;
}

Result<AssistantHandoff> hand_off_to_assistant_browser(const AssistantBrowserHandOffInput& input) {
  // Checked before the page lookup and the record update, so a wrong reason changes nothing.
  if (input.reason != "sign_in" && input.reason != "verification" && input.reason != "decision") {
    return fail("unsupported handoff reason: {}", input.reason);
  }
  const auto page = ba::last_run_browser_tab(input.run_id);
  if (!page) {
    return fail(
        "assistant_browser_target_required: no page is open in the assistant browser for this "
        "run");
  }
  // The host as the bridge compares it; a page without one goes by its address.
  std::string host = be::normalize_url_host(page->url).value_or(page->url);
  // The message is trimmed before it is cut, so blanks around it use up none of the 300
  // characters. Tab and URL are those of the page at this moment and are not refreshed later.
  AssistantHandoff handoff{.handoff_id = "aho-" + new_uuid_v4(),
                           .role_id = input.role_id,
                           .run_id = input.run_id,
                           .tab_id = page->tab_id,
                           .url = page->url,
                           .host = std::move(host),
                           .reason = input.reason,
                           .message = std::string(truncate_chars(trim(input.message), 300)),
                           .requested_at = now_rfc3339()};
  NUVRA_TRY(be::update_agent_browser_instance_record([&](be::AgentBrowserState& state) -> Status {
    // One pending hand-off a role: a new one takes the place of the old.
    bj::array kept;
    // A stored value that is not an array is dropped and a fresh list takes its place.
    if (state.handoffs.is_array()) {
      for (auto& h : state.handoffs.get_array()) {
        // Moving out of the old list is fine because the whole list is replaced below.
        if (!same_role(h, input.role_id)) kept.push_back(std::move(h));
      }
    }
    kept.push_back(to_json_value(handoff));
    state.handoffs = std::move(kept);
    return ok();
  }));
  queue_browser_handoff(handoff, "show");
  return handoff;
}

Result<AssistantBrowserStatus> show_assistant_browser_handoff(std::string_view role_id) {
  const auto handoff = find_pending_assistant_handoff(role_id);
  if (!handoff) return fail("assistant_browser_no_handoff");
  // Checked after the lookup, so a role with no hand-off gets that error whether or not a browser
  // runs.
  if (be::find_assistant_browser_pids().empty()) return fail("agent_browser_not_installed");
  queue_browser_handoff(*handoff, "focus");
  return read_assistant_browser_status();
}

// Takes the hand-off out of the record first and acts on it afterwards, so a second resume finds
// nothing and answers false. If the job is then refused, the caller gets the error but the
// hand-off stays ended.
Result<bool> resume_assistant_browser(std::string_view role_id, bool continue_work) {
  std::optional<AssistantHandoff> taken;
  NUVRA_TRY(be::update_agent_browser_instance_record([&](be::AgentBrowserState& state) -> Status {
    if (!state.handoffs.is_array()) return ok();
    bj::array& list = state.handoffs.get_array();
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (!same_role(*it, role_id)) continue;
      // Read before the erase destroys the entry. An entry that does not read is erased too, but
      // leaves `taken` empty.
      taken = handoff_of(*it);
      list.erase(it);
      // The erase invalidates the iterator, so the loop must not go on.
      break;
    }
    return ok();
  }));
  if (!taken) return false;
  queue_browser_handoff(*taken, "release");
  if (continue_work) {
    domain::personal_agents::PersonalAgentJobRequest job;
    job.role_id = taken->role_id;
    job.source = "work_bar";
    job.source_ref = "browser-handoff:" + taken->handoff_id;
    // Built from the hand-off's id, so the key is the same for one hand-off and differs between
    // two.
    job.idempotency_key = "handoff_resume:" + taken->handoff_id;
    // Written as the user's own words to the assistant; host and URL are the ones stored at the
    // hand-off.
    job.request_text = "I've finished on " + taken->host + " (" + taken->url +
                       "). Please continue the task you handed to me, starting from that page.";
    NUVRA_TRY(domain::personal_agents::enqueue_personal_agent_job(job));
  }
  return true;
}

Status register_assistant_browser_commands(invoke::CommandTable& family_table) {
  // The hand-off inputs are read from the parsed arguments: a key that their text names twice
  // counts once, with its last value.
  invoke::CommandTable table = family_table.doubled_keys_last_value();
  NUVRA_TRY(invoke::add_blocking_command(table, "assistant_browser_status",
                                         "assistant_browser_status",
                                         [] { return read_assistant_browser_status(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "assistant_browser_launch", "assistant_browser_launch",
      // The flag is read so that a bad one is refused, but this build starts no browser.
      [](std::optional<bool>) -> Result<AssistantBrowserStatus> {
        return fail("agent_browser_not_installed");
      },
      invoke::json_arg<std::optional<bool>>("foreground")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "assistant_browser_hand_off", "assistant_browser_hand_off",
      [](AssistantBrowserHandOffInput input) { return hand_off_to_assistant_browser(input); },
      invoke::json_arg<AssistantBrowserHandOffInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "assistant_browser_handoff", "assistant_browser_handoff",
      [](std::string role_id) { return find_pending_assistant_handoff(role_id); },
      invoke::json_arg<std::string>("roleId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "assistant_browser_show_handoff", "assistant_browser_show_handoff",
      [](std::string role_id) { return show_assistant_browser_handoff(role_id); },
      invoke::json_arg<std::string>("roleId")));
  return invoke::add_blocking_command(
      table, "assistant_browser_resume", "assistant_browser_resume",
      [](std::string role_id, std::optional<bool> continue_work) {
        // Without the flag a resume continues the work, so a caller that only wants to end the
        // hand-off must send false.
        return resume_assistant_browser(role_id, continue_work.value_or(true));
      },
      invoke::json_arg<std::string>("roleId"),
      invoke::json_arg<std::optional<bool>>("continueWork"));
}

invoke::CommandFamily assistant_browser_command_family() {
  return invoke::CommandFamily{.name = "assistant_browser",
                               .register_commands = register_assistant_browser_commands};
}

}  // namespace nuvra::commands::assistant_browser
