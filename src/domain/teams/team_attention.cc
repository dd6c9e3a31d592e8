// Team attention items over the inbox store.
#include "domain/teams/team_attention.h"

#include <boost/json.hpp>

#include "domain/company/local_tenant.h"
#include "domain/inbox/inbox_store.h"
#include "storage/sqlite.h"
#include "storage_plane/app_locale.h"
#include "utils/json_writer.h"
#include "utils/logging.h"

namespace nuvra::domain::teams {

namespace bj = boost::json;

namespace {

// Tells the user that a team needs them, through one inbox task per team and key. Raising first
// stamps the outcome on the team's role row, then tries to rewrite an open task in place, and
// creates a task only when that update touched no row. Closing marks the matching open task done.
// Both find the task by team role id plus the prefixed key, and neither reports an error to its
// caller.
constexpr std::string_view kLanesLogTarget =
    "nuvra::commands::opc_templates::personal_agent::ledgers::lanes";

// Takes ?1 and ?2 for itself, so a statement that appends it numbers its other values from ?3.
// Archived or finished tasks don't match, so a later raise adds a new row instead of reopening an
// old one.
constexpr std::string_view kOpenItem =
    "source = 'personal_agent' AND source_session_key = ?1 AND source_message_id = ?2 AND "
    "archived_at IS NULL AND status NOT IN ('done', 'failed', 'canceled')";

}  // namespace

void raise_team_attention(storage::Connection& c, const TeamContext& team, std::string_view key,
                          std::string_view headline) {
  const std::string now = ledger_now();
  const std::string outcome = json::write(bj::object{
      {"outcome", "needs_you"}, {"headline", headline}, {"at", now}, {"source", "team_ledger"}});
  // json(?2) makes SQLite store an object; plain text would end up as a quoted string inside the
  // config. This runs before the tenant lookup, so the outcome is kept even when no inbox item can
  // be written.
  if (auto st = c.prepare("UPDATE company_roles SET config_json = json_set(config_json, "
                          "'$.personalAgent.lastOutcome', json(?2)) WHERE id = ?1");
      st && st->bind_text(1, team.role.id) && st->bind_text(2, outcome)) {
    (void)st->run();
  }
  auto identity = company::ensure_local_tenant(c);
  if (!identity) return;
  const bool zh = storage_plane::app_locale_is_chinese();
  const std::string& title_of_team = team.role.title;
  const std::string title = zh ? title_of_team + "：需要你处理" : title_of_team + " needs you";
  const std::string body =
      std::string(headline) + "\n\n" +
      (zh ? "在侧边栏「私人助理」下打开团队「" + title_of_team + "」查看。"
          : "Open the team “" + title_of_team + "” under Personal Assistant in the sidebar to look.");
  const std::string message_id = "team:" + std::string(key);
  // An UPDATE that matches nothing still succeeds, so the change count decides whether an open
  // item was refreshed.
  if (auto st = c.prepare("UPDATE inbox_tasks SET title = ?3, body = ?4, updated_at = ?5 WHERE " +
                          std::string(kOpenItem));
      st && st->bind_text(1, team.role.id) && st->bind_text(2, message_id) &&
      st->bind_text(3, title) && st->bind_text(4, body) && st->bind_text(5, now) && st->run() &&
      c.changes() > 0) {
    return;
  }
  inbox::InboxTaskCreate create;
  create.tenant_id = identity->tenant_id;
  create.body = body;
  create.acting_user = identity->owner_user_id;
  create.company_id = team.role.company_id;
  create.title = title;
  create.kind = "result";
  create.source = "personal_agent";
  // These two values must equal what kOpenItem compares, or the next raise would not find this
  // task.
  create.source_session_key = team.role.id;
  create.source_message_id = message_id;
  if (auto made = inbox::create_inbox_task(create); !made) {
    log::log(log::Level::kWarn, kLanesLogTarget, "[TeamLedger] Inbox item not written: {}",
             made.error().text());
  }
}

void close_team_attention_item(storage::Connection& c, std::string_view team_role_id,
                               std::string_view key) {
  const std::string message_id = "team:" + std::string(key);
  if (auto st = c.prepare("UPDATE inbox_tasks SET status = 'done', updated_by = "
                          "'personal_agent', updated_at = ?3 WHERE " +
                          std::string(kOpenItem));
      st && st->bind_text(1, team_role_id) && st->bind_text(2, message_id) &&
      st->bind_text(3, ledger_now())) {
    (void)st->run();
  }
}

}  // namespace nuvra::domain::teams
