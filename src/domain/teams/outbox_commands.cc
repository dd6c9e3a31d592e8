// Team outbox command bodies. Each opens its own connection; the guarded status moves of the
// store decide races with the delivery pass and with other commands.
#include "domain/teams/outbox_commands.h"

#include <algorithm>
#include <set>

#include <re2/re2.h>

#include <boost/json.hpp>

#include "domain/company/local_tenant.h"
#include "domain/connectors/store/connection_store.h"
#include "domain/personal_agents/personal_agent_config.h"
#include "domain/teams/ledger_store.h"
#include "domain/teams/outbox_delivery.h"
#include "domain/teams/team_attention.h"
#include "domain/teams/team_audit.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "storage/sqlite.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/ordered_json.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::teams {

namespace bj = boost::json;

namespace {

// The name handed to the read-only guard by the commands here that change the outbox, before they
// load the team.
constexpr std::string_view kGuard = "personal_agent.team_outbox";

Result<storage::Connection> open_db() { return storage::open_app_database(); }

bj::array string_array(const std::vector<std::string>& v) {
  bj::array a;
  for (const std::string& s : v) a.emplace_back(s);
  return a;
}

// json_set replaces the outbox member and leaves the rest of the configuration as the database
// holds it, so settings outside the outbox are not overwritten from memory. The json() call makes
// SQLite store an object; without it the text would be stored as one quoted string.
Status write_settings(storage::Connection& c, std::string_view team_role_id,
                      const TeamOutboxSettings& settings) {
  const std::string text = json::write(outbox_settings_json(settings));
  auto st = c.prepare(
      "UPDATE company_roles SET config_json = json_set(config_json, "
      "'$.personalAgent.group.outbox', json(?2)), updated_at = ?3 WHERE id = ?1");
  if (!st || !st->bind_text(1, team_role_id) || !st->bind_text(2, text) ||
      !st->bind_text(3, ledger_now()) || !st->run()) {
    return outbox_unavailable();
  }
  return ok();
}

// Places the settings in the loaded configuration, so a view built next shows them.
void put_settings(TeamContext& team, const TeamOutboxSettings& settings) {
  // A level that is missing or not an object becomes an empty object on the way down, because
  // as_object() throws on a value of another kind. Each reference is taken after its parent has
  // been settled.
  bj::value& config = team.role.config_json;
  if (!config.is_object()) config = bj::object{};
  bj::value& agent = config.as_object()["personalAgent"];
  if (!agent.is_object()) agent = bj::object{};
  bj::value& group = agent.as_object()["group"];
  if (!group.is_object()) group = bj::object{};
  group.as_object()["outbox"] = outbox_settings_json(settings);
}

}  // namespace

// Looks for a match anywhere in the text and ignores case. The draft command runs it over the
// subject and the body, and a hit keeps the message from going out directly.
bool matches_money_terms(std::string_view text) {
  // The pattern is compiled once, on first use. The Latin words need a word boundary on both
  // sides, so "price" matches and "priceless" does not. The Chinese words stand outside that group
  // because RE2's word boundary knows ASCII letters only. A bare currency word such as 元 needs a
  // digit before it: "500 元" matches.
  static const RE2 kMoney(
      "(?i)[$€£¥]|\\b(usd|eur|gbp|rmb|cny|price|prices|pricing|quote|quotation|invoice|payment|"
      "deposit|contract|discount|fob|cif|moq)\\b|报价|价格|单价|金额|付款|定金|订金|合同|折扣|"
      "发票|\\d\\s*(元|美元|美金|欧元|英镑)");
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), kMoney);
}

