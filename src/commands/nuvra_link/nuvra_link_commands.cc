// The phone link's invoke commands.
#include "commands/nuvra_link/nuvra_link_commands.h"

#include <boost/json.hpp>

#include "commands/nuvra_link/link_v2_commands.h"
#include "commands/nuvra_link/listener_port.h"
#include "commands/nuvra_link/mobile_chat_intent_accept.h"
#include "domain/company/company_service.h"
#include "domain/nuvra_link/link_files.h"
#include "domain/nuvra_link/pairing.h"
#include "domain/nuvra_link/stop_requests.h"
#include "invoke/handler_frame.h"
#include "storage/audit_events.h"
#include "utils/blocking.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::nuvra_link {

namespace link = domain::nuvra_link;

namespace {

// Log target shared by the audit helper and the command that acknowledges phone answers, so both
// steps of one answer can be filtered together.
constexpr std::string_view kDecisionsTarget = "nuvra::commands::nuvra_link::permission_decisions";

// An answer the page applied goes to the audit log; failures are logged, never raised.
void audit_mobile_permission_decision(const link::MobilePermissionDecision& decision) {
  // The tenant supplies both the tenant id and the acting user of the event, so without it there
  // is nothing to attribute the answer to and the event is dropped with a warning.
  auto tenant = domain::company::resolve_local_tenant_context();
  if (!tenant) {
    NUVRA_LOG_WARN(kDecisionsTarget, "[NuvraLink] phone answer audit skipped: {}",
                   tenant.error().text());
    return;
  }
  // The event is scoped to the chat session, with the phone as the related scope, while the actor
  // is the tenant's owner. The time is that of writing the event, not that of the answer on the
  // phone.
  storage::AuditEventInput event{
      .tenant_id = tenant->tenant_id,
      .company_id = std::nullopt,
      .project_id = std::nullopt,
      .actor_type = "user",
      .actor_id = tenant->owner_user_id,
      .event_type = "chat.permission.decided_on_phone",
      .scope_kind = "chat_session",
      .scope_id = decision.session_id,
      .related_scope_kind = std::string("mobile_device"),
      .related_scope_id = decision.mobile_device_id,
      .workflow_run_id = std::nullopt,
      .workflow_node_run_id = std::nullopt,
      .severity = "info",
      .message = "Answered a chat question from a paired phone: " + decision.decision + ".",
      .details = boost::json::object{{"permissionId", decision.permission_id},
                                     {"decision", decision.decision}},
      .occurred_at = now_rfc3339()};
  // A failed write ends here as a warning, so the acknowledging command still reports the answer
  // as taken.
  if (auto written = storage::record_audit_event(event); !written) {
    NUVRA_LOG_WARN(kDecisionsTarget, "[NuvraLink] phone answer audit failed: {}",
                   written.error().text());
  }
}

// Runs a job of the command to its end; one that breaks off fails under its label.
template <class F>
Status run_guarded(std::string_view label, F job) {
  // Turns anything the job throws into an error status, so no exception leaves the command
  // handler. A standard exception keeps its own text; any other type is reported as "unknown
  // panic".
  try {
    job();
    return ok();
  } catch (const std::exception& e) {
    return std::unexpected(blocking_detail::worker_failed(label, e.what()));
  } catch (...) {
    return std::unexpected(blocking_detail::worker_failed(label, "unknown panic"));
  }
}

// The relay address is optional, and so is the whole request: start_pairing treats a missing
// request and a blank address alike, as no relay.
struct NuvraLinkStartPairingRequest {
  std::optional<std::string> relay_url;
};
NUVRA_RECORD(NuvraLinkStartPairingRequest, "NuvraLinkStartPairingRequest",
             field("relayUrl", &T::relay_url));

// Approving and denying take the same request; the command that is called decides the outcome.
struct NuvraLinkPairingDecisionRequest {
  std::string request_id;
};
NUVRA_RECORD(NuvraLinkPairingDecisionRequest, "NuvraLinkPairingDecisionRequest",
             field("requestId", &T::request_id));

struct NuvraLinkForgetMobileDeviceRequest {
  std::string mobile_device_id;
};
NUVRA_RECORD(NuvraLinkForgetMobileDeviceRequest, "NuvraLinkForgetMobileDeviceRequest",
             field("mobileDeviceId", &T::mobile_device_id));

struct NuvraLinkUpdateDesktopIdentityRequest {
  std::string desktop_name;
};
NUVRA_RECORD(NuvraLinkUpdateDesktopIdentityRequest, "NuvraLinkUpdateDesktopIdentityRequest",
             field("desktopName", &T::desktop_name));

// The managed state as the shared pointer itself: the listener keeps a weak reference to it.
struct SharedLinkState {
  using type = std::shared_ptr<link::NuvraLinkState>;
  // Fails with an error naming the command when the app holds no such state, so handlers that use
  // this argument never get a null pointer.
  Result<type> read(const invoke::Invocation& invocation) const {
    auto state = invocation.app.state<link::NuvraLinkState>();
    if (!state) return fail(invoke::missing_state("state", invocation.command));
    return state;
  }
  // Copies the shared pointer, so the handler co-owns the state for as long as it runs.
  static type pass(type& value) { return value; }
};

// Written as text straight from the records, so the phones' times keep their full width.
struct NuvraLinkStatus {
  // One of "pairing", "online" or "idle", as chosen in link_status.
  std::string state;
  std::string desktop_id;
  std::string desktop_name;
  std::optional<std::string> local_lan_ip;
  std::optional<std::string> lan_url;
  std::optional<std::string> relay_url;
  std::vector<link::PendingPairingRequestView> pending_requests;
  std::vector<link::MobileDeviceRecord> paired_mobile_devices;
};
NUVRA_RECORD(NuvraLinkStatus, "NuvraLinkStatus", field("state", &T::state),
             field("desktopId", &T::desktop_id), field("desktopName", &T::desktop_name),
             field("localLanIp", &T::local_lan_ip), field("lanUrl", &T::lan_url),
             field("relayUrl", &T::relay_url), field("pendingRequests", &T::pending_requests),
             field("pairedMobileDevices", &T::paired_mobile_devices));

// Reports the link's state, but is not a pure read: it may create the desktop identity and start
// the listener. Identity, devices and listener are dealt with before the state is locked, and any
// of them failing fails the whole status.
Result<NuvraLinkStatus> link_status(const std::shared_ptr<link::NuvraLinkState>& state) {
  NUVRA_TRY_LET(link::DesktopIdentity identity, link::load_or_create_desktop_identity());
  NUVRA_TRY_LET(auto devices, link::load_mobile_device_registry());
  // With at least one paired device the listener has to be up for that phone to reach the desktop,
  // so asking for the status brings it up. With none, it is left as it is.
  if (!devices.empty()) NUVRA_TRY(ensure_link_v1_listener(state));
  // The network lookup is done before the lock is taken, so other users of the link state do not
  // wait for it.
  const std::optional<std::uint32_t> lan = link::detect_lan_ipv4();
  NUVRA_TRY_LET(auto locked, link::lock_link_state(*state));
  // Both are references into the locked state, valid only while the lock is held; it stays held
  // until the function returns.
  const auto& invite = locked->pairing_invite;
  const auto& listener = locked->running_listener;
  NuvraLinkStatus out;
  // An invite outranks the listener: with both present the state is "pairing", with only the
  // listener "online", and with neither "idle".
  out.state = invite ? "pairing" : listener ? "online" : "idle";
  out.desktop_id = identity.desktop_id;
  out.desktop_name = identity.desktop_name;
  if (lan) out.local_lan_ip = link::ipv4_text(*lan);
  // The invite's own address is preferred because it is the one the phone was given in the ticket;
  // the listener's is used only when no invite is open.
  if (invite) {
    out.lan_url = invite->lan_url;
  } else if (listener) {
    out.lan_url = listener->lan_url;
  }
  // The relay address is known only from an invite, so outside pairing it stays unset.
  if (invite) out.relay_url = invite->relay_url;
  for (const auto& [id, request] : locked->pending_pairing_requests) {
    out.pending_requests.push_back(link::pending_request_view(request));
  }
  // The registry was loaded before the lock and is not needed again, so it is moved rather than
  // copied.
  out.paired_mobile_devices = std::move(devices);
  return out;
}

// Builds a complete invite first and stores it in the shared state last. A failure in any earlier
// step returns its error and leaves the previous invite and its pending requests untouched.
Result<OrderedJson> start_pairing(const std::shared_ptr<link::NuvraLinkState>& state,
                                  const std::optional<NuvraLinkStartPairingRequest>& request) {
  NUVRA_TRY_LET(link::DesktopIdentity identity, link::load_or_create_desktop_identity());
  // The listener must be running before the invite is filled in, because its address goes into the
  // ticket and its port into the answer.
  NUVRA_TRY_LET(LinkListenerAddress listener, ensure_link_v1_listener(state));
  link::PairingInvite session;
  if (request) session.relay_url = trimmed_non_blank_owned(request->relay_url);
  NUVRA_TRY_ASSIGN(session.public_key, link::new_pairing_public_key());
  session.nonce = link::new_pairing_nonce();
  session.desktop_id = identity.desktop_id;
  session.desktop_name = identity.desktop_name;
  session.lan_url = listener.lan_url;
  // The fingerprint is computed from the desktop id, the public key and the nonce, so all three
  // must be set by now. Changing one of them afterwards would leave the fingerprint out of step
  // with the ticket.
  session.fingerprint =
      link::pairing_fingerprint(session.desktop_id, session.public_key, session.nonce);
  session.expires_at_millis = now_epoch_millis() + link::kPairingWindowMillis;
  // The text form is derived from the stored milliseconds instead of a second clock reading, so
  // both name the same instant.
  session.expires_at = link::millis_to_rfc3339(session.expires_at_millis);
  // The ticket must be taken from the session before the session is moved into the shared state
  // below.
  const link::PairingTicket ticket = link::pairing_ticket_from_session(session);
  const std::string ticket_json = to_json_text(ticket);
  // The QR code carries exactly the text returned as ticketJson. Rendering can fail, so it happens
  // before the shared state is changed.
  NUVRA_TRY_LET(std::string qr_svg, link::render_pairing_qr(ticket_json));
  {
    // The block limits the lock to the swap itself. The new invite and the clearing of requests
    // made under the old one happen under a single lock, so no reader sees the new invite beside
    // the old requests.
    NUVRA_TRY_LET(auto locked, link::lock_link_state(*state));
    locked->pairing_invite = std::move(session);
    locked->pending_pairing_requests.clear();
  }
  boost::json::object out;
  out["status"] = "listening";
  out["port"] = listener.port;
  out["ticket"] = to_json_value(ticket);
  out["ticketJson"] = ticket_json;
  out["qrSvg"] = qr_svg;
  // Empty by construction, since the pending requests were cleared together with the swap.
  out["pendingRequests"] = boost::json::array();
  return OrderedJson(std::move(out));
}

}  // namespace

