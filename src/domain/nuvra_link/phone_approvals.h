// What waits for the user's approval, as phone cards: stored approval records of the local
// tenant and runtime permission requests of the chat snapshot's sessions, merged by id.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/record.h"

namespace nuvra::domain::nuvra_link {

struct MobileApprovalCard {
  std::string id;
  std::string title;
  std::string subtitle;
  std::string risk;
  std::string requested_at;
  std::optional<std::string> expires_at;
  std::string status;
  friend bool operator==(const MobileApprovalCard&, const MobileApprovalCard&) = default;
};
NUVRA_RECORD(MobileApprovalCard, "MobileApprovalCard", field("id", &T::id),
             field("title", &T::title), field("subtitle", &T::subtitle), field("risk", &T::risk),
             field("requestedAt", &T::requested_at), field("expiresAt", &T::expires_at),
             field("status", &T::status));

struct MobileRunReference {
  std::string session_id;
  std::string turn_id;
  std::string run_id;
};

// One session of the desktop's saved chat snapshot.
struct SessionSummary {
  std::string session_id;
  std::string source_id;
  std::string title;
  std::string created_at;
  std::string updated_at;
  std::vector<boost::json::value> messages;
  std::optional<MobileRunReference> active_run;
  bool pinned = false;
};

// A message's "/updatedAt", else "/createdAt"; empty when the first one found is no text.
std::string message_time_text(const boost::json::value& message);

std::optional<SessionSummary> read_snapshot_session(const boost::json::value& doc);
// The readable sessions of the snapshot document's "/sessions".
std::vector<SessionSummary> snapshot_sessions(const boost::json::value& snapshot);

// The requested "permission" parts of the session's messages.
std::vector<MobileApprovalCard> session_approval_cards(const SessionSummary& session);
// A stored approval record in its JSON form.
MobileApprovalCard approval_card_from_record(const boost::json::object& record);
// The record cards, then the sessions' cards; a later card replaces one with the same id;
// newest request first, equal times by id.
std::vector<MobileApprovalCard> merge_mobile_approvals(std::vector<MobileApprovalCard> records,
                                                       const std::vector<SessionSummary>& sessions);
const SessionSummary* find_session_with_pending_approval(
    const std::vector<SessionSummary>& sessions, std::string_view approval_id);

}  // namespace nuvra::domain::nuvra_link