// Writes the approval record for sending one item and returns it. It does not touch the item: the
// caller passes the new record's id to mark_outbox_item_released, and cancels the record if that
// move fails.
Result<company::ApprovalRecord> create_outbox_send_approval(
    storage::Connection& c, const TeamContext& team, const TeamOutboxItem& item,
    std::string_view summary, const std::optional<bj::value>& direct_details) {
  NUVRA_TRY_LET(company::LocalTenantContext identity, company::ensure_local_tenant(c));
  // The details tie the approval to the team, the item and a hash of the content as it stands now,
  // so the record tells which text was approved and not just which item.
  bj::object send{{"teamRoleId", team.role.id},
                  {"itemId", item.id},
                  {"kind", item.kind},
                  {"contentSha256", outbox_content_sha256(item)}};
  // Present just for a direct send, where no user released the item by hand. A release by the user
  // passes none, and the member is then left out.
  if (direct_details) send["direct"] = *direct_details;
  const company::NewApprovalRecord record =
      team_user_approval(identity, team, "team_outbox_send", summary,
                         bj::object{{"teamOutboxSendV1", std::move(send)}});
  return company::create_approval_record(c, record);
}

// Lists gmail instances before smtp ones. An instance must be able to send to be listed; being
// able to search messages sets canRead and is not required. The status is passed on for display
// and does not filter. A failed query ends the listing with its error, which the settings save
// returns and the view turns into an empty list.
Result<std::vector<bj::value>> list_outbox_mailboxes() {
  std::vector<bj::value> out;
  for (std::string_view connector : {"gmail", "smtp"}) {
    connectors::store::ConnectionInstanceListQuery query;
    query.connector_id = std::string(connector);
    NUVRA_TRY_LET(auto instances, connectors::store::query_connection_instances(query));
    for (const auto& instance : instances) {
      const auto& caps = instance.capability_ids;
      auto has = [&](std::string_view cap) {
        return std::find(caps.begin(), caps.end(), cap) != caps.end();
      };
      if (instance.connector_id != connector || !has("message.send")) continue;
      out.push_back(bj::object{{"canRead", has("message.search")},
                               {"instanceId", instance.id},
                               {"connectorId", instance.connector_id},
                               {"name", instance.display_name},
                               {"status", instance.status}});
    }
  }
  return out;
}

// Entries that are not objects, or whose instance id is missing or not a string, are passed over
// and do not cause an exception.
bool is_mailbox_listed(const std::vector<bj::value>& mailboxes, std::string_view instance_id) {
  for (const bj::value& m : mailboxes) {
    const bj::object* o = m.if_object();
    const bj::value* id = o ? o->if_contains("instanceId") : nullptr;
    if (id && id->is_string() && id->get_string() == instance_id) return true;
  }
  return false;
}

// Best effort: without an approval id there is nothing to do, and a failed open or decision is
// ignored. It opens its own connection, so it must not be called while the caller holds a write
// transaction, since SQLite allows one writer at a time. The edit therefore commits first, and the
// settings save cancels through its own connection.
void cancel_outbox_approval(const std::optional<std::string>& approval_id,
                            std::string_view comment) {
  if (!approval_id) return;
  auto c = open_db();
  if (!c) return;
  (void)company::decide_approval_record(*c, *approval_id, "cancelled", "", std::string(comment),
                                        ledger_now());
}

// Closes both attention items once nothing waits in the outbox. When the count fails they stay
// open, because a failed count does not show that the outbox is empty.
void settle_outbox_attention(storage::Connection& c, std::string_view team_role_id) {
  auto waiting = count_waiting_outbox_items(c, team_role_id);
  if (!waiting || *waiting != 0) return;
  close_team_attention_item(c, team_role_id, "outbox");
  close_team_attention_item(c, team_role_id, "outbox-failed");
}