// Registers the commands one after another and stops at the first failure, returning its error.
// Handlers that must pass on ownership of the state take SharedLinkState; the others take a plain
// reference through state_arg.
Status register_nuvra_link_commands(invoke::CommandTable& table) {
  // The desktop name request is read from the parsed arguments: a key that its text names twice
  // counts once, with its last value.
  invoke::CommandTable last_value = table.doubled_keys_last_value();
  using invoke::json_arg;
  NUVRA_TRY(register_link_v2_commands(table));
  NUVRA_TRY(invoke::add_blocking_command(table, "nuvra_link_status", "nuvra_link_status",
                                         &link_status, SharedLinkState{}));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "nuvra_link_start_pairing", "nuvra_link_start_pairing", &start_pairing,
      SharedLinkState{}, json_arg<std::optional<NuvraLinkStartPairingRequest>>("request")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "nuvra_link_approve_pairing", "nuvra_link_approve_pairing",
      [](link::NuvraLinkState& state, NuvraLinkPairingDecisionRequest request) {
        return link::approve_pairing_request(state, request.request_id);
      },
      invoke::state_arg<link::NuvraLinkState>(),
      json_arg<NuvraLinkPairingDecisionRequest>("request")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "nuvra_link_deny_pairing", "nuvra_link_deny_pairing",
      [](link::NuvraLinkState& state, NuvraLinkPairingDecisionRequest request) {
        return link::deny_pairing_request(state, request.request_id);
      },
      invoke::state_arg<link::NuvraLinkState>(),
      json_arg<NuvraLinkPairingDecisionRequest>("request")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "nuvra_link_pending_requests", "nuvra_link_pending_requests",
      [](link::NuvraLinkState& state) { return link::list_pending_pairing_requests(state); },
      invoke::state_arg<link::NuvraLinkState>()));
  NUVRA_TRY(invoke::add_blocking_command(table, "nuvra_link_list_mobile_devices",
                                         "nuvra_link_list_mobile_devices",
                                         [] { return link::load_mobile_device_registry(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "nuvra_link_forget_mobile_device", "nuvra_link_forget_mobile_device",
      [](NuvraLinkForgetMobileDeviceRequest request) {
        return link::forget_mobile_device(request.mobile_device_id);
      },
      json_arg<NuvraLinkForgetMobileDeviceRequest>("request")));
  // The limit is handed on as an optional, so a caller that sends none leaves the choice to
  // list_stop_requests.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "nuvra_link_list_mobile_chat_stop_requests",
      "nuvra_link_list_mobile_chat_stop_requests",
      [](link::NuvraLinkState& state, std::optional<std::uint32_t> limit) {
        return link::list_stop_requests(state, limit);
      },
      invoke::state_arg<link::NuvraLinkState>(), json_arg<std::optional<std::uint32_t>>("limit")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "nuvra_link_ack_mobile_chat_stop_request", "nuvra_link_ack_mobile_chat_stop_request",
      [](link::NuvraLinkState& state, std::string request_id) {
        return link::ack_stop_request(state, request_id);
      },
      invoke::state_arg<link::NuvraLinkState>(), json_arg<std::string>("requestId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "nuvra_link_list_mobile_permission_decisions",
      "nuvra_link_list_mobile_permission_decisions",
      [](link::NuvraLinkState& state) { return link::list_mobile_permission_decisions(state); },
      invoke::state_arg<link::NuvraLinkState>()));
  // The page calls this once it has dealt with a phone's answer, saying whether it applied it. The
  // result tells whether the answer was still pending: true when this call took it, false when
  // there was nothing to take.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "nuvra_link_ack_mobile_permission_decision",
      "nuvra_link_ack_mobile_permission_decision",
      [](link::NuvraLinkState& state, std::string request_id, bool applied) -> Result<bool> {
        NUVRA_TRY_LET(auto taken, link::take_mobile_permission_decision(state, request_id));
        // An unknown id is not an error: the command warns and returns false, and no audit event
        // is written.
        if (!taken) {
          NUVRA_LOG_WARN(kDecisionsTarget, "[NuvraLink] phone answer acknowledged but not pending");
          return false;
        }
        NUVRA_LOG_INFO(kDecisionsTarget, "[NuvraLink] phone answer taken by the page (applied: {})",
                       applied ? "true" : "false");
        // Only an applied answer is audited; one the page did not apply is taken without an event.
        // A missing tenant or failed write is merely logged and still gives true, but an exception
        // fails the command although the answer has already been taken.
        if (applied) {
          NUVRA_TRY(run_guarded("nuvra_link_permission_decision_audit",
                                [&] { audit_mobile_permission_decision(*taken); }));
        }
        return true;
      },
      invoke::state_arg<link::NuvraLinkState>(), json_arg<std::string>("requestId"),
      json_arg<bool>("applied")));
  // Without a limit a single intent is claimed per call.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "nuvra_link_claim_mobile_chat_intents", "nuvra_link_claim_mobile_chat_intents",
      [](std::optional<std::uint32_t> limit) {
        return claim_mobile_chat_intents(limit.value_or(1));
      },
      json_arg<std::optional<std::uint32_t>>("limit")));
  // Registered through last_value, not table. With {"desktopName":"A","desktopName":"B"} as the
  // request, the name becomes "B". Passing table here would lose that treatment of doubled keys.
  return invoke::add_blocking_command(
      last_value, "nuvra_link_update_desktop_identity", "nuvra_link_update_desktop_identity",
      [](NuvraLinkUpdateDesktopIdentityRequest request) {
        return link::update_desktop_name(request.desktop_name);
      },
      json_arg<NuvraLinkUpdateDesktopIdentityRequest>("request"));
}

invoke::CommandFamily nuvra_link_command_family() {
  // The state type declared here has to be the one that SharedLinkState and state_arg look up;
  // without the declaration, commands that need it would find no state.
  return invoke::CommandFamily{
      .name = "nuvra_link",
      .register_commands = register_nuvra_link_commands,
      .states = {invoke::declare_state<link::NuvraLinkState>("NuvraLinkState")}};
}

}  // namespace nuvra::commands::nuvra_link
