// What a scheduled channel delivery asks of the subsystems around it: the connection route of
// the send (the connection commands' route entry), the approval record the binding names (the
// company store) and the send itself (the channel runtime's send path). The built-in services
// are those; a test installs its own in their place.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/records/connection_records.h"
#include "domain/loop_contract/loop_approval.h"
#include "domain/loop_contract/loop_contract.h"
#include "utils/error.h"

namespace nuvra::commands::scheduled_tasks {

struct ConnectionActionRequest {
  std::string action_id;
  std::optional<std::string> role_id;
  std::optional<std::string> project_id;
  std::string owner_kind;
  std::string owner_id;
  std::vector<std::string> resource_refs;
  std::string connection_id;
  // The further target the channel delivery leaves empty.
  std::optional<std::string> target;
};

// The route a connection action was resolved to; its scope match is the owner scope it was
// resolved for.
using domain::connectors::records::ResolvedConnectionRoute;

// A route on one connection with one grant and resource, for tests.
ResolvedConnectionRoute single_resource_route(std::string action_id, std::string connector_id,
                                              std::vector<std::string> connection_capabilities,
                                              std::string scope_kind, std::string scope_id);

using domain::loop_contract::ApprovalRecordView;

// The twelve fields of a channel send.
struct ChannelMessageSendInput {
  std::string channel_id;
  std::string text;
  std::string connection_id;
  std::string conversation_ref;
  std::optional<boost::json::value> attachments;
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  std::string owner_kind;
  std::string owner_id;
  std::string grant_id;
  domain::loop_contract::LoopExternalWriteApprovalBinding binding;
  boost::json::value parameters = boost::json::object();
};

struct ChannelSendOutcome {
  std::string connector_id;
  // "sent" when the provider accepted the message.
  std::string status;
  std::optional<std::string> error_code;
  // May hold "deliveryOutcome": "sent", "unknown", "rejected" or "not_attempted".
  boost::json::value details = boost::json::object();
  // "status", "resourceId", "connectorId", "conversationRef", "output" {messageId, channelId,
  // sentAt}.
  boost::json::value result = boost::json::object();
};

class ScheduledChannelServices {
 public:
  virtual ~ScheduledChannelServices() = default;
  virtual Result<ResolvedConnectionRoute> execute_connection_action_request(
      const ConnectionActionRequest& request) = 0;
  // An error, a missing row included, counts as no approval.
  virtual Result<ApprovalRecordView> get_approval_record(std::string_view approval_record_id) = 0;
  // Called on the blocking pool; an error means the call itself failed.
  virtual Result<ChannelSendOutcome> run_blocking_channel_action(
      const ChannelMessageSendInput& input) = 0;
};

// nullptr puts the built-in services back.
void install_scheduled_channel_services(std::shared_ptr<ScheduledChannelServices> services);
std::shared_ptr<ScheduledChannelServices> scheduled_channel_services();

// The provider resource id of a conversation reference (trimmed first): "slack/channel/<id>",
// or "wechat/account/<account>/group|user/<id>"; none for any other shape or a blank id.
std::optional<std::string> resolve_channel_resource_id(std::string_view channel_id,
                                                       std::string_view conversation_ref);

}  // namespace nuvra::commands::scheduled_tasks
