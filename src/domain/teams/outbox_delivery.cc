// The outbox delivery pass. Each step opens its own connection and holds no transaction; the
// guarded "released" to "sending" claim hands every item to exactly one pass.
#include "domain/teams/outbox_delivery.h"

#include <ctime>

#include <boost/json.hpp>

#include "domain/company/approval_records.h"
#include "domain/connectors/store/mailbox_resolution.h"
#include "domain/personal_agents/personal_agent_config.h"
#include "domain/teams/ledger_store.h"
#include "domain/teams/team_attention.h"
#include "domain/teams/team_audit.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "storage_plane/app_locale.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::teams {

namespace bj = boost::json;

namespace {

// Sends a team's released e-mails and writes down what became of them. deliver_team_outbox claims
// a batch, then takes the items one by one: it finds a mailbox, calls the sender and records the
// outcome before it turns to the next. The item's status in the database is the shared state, and
// the finishing step expects the "sending" that the claim wrote. The background pass raises the
// digests first, then runs a delivery for the teams with e-mails in flight, and a failure in one
// team does not stop the others.
Result<storage::Connection> open_db() { return storage::open_app_database(); }

// Gives JSON null when the risk is not an object or lacks the key, so the audit entry keeps the
// same keys for every sent e-mail.
bj::value risk_member(const TeamOutboxItem& item, std::string_view key) {
  const bj::object* risk = item.risk.if_object();
  const bj::value* v = risk ? risk->if_contains(key) : nullptr;
  return v ? *v : bj::value(nullptr);
}

}  // namespace

bool check_outbox_send_approval(storage::Connection& c, const TeamContext& team,
                                const TeamOutboxItem& item) {
  if (!item.approval_id) return false;
  // A record that cannot be loaded counts as no approval, which makes the claim fail the item
  // instead of sending it.
  auto record = company::get_approval_record(c, *item.approval_id);
  if (!record || record->status != "approved" || record->trigger_kind != "team_outbox_send" ||
      record->scope_id != team.role.id) {
    return false;
  }
  const bj::object* payload = record->payload.if_object();
  const bj::value* v1 = payload ? payload->if_contains("teamOutboxSendV1") : nullptr;
  const bj::object* send = v1 ? v1->if_object() : nullptr;
  if (!send) return false;
  // The hash is computed again from the item as it stands now. If "Hello" was approved and the
  // body now reads "Hello!", the digests differ and the approval no longer covers the item.
  const bj::value* id = send->if_contains("itemId");
  const bj::value* hash = send->if_contains("contentSha256");
  return id && id->is_string() && id->get_string() == item.id && hash && hash->is_string() &&
         hash->get_string() == outbox_content_sha256(item);
}

// The result of the append is dropped on purpose: the status change is already stored, and a
// missing activity line must not turn it into an error. Items without a ledger record have no
// activity to add to.
void append_outbox_activity(storage::Connection& c, const TeamOutboxItem& item,
                            std::string_view actor, std::string_view kind) {
  if (!item.record_id) return;
  (void)append_record_activity(c, *item.record_id,
                               bj::object{{"at", ledger_now()},
                                          {"by", actor},
                                          {"kind", kind},
                                          {"item", item.id},
                                          {"what", item.kind}});
}

// The first match wins, so the order of the tests is part of the result. "mailbox_unavailable"
// also contains "mailbox" and must be tested before the broader group, or it would come out as
// "gmail_not_connected". "HTTP 401" gives "reconnect", and a text without a known word gives
// "send_failed".
std::string classify_outbox_send_error(std::string_view text) {
  const std::string lower = lowercase_unicode(text);
  auto has = [&](std::initializer_list<std::string_view> needles) {
    for (std::string_view n : needles) {
      if (lower.find(n) != std::string::npos) return true;
    }
    return false;
  };
  if (has({"outcome_unknown"})) return "outcome_unknown";
  if (has({"mailbox_unavailable"})) return "mailbox_unavailable";
  if (has({"未找到", "not connected", "未连接", "mailbox"})) return "gmail_not_connected";
  if (has({"expired", "401", "invalid_grant", "revoked", "reauth_required", "smtp_auth_failed"})) {
    return "reconnect";
  }
  if (has({"rejected"})) return "rejected";
  return "send_failed";
}