// Builds the whole answer most commands here return. The settings, the pause state and the access
// flags come from the team passed in and not from a fresh read, so a command that changes the
// configuration must update that team first.
Result<OrderedJson> build_team_outbox_view(storage::Connection& c, const TeamContext& team) {
  const TeamOutboxSettings settings = read_outbox_settings(team.role.config_json);
  NUVRA_TRY_LET(auto items, list_outbox_items(c, team.role.id, 30));
  bj::array members;
  for (auto& [id, name] : team_member_names(c, team)) {
    members.push_back(bj::object{{"roleId", id}, {"name", name}});
  }
  bj::object titles;
  NUVRA_TRY_LET(auto ledger, find_active_team_ledger(c, team.role.id));
  // A team without an active ledger still gets its view, just with no record titles.
  if (ledger) {
    // The set holds each record id once, so several messages about one record cost one lookup.
    std::set<std::string> ids;
    for (const auto& item : items) {
      if (item.record_id) ids.insert(*item.record_id);
    }
    for (const std::string& id : ids) {
      auto record = get_team_ledger_record(c, ledger->id, id);
      // A record that is gone or cannot be read is left out of the titles and does not fail the
      // view.
      if (record && *record) titles[id] = record_display_title(ledger->definition, **record);
    }
  }
  // Counted in the database and not from the list above, which is cut at 30 items.
  NUVRA_TRY_LET(std::int64_t pending, count_waiting_outbox_items(c, team.role.id));
  NUVRA_TRY_LET(std::int64_t sent_today, count_emails_sent_today(c, team.role.id, now()));
  // A free map, sorted as ever; each item keeps its record's order.
  bj::array listed;
  for (const auto& item : items) listed.push_back(to_ordered_json(item));
  bj::array mailboxes;
  // A failure to list the mailboxes leaves the list empty and the rest of the view intact.
  if (auto m = list_outbox_mailboxes()) {
    for (auto& v : *m) mailboxes.push_back(std::move(v));
  }
  return sorted_members(bj::object{
      {"items", std::move(listed)},
      {"members", to_ordered_json(bj::value(std::move(members)))},
      {"recordTitles", to_ordered_json(bj::value(std::move(titles)))},
      {"pending", pending},
      {"sentToday", sent_today},
      {"dailyEmailLimit", settings.daily_email_limit},
      {"fullAccess", team_has_full_access(team)},
      {"directSend", direct_send_enabled(c, team)},
      {"paused", personal_agents::is_personal_agent_paused(team.role.config_json)},
      {"mailboxInstanceId", text_or_null(settings.mailbox_instance_id)},
      {"mailboxes", to_ordered_json(bj::value(std::move(mailboxes)))},
  });
}

