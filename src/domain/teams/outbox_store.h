// The team outbox: drafted e-mails and posts waiting for the user, their content checks,
// guarded status moves, the queries of the commands and the delivery pass, the content hash an
// approval pins, and the team's outbox settings. Every database failure is
// "team_outbox_unavailable".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/teams/team_ledger.h"
#include "utils/error.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::teams {

// Pending, released and failed items count as open, while one in "sending" does not. With 300 open
// rows an insert fails with "team_outbox_full"; moving one row to "sending" makes room for the
// next.
inline constexpr std::size_t kOutboxOpenLimit = 300;
inline constexpr std::int64_t kDefaultDailyEmailLimit = 30;
inline constexpr std::string_view kOutboxUnavailable = "team_outbox_unavailable";
inline constexpr std::string_view kOutboxLogTarget =
    "nuvra::commands::opc_templates::personal_agent::ledgers::outbox";

std::unexpected<Error> outbox_unavailable();

// One stored draft. Its status runs from "pending" through "released" and "sending" to "sent";
// "failed" and "removed" are the other ends. An edit takes a released item back to "pending", but
// is refused once the item is "sending", "sent" or "removed".
struct TeamOutboxItem {
  std::string id;
  std::string ledger_id;
  std::string team_role_id;
  std::optional<std::string> record_id;
  std::string kind;
  // A post inserted without a platform is stored with "other".
  std::optional<std::string> platform;
  std::optional<std::string> recipient;
  std::optional<std::string> subject;
  std::string body;
  std::string drafted_by;
  std::string status;
  boost::json::value risk;
  // Set by the release together with `direct` and `released_at`. An edit clears all three, so an
  // approval cannot outlive the text it was given for.
  std::optional<std::string> approval_id;
  bool direct = false;
  // A short code, such as "approval_mismatch" or "interrupted", that says why the item failed.
  std::optional<std::string> error;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> released_at;
  std::optional<std::string> sent_at;
  friend bool operator==(const TeamOutboxItem&, const TeamOutboxItem&) = default;
};
NUVRA_RECORD(TeamOutboxItem, "TeamOutboxItem", field("id", &T::id),
             field("ledgerId", &T::ledger_id), field("teamRoleId", &T::team_role_id),
             field("recordId", &T::record_id), field("kind", &T::kind),
             field("platform", &T::platform), field("recipient", &T::recipient),
             field("subject", &T::subject), field("body", &T::body),
             field("draftedBy", &T::drafted_by), field("status", &T::status),
             field("risk", &T::risk), field("approvalId", &T::approval_id),
             field("direct", &T::direct), field("error", &T::error),
             field("createdAt", &T::created_at), field("updatedAt", &T::updated_at),
             field("releasedAt", &T::released_at), field("sentAt", &T::sent_at))

struct NewTeamOutboxItem {
  // Callers fill this struct by position, starting with the risk. Most fields after it are
  // strings, so a reordering would still compile and put values in the wrong columns.
  boost::json::value risk;
  std::string ledger_id;
  std::string team_role_id;
  std::string kind;
  std::string body;
  std::string drafted_by;
  std::optional<std::string> record_id;
  std::optional<std::string> platform;
  std::optional<std::string> recipient;
  std::optional<std::string> subject;
};

// The cleaned form of a draft: outer blanks are trimmed and the subject is folded to one line. A
// post carries neither recipient nor subject, even when the caller gave both.
struct OutboxContent {
  std::optional<std::string> recipient;
  std::optional<std::string> subject;
  std::string body;
};

struct TeamOutboxSettings {
  // Reading brings a stored whole number into 1 to 200, so 0 becomes 1 and 500 becomes 200.
  std::int64_t daily_email_limit = kDefaultDailyEmailLimit;
  // Names the consent record. The id alone does not switch direct sending on, because the record
  // must still be approved and belong to this team.
  std::optional<std::string> direct_send_approval_id;
  // Local date of the last digest, such as "2026-03-05"; it keeps a second digest from going out
  // on the same day.
  std::optional<std::string> last_digest_day;
  std::optional<std::string> mailbox_instance_id;
};

Status register_team_outbox_migrations();

// Returns the cleaned content or the code of a failed check. A blank body is reported ahead of a
// missing recipient.
Result<OutboxContent> validate_outbox_content(std::string_view kind,
                                              const std::optional<std::string>& recipient,
                                              const std::optional<std::string>& subject,
                                              std::string_view body);
Result<TeamOutboxItem> insert_outbox_item(storage::Connection& c, const NewTeamOutboxItem& item);
// An empty optional means that no such item was found, which callers must tell apart from the
// error of a failed read.
Result<std::optional<TeamOutboxItem>> get_outbox_item(storage::Connection& c,
                                                      std::string_view item_id,
                                                      std::string_view team_role_id);
// Absent values keep the stored ones; the item goes back to "pending" without its approval.
Result<TeamOutboxItem> edit_outbox_item(storage::Connection& c, std::string_view item_id,
                                        std::string_view team_role_id,
                                        const std::optional<std::string>& recipient,
                                        const std::optional<std::string>& subject,
                                        const std::optional<std::string>& body);
// Open items oldest first, then at most `sent_limit` sent ones, newest first.
Result<std::vector<TeamOutboxItem>> list_outbox_items(storage::Connection& c,
                                                      std::string_view team_role_id,
                                                      std::int64_t sent_limit);
// True when exactly one row moved from one of `from` to `to`.
Result<bool> set_outbox_item_status(storage::Connection& c, std::string_view item_id,
                                    std::initializer_list<std::string_view> from,
                                    std::string_view to, std::string_view extra = {},
                                    std::vector<std::string> extra_params = {});
// A second release of the same item returns false and leaves the first approval in place; it is
// not an error.
Result<bool> mark_outbox_item_released(storage::Connection& c, std::string_view item_id,
                                       std::string_view approval_id, bool direct);
Result<bool> mark_outbox_item_sent(storage::Connection& c, std::string_view item_id,
                                   std::string_view from);
Result<std::int64_t> count_waiting_outbox_items(storage::Connection& c,
                                                std::string_view team_role_id);
// E-mails whose sent time falls on the local date of `at`.
Result<std::int64_t> count_emails_sent_today(storage::Connection& c, std::string_view team_role_id,
                                             Timestamp at);
Result<bool> has_sent_email_to(storage::Connection& c, std::string_view team_role_id,
                               std::string_view address,
                               const std::optional<std::string>& record_id);
Result<std::vector<TeamOutboxItem>> list_released_outbox_emails(storage::Connection& c,
                                                                std::string_view team_role_id);
Result<std::int64_t> fail_interrupted_outbox_sends(storage::Connection& c,
                                                   std::string_view team_role_id,
                                                   std::string_view cutoff);
Result<std::vector<std::pair<std::string, std::int64_t>>> count_waiting_items_by_team(
    storage::Connection& c);
Result<std::vector<std::string>> list_teams_with_email_in_flight(storage::Connection& c);
// Each value is preceded by its length, so text cannot slide from one field into the next
// unnoticed. Id, team and status stay out of the hash, which lets an item move on without breaking
// its approval.
std::string outbox_content_sha256(const TeamOutboxItem& item);

// Cannot fail: a value of the wrong type reads as absent or as the default.
TeamOutboxSettings read_outbox_settings(const boost::json::value& team_config);
boost::json::object outbox_settings_json(const TeamOutboxSettings& settings);
bool team_has_full_access(const TeamContext& team);
// Full access plus an approved direct-send consent of this team; a read error counts as off.
bool direct_send_enabled(storage::Connection& c, const TeamContext& team);

}  // namespace nuvra::domain::teams
