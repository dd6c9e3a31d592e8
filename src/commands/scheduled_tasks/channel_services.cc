// The installed channel services and the built-in answers.
#include "commands/scheduled_tasks/channel_services.h"

#include <mutex>

#include <boost/json.hpp>

#include "commands/connectors/channel_runtime_commands.h"
#include "commands/connectors/route_entry.h"
#include "domain/channel_runtime/send_gate.h"
#include "domain/channel_runtime/send_results.h"
#include "domain/company/approval_records.h"
#include "storage/app_database.h"
#include "utils/json_helpers.h"
#include "utils/text.h"

namespace nuvra::commands::scheduled_tasks {
namespace {

namespace json = boost::json;

// The channel runtime's own form of a scheduled send: the owner scope as the send's scope, the
// binding's grant pinned, and the parameters (source "scheduled_task") as approval context.
domain::channel_runtime::ChannelMessageSendInput channel_send_input(
    const ChannelMessageSendInput& input) {
  domain::channel_runtime::ChannelMessageSendInput out;
  out.channel_id = input.channel_id;
  out.connection_id = input.connection_id;
  out.conversation_ref = input.conversation_ref;
  out.text = input.text;
  // Attachments go over only as a JSON array, copied element by element; with none, or with any
  // other JSON shape, out.attachments keeps its default and the send goes on without them.
  if (input.attachments && input.attachments->is_array()) {
    const json::array& items = input.attachments->get_array();
    out.attachments = std::vector<json::value>(items.begin(), items.end());
  }
  out.approval_context = input.parameters;
  out.project_id = input.project_id;
  out.role_id = input.role_id;
  out.scope_kind = input.owner_kind;
  out.scope_id = input.owner_id;
  out.required_grant_id = input.grant_id;
  out.loop_approval_binding = input.binding;
  return out;
}

// A gate denial was never attempted; the other results say so themselves or by their status.
ChannelSendOutcome channel_send_outcome(const domain::channel_runtime::ChannelSendResult& sent) {
  ChannelSendOutcome outcome;
  // The channel id stands in as connector until a receipt names one. A receipt without a usable
  // connectorId leaves it in place, and a send without any receipt also leaves the result an empty
  // object.
  outcome.connector_id = sent.channel_id;
  if (sent.delivery_receipt) {
    if (auto connector = json_object_trimmed_string(*sent.delivery_receipt, "connectorId")) {
      outcome.connector_id = *connector;
    }
    outcome.result = *sent.delivery_receipt;
  }
  outcome.status = sent.status;
  outcome.error_code = sent.unavailable_reason;
  outcome.details = sent.detail_json;
  if (json::object* details = outcome.details.if_object()) {
    // This pointer looks into the object that the next assignments may grow, and growing can move
    // the elements. It is read in the condition below and must not be used after a key has been
    // added.
    const json::value* runner = details->if_contains("runner");
    if (runner && runner->is_string() && runner->get_string() == "channel.send_gate") {
      (*details)["deliveryOutcome"] = "not_attempted";
    }
    (*details)["message"] = sent.message;
  }
  return outcome;
}

}  // namespace

// The fixed ids have to agree with each other: conn-1 is the instance named by both grant and
// resource, and res-1 is the resource named by the grant. The action id becomes the capability of
// the route, the grant and the resource, while the connection's own capabilities come from the
// caller, so a test can build a connection that lacks the action.
ResolvedConnectionRoute single_resource_route(std::string action_id, std::string connector_id,
                                              std::vector<std::string> connection_capabilities,
                                              std::string scope_kind, std::string scope_id) {
  ResolvedConnectionRoute r;
  r.capability_id = action_id;
  r.connector_id = connector_id;
  r.instance.id = "conn-1";
  r.instance.connector_id = connector_id;
  r.instance.status = "configured";
  r.instance.capability_ids = std::move(connection_capabilities);
  r.grant.id = "grant-1";
  r.grant.instance_id = "conn-1";
  r.grant.scope_kind = scope_kind;
  r.grant.scope_id = scope_id;
  r.grant.status = "active";
  r.grant.resource_id = "res-1";
  r.grant.capability_id = action_id;
  // Here and below each argument is moved only at its last use; the copies above must stay ahead
  // of the moves, or the grant would get emptied strings.
  r.scope_match.scope_kind = std::move(scope_kind);
  r.scope_match.scope_id = std::move(scope_id);
  // The resource is optional, so it must be given a value before the arrow accesses below.
  r.resource = domain::connectors::records::ResourceHandle{};
  r.resource->id = "res-1";
  r.resource->instance_id = "conn-1";
  r.resource->connector_id = std::move(connector_id);
  r.resource->status = "configured";
  r.resource->capability_ids = {std::move(action_id)};
  return r;
}

namespace {

// The route from the stored connections, grants and resources of the owner scope, pinned to the
// task's connection; the approval from the company store; the send on the channel runtime.
class BuiltInChannelServices final : public ScheduledChannelServices {
 public:
  Result<ResolvedConnectionRoute> execute_connection_action_request(
      const ConnectionActionRequest& request) override {
    // The braced values are matched by position. Several are plain or optional strings that the
    // compiler can't tell apart, so a reordering here could mix up role and project or owner kind
    // and id without an error.
    return connectors::execute_connection_action_request(
        {request.action_id, request.role_id, request.project_id, request.owner_kind,
         request.owner_id, request.resource_refs, request.connection_id, request.target});
  }
  Result<ApprovalRecordView> get_approval_record(std::string_view approval_record_id) override {
    // A connection is opened for each call, so the service holds no state between calls. Failure
    // to open it comes back as an error, which the delivery counts as no approval.
    auto c = storage::open_app_database();
    if (!c) return fail("Failed to read approval record: {}", c.error());
    NUVRA_TRY_LET(domain::company::ApprovalRecord record,
                  domain::company::get_approval_record(*c, approval_record_id));
    // Also filled by position, in the order id, status, expiry, payload, trigger, project, scope
    // kind, scope id. The record is a local that is not used again, so its parts can be moved out.
    return ApprovalRecordView{std::move(record.id),           std::move(record.status),
                              std::move(record.expires_at),   std::move(record.payload),
                              std::move(record.trigger_kind), std::move(record.project_id),
                              std::move(record.scope_kind),   std::move(record.scope_id)};
  }
  Result<ChannelSendOutcome> run_blocking_channel_action(
      const ChannelMessageSendInput& input) override {
    // Only a failed call leaves here as an error. A refusal by the runtime is a result with a
    // status and a reason, and goes through the conversion below.
    NUVRA_TRY_LET(domain::channel_runtime::ChannelSendResult sent,
                  connectors::send_channel_message(channel_send_input(input)));
    return channel_send_outcome(sent);
  }
};

// The mutex guards the pointer, not the services behind it, whose calls run outside the lock.
struct Slot {
  std::mutex mutex;
  std::shared_ptr<ScheduledChannelServices> installed;
};

Slot& slot() {
  // Built on first use, so it is ready even for a caller that runs during static initialisation.
  static Slot s;
  return s;
}

}  // namespace

void install_scheduled_channel_services(std::shared_ptr<ScheduledChannelServices> services) {
  // If this drops the last reference to the previous services, they are destroyed with the mutex
  // held, so their destructor must not call back into either of these two functions.
  std::lock_guard lock(slot().mutex);
  slot().installed = std::move(services);
}

std::shared_ptr<ScheduledChannelServices> scheduled_channel_services() {
  std::lock_guard lock(slot().mutex);
  // The caller gets its own reference, so services it already fetched stay alive when others are
  // installed in the middle of a delivery.
  if (slot().installed) return slot().installed;
  static const auto built_in = std::make_shared<BuiltInChannelServices>();
  return built_in;
}

std::optional<std::string> resolve_channel_resource_id(std::string_view channel_id,
                                                       std::string_view conversation_ref) {
  const std::string_view ref = trim(conversation_ref);
  if (channel_id == "slack") {
    constexpr std::string_view kPrefix = "slack/channel/";
    if (!ref.starts_with(kPrefix)) return std::nullopt;
    // All that follows the prefix is the id: "slack/channel/C123" gives "C123", and
    // "slack/channel/ " gives none.
    const std::string_view id = trim(ref.substr(kPrefix.size()));
    if (id.empty()) return std::nullopt;
    return std::string(id);
  }
  if (channel_id == "wechat") {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Splits at every slash and keeps empty parts, so the count below is exact.
    // "wechat/account/a1/user/u9" gives five parts and ends in "u9"; a further "/x" would give six
    // and be turned down, and a trailing slash after "user" gives an empty fifth part, caught as a
    // blank id.
    while (true) {
      const std::size_t slash = ref.find('/', start);
      parts.push_back(
          ref.substr(start, slash == std::string_view::npos ? ref.npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    if (parts.size() != 5 || parts[0] != "wechat" || parts[1] != "account" || parts[2].empty() ||
        (parts[3] != "group" && parts[3] != "user")) {
      return std::nullopt;
    }
    const std::string_view id = trim(parts[4]);
    if (id.empty()) return std::nullopt;
    return std::string(id);
  }
  return std::nullopt;
}

}  // namespace nuvra::commands::scheduled_tasks