// Checks the member, the record and the content, collects the rules the message trips, and stores
// the item before deciding whether it may go out without the user. A draft that trips no rule and
// meets the other conditions is released at once; otherwise it waits.
Result<bj::value> run_team_outbox_draft(const TeamOutboxDraftInput& input) {
  NUVRA_TRY(storage::guard_read_only_write(kGuard));
  NUVRA_TRY_LET(TeamContext team, load_team_context(input.team_role_id));
  NUVRA_TRY_LET(std::string actor, resolve_ledger_actor(team, input.actor_role_id));
  // Only members draft; the user changes drafts through the edit.
  if (actor == "user") return fail("team_ledger_actor_not_member");
  NUVRA_TRY_LET(storage::Connection c, open_db());
  NUVRA_TRY_LET(TeamLedger ledger, require_team_ledger(c, team));
  std::optional<TeamLedgerRecord> record;
  // A blank record id counts as no record. An id that is given but not found in the team's ledger
  // is an error, so a draft is not silently stored without its record.
  if (input.record_id && !is_blank(*input.record_id)) {
    NUVRA_TRY_LET(auto found, get_team_ledger_record(c, ledger.id, trim(*input.record_id)));
    if (!found) return fail("team_ledger_record_not_found");
    record = std::move(*found);
  }
  const std::string kind(trim(input.kind));
  NUVRA_TRY_LET(OutboxContent content,
                validate_outbox_content(kind, input.to, input.subject, input.body));
  const TeamOutboxSettings settings = read_outbox_settings(team.role.config_json);
  std::vector<std::string> rules;
  const std::optional<std::string> record_id =
      record ? std::optional<std::string>(record->id) : std::nullopt;
  // A post carries its own rule, so its rule list is never empty and it cannot take the direct
  // path below.
  if (kind == "post") {
    rules.push_back("post");
  } else {
    // From here on the recipient and the subject are dereferenced without a check, so
    // validate_outbox_content must have filled both for a kind other than post.
    const std::string& to = *content.recipient;
    NUVRA_TRY_LET(bool contacted, has_sent_email_to(c, team.role.id, to, record_id));
    NUVRA_TRY_LET(std::int64_t sent_today, count_emails_sent_today(c, team.role.id, now()));
    if (!contacted) rules.push_back("first_contact");
    if (matches_money_terms(*content.subject) || matches_money_terms(content.body)) {
      rules.push_back("money_terms");
    }
    // Writes the record's fields out as JSON and searches that text for the recipient, both in
    // lower case, so the address may stand in any field and in any letter case. Without a record
    // the test is false and the rule below applies.
    const bool on_record =
        record && lowercase_unicode(json::write(record->fields)).find(lowercase_unicode(to)) !=
                      std::string::npos;
    if (!on_record) rules.push_back("address_not_on_record");
    // Whole-number form of "at least 80 percent of the limit". With a limit of 50, 40 sent
    // messages give 200 >= 200 and trip the rule, while 39 give 195 and do not. The draft itself
    // is not part of the count.
    if (5 * sent_today >= 4 * settings.daily_email_limit) rules.push_back("near_daily_limit");
  }
  // Just the exact word "low", after trimming, counts as low. A missing or unknown value becomes
  // high, which leaves the decision to the user.
  const std::string model = input.risk && trim(*input.risk) == "low" ? "low" : "high";
  const std::string reason(
      truncate_chars(fold_white_space(input.risk_reason.value_or("")), 200));
  NewTeamOutboxItem fresh;
  // The rules, the risk level and the reason are stored with the item, so they stay available
  // after this call has returned.
  fresh.risk = bj::object{{"rules", string_array(rules)}, {"model", model}, {"reason", reason}};
  fresh.ledger_id = ledger.id;
  fresh.team_role_id = team.role.id;
  fresh.kind = kind;
  fresh.body = content.body;
  fresh.drafted_by = actor;
  fresh.record_id = record_id;
  fresh.platform = input.platform;
  fresh.recipient = content.recipient;
  fresh.subject = content.subject;
  // The item is stored before any approval exists, because the approval names the item's id and
  // the hash of its content.
  NUVRA_TRY_LET(TeamOutboxItem item, insert_outbox_item(c, fresh));
  append_outbox_activity(c, item, actor, "outbox_drafted");
  bool direct = false;
  // All four conditions must hold: no rule tripped, a low risk from the model, a team that is not
  // paused, and direct sending switched on. If one fails, the item stays waiting for the user.
  if (rules.empty() && model == "low" &&
      !personal_agents::is_personal_agent_paused(team.role.config_json) &&
      direct_send_enabled(c, team)) {
    // These details name the consent the direct send rests on, next to the risk result, so the
    // approval record explains why no one released this item by hand.
    const bj::object details{{"directSendApprovalId", text_or_null(settings.direct_send_approval_id)},
                             {"rules", bj::array{}},
                             {"modelRisk", "low"},
                             {"modelReason", reason}};
    NUVRA_TRY_LET(auto approval,
                  create_outbox_send_approval(
                      c, team, item,
                      "Sent directly under the team's full access setting the user confirmed",
                      bj::value(details)));
    // The move can be refused, for example when the item changed in the meantime. direct then
    // stays false, and both the audit entry and the answer report a waiting item.
    NUVRA_TRY_LET(direct, mark_outbox_item_released(c, item.id, approval.id, true));
  }
  record_team_audit(team, ledger, actor, "team.outbox.drafted",
                    "A team member drafted an outward message.",
                    bj::object{{"itemId", item.id},
                               {"kind", item.kind},
                               {"recordId", text_or_null(item.record_id)},
                               {"rules", string_array(rules)},
                               {"modelRisk", model},
                               {"direct", direct}});
  return bj::object{{"itemId", item.id},
                    {"status", direct ? "direct" : "waiting"},
                    {"rules", string_array(rules)}};
}

// Does not call the read-only guard, unlike the commands that change the outbox, and needs no
// active ledger.
Result<OrderedJson> run_team_outbox_list(std::string_view team_role_id) {
  NUVRA_TRY_LET(TeamContext team, load_team_context(team_role_id));
  NUVRA_TRY_LET(storage::Connection c, open_db());
  return build_team_outbox_view(c, team);
}

