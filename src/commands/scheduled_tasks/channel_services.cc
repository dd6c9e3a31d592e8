// The installed channel services and the built-in answers.
#include "commands/scheduled_tasks/channel_services.h"

#include <mutex>

#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::commands::scheduled_tasks {
namespace {

namespace json = boost::json;

ChannelSendOutcome refused(std::string_view channel, std::string_view code,
                           std::string_view message) {
  ChannelSendOutcome outcome;
  outcome.connector_id = std::string(channel);
  outcome.status = "refused";
  // The runtime names no code for its two input refusals.
  if (!code.empty()) outcome.error_code = std::string(code);
  outcome.details = json::object{{"deliveryOutcome", "not_attempted"}, {"message", message}};
  return outcome;
}

}  // namespace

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
  r.scope_match.scope_kind = std::move(scope_kind);
  r.scope_match.scope_id = std::move(scope_id);
  r.resource = domain::connectors::records::ResourceHandle{};
  r.resource->id = "res-1";
  r.resource->instance_id = "conn-1";
  r.resource->connector_id = std::move(connector_id);
  r.resource->status = "configured";
  r.resource->capability_ids = {std::move(action_id)};
  return r;
}

namespace {

// No connection runner, approval store or channel adapter is part of this build.
class BuiltInChannelServices final : public ScheduledChannelServices {
 public:
  Result<ResolvedConnectionRoute> execute_connection_action_request(
      const ConnectionActionRequest& request) override {
    return fail("connection route unresolved for {}: no connection instance serves it",
                request.action_id);
  }
  Result<ApprovalRecordView> get_approval_record(std::string_view) override {
    return fail("Failed to read approval record: Query returned no rows");
  }
  Result<ChannelSendOutcome> run_blocking_channel_action(
      const ChannelMessageSendInput& input) override {
    if (auto refusal = refuse_scheduled_channel_send(input)) return *refusal;
    ChannelSendOutcome outcome;
    outcome.connector_id = input.channel_id;
    outcome.status = "failed";
    outcome.error_code = "channel_adapter_unavailable";
    outcome.details = json::object{{"deliveryOutcome", "not_attempted"}};
    return outcome;
  }
};

struct Slot {
  std::mutex mutex;
  std::shared_ptr<ScheduledChannelServices> installed;
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

void install_scheduled_channel_services(std::shared_ptr<ScheduledChannelServices> services) {
  std::lock_guard lock(slot().mutex);
  slot().installed = std::move(services);
}

std::shared_ptr<ScheduledChannelServices> scheduled_channel_services() {
  std::lock_guard lock(slot().mutex);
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
    const std::string_view id = trim(ref.substr(kPrefix.size()));
    if (id.empty()) return std::nullopt;
    return std::string(id);
  }
  if (channel_id == "wechat") {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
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

std::optional<ChannelSendOutcome> refuse_scheduled_channel_send(
    const ChannelMessageSendInput& input) {
  const auto& binding = input.binding;
  const std::string& channel = input.channel_id;
  if (binding.approval_record_id.empty() || binding.idempotency_key.empty()) {
    return refused(channel, "scheduled_loop_authorization_required",
                   "Scheduled channel delivery requires a Loop approval binding before provider "
                   "dispatch.");
  }
  if (channel != "slack" && channel != "wechat") {
    return refused(channel, "scheduled_channel_unsupported",
                   "Scheduled channel delivery is not enabled for this Channel Runtime adapter.");
  }
  if ((!input.project_id || is_blank(*input.project_id)) &&
      (!input.role_id || is_blank(*input.role_id))) {
    return refused(channel, "scheduled_owner_scope_required",
                   "Scheduled channel delivery requires an explicit project or role owner scope.");
  }
  if (binding.connector_id != channel || binding.capability_id != "message.send" ||
      binding.grant_id != input.grant_id) {
    return refused(channel, "scheduled_loop_authorization_required",
                   "Scheduled channel delivery requires the exact bound Channel message.send "
                   "resource.");
  }
  if (is_blank(input.text)) {
    return refused(channel, "", "channel.message.send requires non-empty text.");
  }
  if (!resolve_channel_resource_id(channel, input.conversation_ref)) {
    return refused(channel, "", "channel.message.send requires a concrete conversationRef.");
  }
  return std::nullopt;
}

}  // namespace nuvra::commands::scheduled_tasks