Result<ClaimedOutboxBatch> claim_team_outbox_emails(std::string_view team_role_id) {
  NUVRA_TRY_LET(TeamContext team, load_team_context(team_role_id));
  NUVRA_TRY_LET(storage::Connection c, open_db());
  const Timestamp at = now();
  const std::string cutoff = format_rfc3339(at - std::chrono::seconds(kSendingStaleSeconds));
  // Runs before the claim so that stuck rows are settled first. At 12:10 the cutoff is 12:00: a
  // row claimed at 11:59 fails as interrupted, one claimed at 12:05 is left to its running pass.
  // Such rows are not released again, since their e-mail may already have gone out.
  NUVRA_TRY(fail_interrupted_outbox_sends(c, team.role.id, cutoff));
  const TeamOutboxSettings settings = read_outbox_settings(team.role.config_json);
  NUVRA_TRY_LET(std::int64_t sent_today, count_emails_sent_today(c, team.role.id, at));
  NUVRA_TRY_LET(auto candidates, list_released_outbox_emails(c, team.role.id));
  // With a limit of 50 and 47 sent, 3 remain. If the limit was lowered to 20 after 25 sends, this
  // gives 0 rather than -5, which the test for zero below would let through.
  std::int64_t remaining =
      sent_today >= settings.daily_email_limit ? 0 : settings.daily_email_limit - sent_today;
  ClaimedOutboxBatch batch{team.role.id, settings.mailbox_instance_id, {}};
  for (TeamOutboxItem& item : candidates) {
    // Checked at claim time, because the approval or the content may have changed since the
    // release. A mismatch fails the item without using up the daily limit.
    if (!check_outbox_send_approval(c, team, item)) {
      NUVRA_TRY(set_outbox_item_status(c, item.id, {"released"}, "failed", ", error = ?4",
                                       {"approval_mismatch"}));
      continue;
    }
    // Items beyond the limit stay "released" and are picked up by a later pass.
    if (remaining == 0) break;
    NUVRA_TRY_LET(bool claimed, set_outbox_item_status(c, item.id, {"released"}, "sending"));
    // False means the row left "released" after the list was read, through another pass or an
    // edit, so it is not this pass's to send.
    if (!claimed) continue;
    // The copy was read before the claim and still says "released".
    item.status = "sending";
    batch.items.push_back(std::move(item));
    --remaining;
  }
  return batch;
}

Result<std::string> route_team_outbox_email(std::string_view drafted_by,
                                            std::string_view team_role_id,
                                            const std::optional<std::string>& mailbox) {
  NUVRA_TRY_LET(TeamContext team, load_team_context(team_role_id));
  return connectors::store::resolve_team_outbox_mailbox(drafted_by, team.project_id, mailbox);
}

// An empty error means the e-mail went out. The status is written first, and if that write fails,
// neither activity nor audit is added.
Status finish_team_outbox_item(std::string_view team_role_id, const TeamOutboxItem& item,
                               const std::optional<std::string>& error) {
  NUVRA_TRY_LET(TeamContext team, load_team_context(team_role_id));
  NUVRA_TRY_LET(storage::Connection c, open_db());
  NUVRA_TRY_LET(TeamLedger ledger, require_team_ledger(c, team));
  if (error) {
    NUVRA_TRY(set_outbox_item_status(c, item.id, {"sending"}, "failed", ", error = ?4", {*error}));
    append_outbox_activity(c, item, "nuvra", "outbox_failed");
    record_team_audit(team, ledger, "nuvra", "team.outbox.failed", "A released email was not sent.",
                      bj::object{{"itemId", item.id},
                                 {"reason", *error},
                                 {"approvalRecordId", text_or_null(item.approval_id)}});
    // Only direct items raise attention here. A failed item that was released by hand still counts
    // as waiting and shows up in the digest.
    if (item.direct) {
      raise_team_attention(
          c, team, "outbox-failed",
          storage_plane::app_locale_is_chinese()
              ? "有一封直接发送的邮件没有发出去，已放回「待确认」。"
              : "An email set to send directly did not go out; it is back in the outbox.");
    }
    return ok();
  }
  // Guarded on "sending", so a row that has since moved to another status is not overwritten.
  NUVRA_TRY(mark_outbox_item_sent(c, item.id, "sending"));
  append_outbox_activity(c, item, item.drafted_by, "outbox_sent");
  record_team_audit(team, ledger, item.drafted_by, "team.outbox.sent", "A released email was sent.",
                    bj::object{{"itemId", item.id},
                               {"kind", "email"},
                               {"approvalRecordId", text_or_null(item.approval_id)},
                               {"direct", item.direct},
                               {"rules", risk_member(item, "rules")},
                               {"modelRisk", risk_member(item, "model")}});
  return ok();
}