Result<OrderedJson> run_team_outbox_edit(const TeamOutboxEditInput& input) {
  NUVRA_TRY(storage::guard_read_only_write(kGuard));
  NUVRA_TRY_LET(TeamContext team, load_team_context(input.team_role_id));
  NUVRA_TRY_LET(storage::Connection c, open_db());
  const std::string_view id = trim(input.item_id);
  // The approval to cancel is the one the edited row held: the read and the write are one
  // transaction, so a release or a send in between cannot slip past either.
  std::optional<std::string> approval_id;
  {
    auto tx = storage::Transaction::immediate(c);
    if (!tx) return outbox_unavailable();
    // Read before the edit to learn which approval the row held. An item that is missing or
    // belongs to another team ends the command here.
    NUVRA_TRY_LET(auto before, get_outbox_item(c, id, team.role.id));
    if (!before) return fail("team_outbox_item_missing");
    NUVRA_TRY(edit_outbox_item(c, id, team.role.id, input.to, input.subject, input.body));
    if (Status done = tx->commit(); !done) return outbox_unavailable();
    // Set after the commit, so an edit that failed leaves the earlier approval standing.
    approval_id = before->approval_id;
  }
  // Runs after the block has ended the transaction, because the cancel opens a second connection
  // that needs to write. The approval covered the old text, so it must not outlive the edit.
  cancel_outbox_approval(approval_id, "Draft edited by the user");
  return build_team_outbox_view(c, team);
}

// Handles the ids one at a time, without a shared transaction, and skips those that are unknown or
// can no longer be removed. An error part-way leaves the earlier removals in place.
Result<OrderedJson> run_team_outbox_remove(const TeamOutboxItemsInput& input) {
  NUVRA_TRY(storage::guard_read_only_write(kGuard));
  NUVRA_TRY_LET(TeamContext team, load_team_context(input.team_role_id));
  NUVRA_TRY_LET(storage::Connection c, open_db());
  NUVRA_TRY_LET(TeamLedger ledger, require_team_ledger(c, team));
  std::vector<std::string> removed;
  for (const std::string& raw : input.item_ids) {
    const std::string_view id = trim(raw);
    NUVRA_TRY_LET(auto item, get_outbox_item(c, id, team.role.id));
    if (!item) continue;
    // The status is tested and changed in one store call, so a message that has left these three
    // states is not removed. An id given twice is skipped the second time, since "removed" is not
    // among the allowed states.
    NUVRA_TRY_LET(bool done,
                  set_outbox_item_status(c, id, {"pending", "failed", "released"}, "removed"));
    if (!done) continue;
    // Cancelled after the move has succeeded, so an item that could not be removed keeps its
    // approval.
    cancel_outbox_approval(item->approval_id, "Draft removed by the user");
    append_outbox_activity(c, *item, "user", "outbox_removed");
    removed.emplace_back(id);
  }
  // With nothing removed there is no audit entry, but the attention items below are still settled.
  if (!removed.empty()) {
    record_team_audit(team, ledger, "user", "team.outbox.removed", "Outbox drafts removed.",
                      bj::object{{"itemIds", string_array(removed)}});
  }
  settle_outbox_attention(c, team.role.id);
  return build_team_outbox_view(c, team);
}

