// The team outbox commands: a member's draft with its risk rules and send approval, the user's
// view, edit, remove, release and mark-posted, the settings with the direct-send consent, and
// the helpers they share (mailbox list, approval cancel, reminder settling).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/approval_records.h"
#include "domain/teams/outbox_store.h"
#include "domain/teams/team_ledger.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::storage {
// Declares the inputs and entry points of the team outbox commands, layered over the outbox store.
// Input records are bound to camelCase JSON keys, and results come back as a Result or a Status,
// so a refusal travels as an error. The item inputs pair the team role id with the item id because
// store lookups match on both. The run_ functions take no connection, while the view builder, the
// approval creator and the attention settler work on the connection their caller already holds.
class Connection;
}

namespace nuvra::domain::teams {

struct TeamOutboxDraftInput {
  std::string team_role_id;
  std::string actor_role_id;
  std::optional<std::string> record_id;
  // validate_outbox_content accepts exactly "email" and "post"; another value is refused as an
  // unknown kind.
  std::string kind;
  // Matters for posts only: insert_outbox_item stores null for an e-mail, and "other" for a post
  // whose platform is absent or not on its list.
  std::optional<std::string> platform;
  std::optional<std::string> to;
  std::optional<std::string> subject;
  std::string body;
  std::optional<std::string> risk;
  std::optional<std::string> risk_reason;
  friend bool operator==(const TeamOutboxDraftInput&, const TeamOutboxDraftInput&) = default;
};
NUVRA_RECORD(TeamOutboxDraftInput, "TeamOutboxDraftInput", field("teamRoleId", &T::team_role_id),
             field("actorRoleId", &T::actor_role_id), field("recordId", &T::record_id),
             field("kind", &T::kind), field("platform", &T::platform), field("to", &T::to),
             field("subject", &T::subject), field("body", &T::body), field("risk", &T::risk),
             field("riskReason", &T::risk_reason), deny_unknown_fields())

struct TeamOutboxItemsInput {
  std::string team_role_id;
  std::vector<std::string> item_ids;
  friend bool operator==(const TeamOutboxItemsInput&, const TeamOutboxItemsInput&) = default;
};
NUVRA_RECORD(TeamOutboxItemsInput, "TeamOutboxItemsInput", field("teamRoleId", &T::team_role_id),
             field("itemIds", &T::item_ids), deny_unknown_fields())

struct TeamOutboxEditInput {
  std::string team_role_id;
  std::string item_id;
  // In edit_outbox_item an absent value keeps the stored one, while a present but empty string is
  // validated as new content and refused for an e-mail.
  std::optional<std::string> to;
  std::optional<std::string> subject;
  std::optional<std::string> body;
  friend bool operator==(const TeamOutboxEditInput&, const TeamOutboxEditInput&) = default;
};
NUVRA_RECORD(TeamOutboxEditInput, "TeamOutboxEditInput", field("teamRoleId", &T::team_role_id),
             field("itemId", &T::item_id), field("to", &T::to), field("subject", &T::subject),
             field("body", &T::body), deny_unknown_fields())

struct TeamOutboxSettingsInput {
  std::string team_role_id;
  // read_outbox_settings clamps a stored limit to 1 through 200, so a saved 0 is read back as 1.
  std::optional<std::uint64_t> daily_email_limit;
  // The flag alone does not open direct sending: direct_send_enabled also wants full access and an
  // approved "team_direct_send" record whose id sits in the settings.
  std::optional<bool> direct_send;
  std::optional<std::string> mailbox_instance_id;
  friend bool operator==(const TeamOutboxSettingsInput&, const TeamOutboxSettingsInput&) = default;
};
NUVRA_RECORD(TeamOutboxSettingsInput, "TeamOutboxSettingsInput",
             field("teamRoleId", &T::team_role_id),
             field("dailyEmailLimit", &T::daily_email_limit),
             field("directSend", &T::direct_send),
             field("mailboxInstanceId", &T::mailbox_instance_id), deny_unknown_fields())

// {"itemId", "status": "direct" or "waiting", "rules"}.
Result<boost::json::value> run_team_outbox_draft(const TeamOutboxDraftInput& input);
Result<OrderedJson> run_team_outbox_list(std::string_view team_role_id);
Result<OrderedJson> run_team_outbox_edit(const TeamOutboxEditInput& input);
Result<OrderedJson> run_team_outbox_remove(const TeamOutboxItemsInput& input);
Status run_team_outbox_release(const TeamOutboxItemsInput& input);
Result<OrderedJson> run_team_outbox_mark_posted(std::string_view team_role_id,
                                                       std::string_view item_id);
Result<OrderedJson> run_team_outbox_settings_save(const TeamOutboxSettingsInput& input);

Result<OrderedJson> build_team_outbox_view(storage::Connection& c, const TeamContext& team);
// For check_outbox_send_approval to accept the record, its payload must carry the item id and the
// hash of the item's content, so the item has to be in its final wording here.
Result<company::ApprovalRecord> create_outbox_send_approval(
    storage::Connection& c, const TeamContext& team, const TeamOutboxItem& item,
    std::string_view summary, const std::optional<boost::json::value>& direct_details);
// Gmail instances, then SMTP ones, that offer "message.send".
Result<std::vector<boost::json::value>> list_outbox_mailboxes();
bool is_mailbox_listed(const std::vector<boost::json::value>& mailboxes,
                       std::string_view instance_id);
// Returns nothing, so a caller cannot learn from it whether the cancel took effect.
void cancel_outbox_approval(const std::optional<std::string>& approval_id,
                            std::string_view comment);
// Closes "outbox" and "outbox-failed" once nothing of the team waits.
void settle_outbox_attention(storage::Connection& c, std::string_view team_role_id);

// The risk rules of an e-mail or post, in their fixed order.
bool matches_money_terms(std::string_view text);

}  // namespace nuvra::domain::teams
