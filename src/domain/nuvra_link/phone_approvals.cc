// Approval cards and the snapshot's session summaries.
#include "domain/nuvra_link/phone_approvals.h"

#include <algorithm>
#include <map>

#include <boost/json.hpp>

#include "domain/nuvra_link/json_reads.h"

#include "domain/nuvra_link/phone_vocabulary.h"
#include "utils/text.h"

namespace nuvra::domain::nuvra_link {

namespace {

// Turns loosely typed JSON into session summaries and approval cards, and mostly puts a default
// where a field is missing or has the wrong type. snapshot_sessions yields the summaries, and
// session_approval_cards searches the messages they carry for open permission requests.
// approval_card_from_record makes the same kind of card from a stored record.
// merge_mobile_approvals joins both sources into one list, and find_session_with_pending_approval
// leads from a card's id back to its session. No state is kept between calls.
std::optional<std::string> record_text(const boost::json::object& record, std::string_view key) {
  const auto* found = record.if_contains(key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string(found->get_string());
}

}  // namespace

std::string message_time_text(const boost::json::value& message) {
  for (const char* key : {"/updatedAt", "/createdAt"}) {
    // The first key present decides, even with an unusable value: an updatedAt of 5 gives empty
    // text and createdAt is not tried.
    if (const auto* found = at_pointer(message, key)) {
      return found->is_string() ? std::string(found->get_string()) : std::string();
    }
  }
  return {};
}

std::optional<SessionSummary> read_snapshot_session(const boost::json::value& doc) {
  const boost::json::value* s = at_pointer(doc, "/session");
  if (s == nullptr) return std::nullopt;
  auto id = text_at(*s, "/id");
  // Without a usable id the whole session is dropped. A good id is kept exactly as written, not
  // trimmed.
  if (!id || is_blank(*id)) return std::nullopt;
  SessionSummary out;
  out.session_id = *id;
  auto source = text_at(*s, "/sourceId");
  auto normalized = source ? normalize_adapter_id(*source) : std::nullopt;
  // A missing source and one that normalize_adapter_id does not recognise end up the same.
  out.source_id = normalized ? *normalized : "nuvra_runtime";
  // A session without its own creation time takes that of its first message, else empty text.
  out.created_at =
      text_at(*s, "/createdAt").value_or(text_at(doc, "/messages/0/createdAt").value_or(""));
  if (auto updated = text_at(*s, "/updatedAt")) {
    out.updated_at = *updated;
  } else {
    // Falls back to the last message's updatedAt, then to created_at, which must therefore be set
    // by now. The empty check is needed because back() on an empty array is undefined.
    const auto* messages = at_pointer(doc, "/messages");
    std::optional<std::string> last;
    if (messages != nullptr && messages->is_array() && !messages->get_array().empty()) {
      last = text_at(messages->get_array().back(), "/updatedAt");
    }
    out.updated_at = last.value_or(out.created_at);
  }
  auto title = text_at(*s, "/title");
  out.title = title ? one_line_excerpt_or(*title, "Nuvra session") : "Nuvra session";
  if (const auto* messages = at_pointer(doc, "/messages"); messages && messages->is_array()) {
    // The messages are copied, so the summary stays valid after the snapshot document is gone.
    out.messages.assign(messages->get_array().begin(), messages->get_array().end());
  }
  auto turn = text_at(doc, "/activeTurn/id");
  auto run = text_at(doc, "/activeRunReconnect/runId");
  // A run can be referred to only with both ids; if either is missing or blank, active_run stays
  // unset.
  if (turn && run && !is_blank(*turn) && !is_blank(*run)) {
    out.active_run = MobileRunReference{out.session_id, *turn, *run};
  }
  if (const auto* pinned = at_pointer(*s, "/pinned"); pinned && pinned->is_bool()) {
    out.pinned = pinned->get_bool();
  }
  return out;
}

std::vector<SessionSummary> snapshot_sessions(const boost::json::value& snapshot) {
  std::vector<SessionSummary> out;
  const auto* sessions = at_pointer(snapshot, "/sessions");
  if (sessions == nullptr || !sessions->is_array()) return out;
  for (const auto& doc : sessions->get_array()) {
    // Unreadable entries are skipped without failing the rest, and the others keep their snapshot
    // order.
    if (auto session = read_snapshot_session(doc)) out.push_back(std::move(*session));
  }
  return out;
}

std::vector<MobileApprovalCard> session_approval_cards(const SessionSummary& session) {
  std::vector<MobileApprovalCard> out;
  for (const auto& message : session.messages) {
    const auto* parts = at_pointer(message, "/parts");
    if (parts == nullptr || !parts->is_array()) continue;
    for (const auto& part : parts->get_array()) {
      // A missing type or status compares unequal to the literal, so such a part is skipped too.
      if (text_at(part, "/type") != "permission" || text_at(part, "/status") != "requested") {
        continue;
      }
      MobileApprovalCard card;
      card.id = text_at(part, "/permissionId").value_or("permission");
      auto title = text_at(part, "/title");
      card.title = title ? one_line_excerpt_or(*title, "Approval required") : "Approval required";
      auto description = text_at(part, "/description");
      card.subtitle =
          description ? one_line_excerpt(*description, 120) : "Desktop needs confirmation";
      card.risk = "medium";
      // The time is the message's, so all cards from one message share it.
      card.requested_at = message_time_text(message);
      card.status = "pending";
      out.push_back(std::move(card));
    }
  }
  return out;
}

MobileApprovalCard approval_card_from_record(const boost::json::object& r) {
  MobileApprovalCard card;
  card.id = record_text(r, "id").value_or("");
  // at() throws on a missing key, hence the contains() test. A null payload simply has no title to
  // offer.
  const boost::json::value payload = r.contains("payloadJson") ? r.at("payloadJson") : nullptr;
  // Only a missing or non-text businessTitle moves on to the payload; an empty string counts as
  // present and is kept.
  card.title = record_text(r, "businessTitle")
                   .value_or(text_at(payload, "/title").value_or("Needs approval"));
  card.subtitle =
      record_text(r, "businessKind").value_or(record_text(r, "triggerKind").value_or(""));
  const auto urgency = record_text(r, "businessUrgency");
  // The match is exact, case included: "urgent" gives high, but "Urgent" falls through to low, as
  // does a missing urgency.
  if (urgency == "urgent" || urgency == "critical" || urgency == "high") {
    card.risk = "high";
  } else if (urgency == "medium" || urgency == "normal") {
    card.risk = "medium";
  } else {
    card.risk = "low";
  }
  card.requested_at = record_text(r, "requestedAt").value_or("");
  card.expires_at = record_text(r, "expiresAt");
  const auto status = record_text(r, "status");
  // The stored "rejected" is shown as "denied"; an unknown or missing status counts as pending.
  card.status = status == "expired"    ? "expired"
                : status == "approved" ? "approved"
                : status == "rejected" ? "denied"
                                       : "pending";
  return card;
}

std::vector<MobileApprovalCard> merge_mobile_approvals(
    std::vector<MobileApprovalCard> records, const std::vector<SessionSummary>& sessions) {
  for (const auto& session : sessions) {
    // Session cards are appended after the records so that they win in the map below.
    for (auto& card : session_approval_cards(session)) records.push_back(std::move(card));
  }
  std::map<std::string, MobileApprovalCard> by_id;
  // The last card with an id replaces earlier ones: a record "same" followed by a session card
  // "same" leaves the session's.
  for (auto& card : records) by_id.insert_or_assign(card.id, std::move(card));
  std::vector<MobileApprovalCard> out;
  for (auto& [id, card] : by_id) out.push_back(std::move(card));
  // The map hands the cards over in id order, and the stable sort keeps that order for equal
  // times. Times are compared as text, so newest first relies on a common format; an empty time
  // sorts last.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.requested_at > b.requested_at; });
  return out;
}

const SessionSummary* find_session_with_pending_approval(
    const std::vector<SessionSummary>& sessions, std::string_view approval_id) {
  for (const auto& session : sessions) {
    for (const auto& card : session_approval_cards(session)) {
      // The pointer goes into the caller's vector and is valid only while that vector stays
      // unchanged. The first session with a match wins.
      if (card.id == approval_id) return &session;
    }
  }
  return nullptr;
}

}  // namespace nuvra::domain::nuvra_link