Result<std::int64_t> deliver_team_outbox(std::string_view team_role_id, const OutboxSender& send) {
  NUVRA_TRY_LET(ClaimedOutboxBatch batch, claim_team_outbox_emails(team_role_id));
  NUVRA_TRY_LET(TeamContext team, load_team_context(team_role_id));
  std::int64_t sent = 0;
  for (const TeamOutboxItem& item : batch.items) {
    std::optional<std::string> outcome;
    // Resolved per item, because the drafting member can differ within one batch.
    auto route = route_team_outbox_email(item.drafted_by, batch.team_role_id,
                                         batch.mailbox_instance_id);
    if (!route) {
      // The resolver's error text is stored as it is; only the sender's texts go through the
      // classifier.
      outcome = route.error().text();
    } else {
      // The request key joins the item id and the content hash: the same item with the same
      // content repeats its key, while an edited one gets a new key.
      OutboxSendRequest request{
          item.drafted_by,
          batch.team_role_id,
          team.project_id,
          *route,
          item.approval_id,
          "team-outbox:" + item.id + ":" + outbox_content_sha256(item),
          bj::object{{"to", text_or_null(item.recipient)},
                     {"subject", text_or_null(item.subject)},
                     {"text", item.body}}};
      // Calling an empty std::function would throw, so a missing sender becomes an ordinary
      // failure.
      auto result = send ? send(request) : Result<OutboxSendResult>(fail("send_failed"));
      if (!result) {
        // The full text goes to the log only; the item keeps the short code from the classifier.
        log::log(log::Level::kWarn, kOutboxLogTarget, "[TeamOutbox] email not sent: {}",
                 result.error().text());
        outcome = classify_outbox_send_error(result.error().text());
      } else if (result->status != "completed") {
        log::log(log::Level::kWarn, kOutboxLogTarget, "[TeamOutbox] email not sent: {}",
                 result->message);
        outcome = classify_outbox_send_error(result->message);
      }
    }
    if (!outcome) ++sent;
    // An error here ends the run, and claimed items not yet handled stay "sending" until a later
    // claim finds them older than kSendingStaleSeconds and fails them.
    NUVRA_TRY(finish_team_outbox_item(batch.team_role_id, item, outcome));
  }
  return sent;
}

Result<std::vector<std::string>> prepare_background_outbox_pass() {
  NUVRA_TRY_LET(storage::Connection c, open_db());
  const Timestamp at = now();
  // to_time_t takes the system clock's own duration, so the timestamp is cast to it first.
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(at));
  std::tm local{};
  // The hour is local: 08:59 is too early, 09:00 and later pass. If the local time cannot be
  // worked out, the digests are skipped but the team list is still returned.
  if (localtime_r(&t, &local) && local.tm_hour >= 9) {
    const std::optional<std::string> today = local_date_text(at);
    NUVRA_TRY_LET(auto waiting, count_waiting_items_by_team(c));
    for (const auto& [team_id, count] : waiting) {
      auto team = load_team_context(team_id);
      // A paused team is skipped before its day is marked, so it can still get the digest later
      // the same day once it is resumed.
      if (!team || personal_agents::is_personal_agent_paused(team->role.config_json)) continue;
      const TeamOutboxSettings settings = read_outbox_settings(team->role.config_json);
      if (!today || settings.last_digest_day == today) continue;
      // json_set changes this single path inside the database, so the rest of the role's config is
      // not rewritten from the copy loaded above.
      if (auto st = c.prepare("UPDATE company_roles SET config_json = json_set(config_json, "
                              "'$.personalAgent.group.outbox.lastDigestDay', ?2) WHERE id = ?1");
          st && st->bind_text(1, team_id) && st->bind_text(2, *today)) {
        (void)st->run();
      }
      const std::string n = std::to_string(count);
      raise_team_attention(c, *team, "outbox",
                           storage_plane::app_locale_is_chinese()
                               ? "有 " + n + " 条对外消息等你确认，在团队的「待确认」页签里查看。"
                               : n + " outward message(s) are waiting for you in the team's outbox.");
    }
  }
  // Teams with only "sending" rows are listed too, which lets the claim step recover their stuck
  // items.
  return list_teams_with_email_in_flight(c);
}

Result<std::int64_t> run_background_outbox_pass(const OutboxSender& send) {
  NUVRA_TRY_LET(auto teams, prepare_background_outbox_pass());
  std::int64_t total = 0;
  for (const std::string& team : teams) {
    // A team whose delivery returns an error adds nothing to the total: 2, an error and 3 give 5.
    if (auto sent = deliver_team_outbox(team, send)) total += *sent;
  }
  return total;
}

}  // namespace nuvra::domain::teams
