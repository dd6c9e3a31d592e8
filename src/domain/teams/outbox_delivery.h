// The delivery pass of the team outbox: recovery of cut-off sends, the claim of released
// e-mails within the daily limit and their send approvals, the mailbox route, the send through
// a caller-given sender, and the outcome on the item, its record, the audit trail and the
// user's inbox. The background pass adds the daily digest of waiting items.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/teams/outbox_store.h"
#include "domain/teams/team_ledger.h"
#include "utils/error.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::teams {

inline constexpr std::int64_t kSendingStaleSeconds = 600;

// What the sender is asked to do for one item.
struct OutboxSendRequest {
  std::string drafted_by;
  std::string team_role_id;
  std::string project_id;
  std::string instance_id;
  std::optional<std::string> approval_id;
  std::string request_key;  // "team-outbox:" + item id + ":" + content hash
  boost::json::value input;  // {"to", "subject", "text"}
};
// The action's run: its status ("completed" is a send) and message; an error text when the
// runner refused.
struct OutboxSendResult {
  std::string status;
  std::string message;
};
using OutboxSender = std::function<Result<OutboxSendResult>(const OutboxSendRequest&)>;

struct ClaimedOutboxBatch {
  std::string team_role_id;
  std::optional<std::string> mailbox_instance_id;
  std::vector<TeamOutboxItem> items;  // each already "sending"
};

Result<ClaimedOutboxBatch> claim_team_outbox_emails(std::string_view team_role_id);
// An approved "team_outbox_send" record of this team for this item and its current content.
bool check_outbox_send_approval(storage::Connection& c, const TeamContext& team,
                                const TeamOutboxItem& item);
void append_outbox_activity(storage::Connection& c, const TeamOutboxItem& item,
                            std::string_view actor, std::string_view kind);
std::string classify_outbox_send_error(std::string_view text);
Result<std::string> route_team_outbox_email(std::string_view drafted_by,
                                            std::string_view team_role_id,
                                            const std::optional<std::string>& mailbox);
Status finish_team_outbox_item(std::string_view team_role_id, const TeamOutboxItem& item,
                               const std::optional<std::string>& error);

// The number of e-mails this run sent.
Result<std::int64_t> deliver_team_outbox(std::string_view team_role_id, const OutboxSender& send);
// The digest (from 09:00 local time, once a team and day), then the teams with e-mails in flight.
Result<std::vector<std::string>> prepare_background_outbox_pass();
Result<std::int64_t> run_background_outbox_pass(const OutboxSender& send);

}  // namespace nuvra::domain::teams