// Gives each waiting or failed item its own approval and then moves it to released. It does not
// send anything itself.
Status run_team_outbox_release(const TeamOutboxItemsInput& input) {
  NUVRA_TRY(storage::guard_read_only_write(kGuard));
  NUVRA_TRY_LET(TeamContext team, load_team_context(input.team_role_id));
  NUVRA_TRY_LET(storage::Connection c, open_db());
  NUVRA_TRY_LET(TeamLedger ledger, require_team_ledger(c, team));
  std::vector<std::string> released;
  std::vector<std::string> approvals;
  for (const std::string& raw : input.item_ids) {
    const std::string_view id = trim(raw);
    NUVRA_TRY_LET(auto item, get_outbox_item(c, id, team.role.id));
    // This early test avoids writing approvals for items that are already closed. It does not
    // decide races; the guarded move below does that.
    if (!item || (item->status != "pending" && item->status != "failed")) continue;
    NUVRA_TRY_LET(auto approval,
                  create_outbox_send_approval(c, team, *item,
                                              "Released by the user from the team's outbox",
                                              std::nullopt));
    // The approval has to exist first because the move takes its id. The last argument is false
    // for a release by the user and true for a direct one.
    NUVRA_TRY_LET(bool moved, mark_outbox_item_released(c, id, approval.id, false));
    if (moved) {
      // Both lists grow together, so the approval at one position belongs to the item at the same
      // position in the audit entry.
      released.emplace_back(id);
      approvals.push_back(approval.id);
    } else {
      // The item changed between the read and the move, so the approval just written is cancelled
      // and does not stay open for an item that was not released.
      cancel_outbox_approval(approval.id, "Item changed before it was released");
    }
  }
  if (!released.empty()) {
    record_team_audit(team, ledger, "user", "team.outbox.released",
                      "Outbox items released by the user.",
                      bj::object{{"itemIds", string_array(released)},
                                 {"approvalRecordIds", string_array(approvals)}});
  }
  settle_outbox_attention(c, team.role.id);
  return ok();
}

// Records that the user published a post by hand. Emails are refused here, and so is a post whose
// approval does not pass the check.
Result<OrderedJson> run_team_outbox_mark_posted(std::string_view team_role_id,
                                              std::string_view item_id) {
  NUVRA_TRY(storage::guard_read_only_write(kGuard));
  NUVRA_TRY_LET(TeamContext team, load_team_context(team_role_id));
  NUVRA_TRY_LET(storage::Connection c, open_db());
  NUVRA_TRY_LET(TeamLedger ledger, require_team_ledger(c, team));
  NUVRA_TRY_LET(auto item, get_outbox_item(c, trim(item_id), team.role.id));
  if (!item) return fail("team_outbox_item_missing");
  if (item->kind != "post" || !check_outbox_send_approval(c, team, *item)) {
    return fail("team_outbox_item_closed");
  }
  // Moves the item just from "released". If another command got there first, nothing is logged or
  // audited and the caller simply gets the current view.
  NUVRA_TRY_LET(bool moved, mark_outbox_item_sent(c, item->id, "released"));
  if (moved) {
    append_outbox_activity(c, *item, "user", "outbox_sent");
    record_team_audit(team, ledger, "user", "team.outbox.sent",
                      "A released post was published by the user.",
                      bj::object{{"itemId", item->id},
                                 {"kind", "post"},
                                 {"approvalRecordId", text_or_null(item->approval_id)}});
  }
  return build_team_outbox_view(c, team);
}

// Fields left out of the input keep their stored values. The ledger and the mailbox are checked
// before the transaction opens, so a bad request ends without holding the write lock.
Result<OrderedJson> run_team_outbox_settings_save(const TeamOutboxSettingsInput& input) {
  NUVRA_TRY(storage::guard_read_only_write(kGuard));
  NUVRA_TRY_LET(TeamContext team, load_team_context(input.team_role_id));
  NUVRA_TRY_LET(storage::Connection c, open_db());
  NUVRA_TRY(require_team_ledger(c, team));
  NUVRA_TRY_LET(company::LocalTenantContext identity, company::ensure_local_tenant(c));
  // Two levels of optional keep three cases apart: the outer one empty means leave the mailbox
  // alone, the inner one empty means clear it, and a value means set it. A blank id in the input
  // is the request to clear.
  std::optional<std::optional<std::string>> mailbox;
  if (input.mailbox_instance_id) {
    const std::string_view wanted = trim(*input.mailbox_instance_id);
    if (wanted.empty()) {
      mailbox = std::optional<std::string>();
    } else {
      NUVRA_TRY_LET(auto listed, list_outbox_mailboxes());
      // Only a mailbox from the sending list can be chosen, so an instance that cannot send is
      // refused here.
      if (!is_mailbox_listed(listed, wanted)) return fail("team_outbox_mailbox_unavailable");
      mailbox = std::optional<std::string>(std::string(wanted));
    }
  }
  // The settings and the consent records change in one transaction over the settings read
  // inside it, so two saves can never leave an approved consent that the settings do not name.
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return outbox_unavailable();
  {
    // Reads the configuration again under the write lock, since the copy loaded above may be out
    // of date by now. The block also ends the select statement before the writes and the commit. A
    // text that does not parse leaves the loaded copy in use.
    auto st = c.prepare("SELECT config_json FROM company_roles WHERE id = ?1");
    if (!st || !st->bind_text(1, team.role.id)) return outbox_unavailable();
    auto step = st->step();
    if (!step || *step != storage::StepResult::kRow) return outbox_unavailable();
    auto config = json::parse(st->column_text(0));
    if (config) team.role.config_json = std::move(*config);
  }
  TeamOutboxSettings settings = read_outbox_settings(team.role.config_json);
  if (input.daily_email_limit) {
    // Held between 1 and 200: an input of 0 becomes 1 and 500 becomes 200. The clamp is done on
    // the unsigned value before the cast, so a huge number cannot turn negative.
    settings.daily_email_limit =
        static_cast<std::int64_t>(std::clamp<std::uint64_t>(*input.daily_email_limit, 1, 200));
  }
  // Worked out before the settings change, so it tells whether direct sending was in force under
  // the stored settings.
  const bool on = direct_send_enabled(c, team);
  // A consent that cannot be cancelled stays as it is; the save goes on.
  auto cancel_in_tx = [&](const std::string& id, std::string_view comment) {
    (void)company::decide_approval_record(c, id, "cancelled", "", std::string(comment),
                                          ledger_now());
  };
  // Turning off cancels the stored consent and clears its id. Turning on does work just when
  // direct sending is not in force; a repeated "on" keeps the existing consent, and a missing
  // value changes nothing.
  if (input.direct_send && !*input.direct_send) {
    if (settings.direct_send_approval_id) {
      cancel_in_tx(*settings.direct_send_approval_id, "Direct sending turned off by the user");
    }
    settings.direct_send_approval_id.reset();
  } else if (input.direct_send && *input.direct_send && !on) {
    // Returns before anything is committed, so a refused request leaves the mailbox and the daily
    // limit unchanged as well.
    if (!team_has_full_access(team)) return fail("team_outbox_direct_needs_full_access");
    // A consent id can still be stored while direct sending is not in force. It is cancelled here
    // so that the new record is the one the settings name.
    if (settings.direct_send_approval_id) {
      cancel_in_tx(*settings.direct_send_approval_id, "Replaced by a new confirmation");
    }
    NUVRA_TRY_LET(TeamLedger ledger, require_team_ledger(c, team));
    const company::NewApprovalRecord consent = team_user_approval(
        identity, team, "team_direct_send",
        "Confirmed by the user in the team's settings after reading the risks",
        bj::object{{"teamDirectSendV1",
                    bj::object{{"teamRoleId", team.role.id}, {"ledgerId", ledger.id}}}});
    NUVRA_TRY_LET(auto created, company::create_approval_record(c, consent));
    // The settings carry the id of the consent record and not a plain flag, which lets a direct
    // send point to the consent behind it.
    settings.direct_send_approval_id = created.id;
  }
  // The outer optional decides whether to touch the mailbox at all; assigning an empty inner one
  // clears it.
  if (mailbox) settings.mailbox_instance_id = *mailbox;
  NUVRA_TRY(write_settings(c, team.role.id, settings));
  if (!tx->commit()) return outbox_unavailable();
  // The view at the end reads the settings from this loaded team, so without this step it would
  // show the values from before the save. It follows the commit, so the team in memory changes
  // only once the database has.
  put_settings(team, settings);
  NUVRA_TRY_LET(TeamLedger ledger, require_team_ledger(c, team));
  record_team_audit(team, ledger, "user", "team.outbox.settings", "Team outbox settings saved.",
                    bj::object{{"dailyEmailLimit", settings.daily_email_limit},
                               {"directSend", settings.direct_send_approval_id.has_value()},
                               {"directSendApprovalId",
                                text_or_null(settings.direct_send_approval_id)},
                               {"mailboxInstanceId", text_or_null(settings.mailbox_instance_id)}});
  return build_team_outbox_view(c, team);
}

}  // namespace nuvra::domain::teams
