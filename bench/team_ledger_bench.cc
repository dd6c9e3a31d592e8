// A team ledger upsert (an update under its revision) with its audit event and CSV copy,
// against the same statements, the same file write and the same rename written by hand, in
// one run. Prints the baseline's throughput as a multiple of ours (the goal is at least 1/1.5).
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/json.hpp>
#include <fmt/core.h>

#include "domain/personal_agents/personal_agent_open.h"
#include "domain/teams/ledger_commands.h"
#include "domain/teams/team_audit.h"
#include "paired.h"
#include "storage/app_database.h"
#include "storage/audit_events.h"
#include "storage/sqlite.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace tm = nuvra::domain::teams;

// Sets up a scratch data directory with an assistant, two member roles, a team and a ledger of 100
// records, then times two lambdas that update the same record. The lambdas share record_id, flip
// and revision, and each leaves revision equal to the stored value, so either may follow the
// other. Setup order matters: environment, migrations, assistant, copied roles, ledger, seed
// records. Checked steps go through must, which names the failed step and exits with status 1, so
// a broken run prints no ratio and never reaches the cleanup at the end of main.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark step failed: %s\n", what);
    std::exit(1);
  }
}

// The stream is a temporary, so the file is flushed and closed by the time this returns and later
// setup steps can read it.
void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Gives the first column of the first row as text, numbers included; main parses the starting
// revision from such text. The SQL doubles as the failure message.
std::string scalar(nuvra::storage::Connection& c, const std::string& sql) {
  auto s = c.prepare(sql);
  must(s && s->step(), sql.c_str());
  return s->column_text(0);
}

}  // namespace

int main(int argc, char** argv) {
  // mkdtemp overwrites the trailing X characters in place, so the template has to be a writable
  // string, and root is taken from it only afterwards.
  std::string pattern = (fs::temp_directory_path() / "nuvra-ledger-bench-XXXXXX").string();
  must(mkdtemp(pattern.data()) != nullptr, "temp dir");
  const fs::path root = pattern;
  // The environment is set before the first call into the application, so that its data, work
  // files and home directory fall under root and the run stays away from a real installation.
  setenv("NUVRA_DATA_DIR", (root / "data").c_str(), 1);
  setenv("NUVRA_WORK_ROOT", (root / "work").c_str(), 1);
  setenv("NUVRA_STANDIN_ROOT", (root / "standin").c_str(), 1);
  setenv("HOME", (root / "home").c_str(), 1);
  const fs::path pack = root / "res" / "opc-templates" / "curated";
  write_text(pack / "manifest.json",
             R"({"packId":"nuvra-curated-roles","locale":"en","defaultLocale":"en",)"
             R"("templateRoot":"templates"})");
  write_text(pack / "templates" / "personal" / "personal-assistant.md",
             "---\nname: Personal Assistant\ndescription: helps\n---\n## Mission\nhelp\n\n"
             "## Rules\nask\n\n## Success Metrics\nanswered\n");
  setenv("NUVRA_RESOURCE_DIR", (root / "res").c_str(), 1);
  must(nuvra::wiring::register_all_app_migrations().has_value(), "migrations");
  auto opened = nuvra::domain::personal_agents::open_personal_agent(std::nullopt);
  must(opened.has_value(), "assistant");
  const std::string assistant(opened->at("roleId").as_string());
  // Held in an optional so that main can close the connection by hand before it deletes the
  // directory.
  std::optional<nuvra::storage::Connection> c;
  if (auto db = nuvra::storage::open_app_database()) c = std::move(*db);
  must(c.has_value(), "open");
  // Each member is a copy of the assistant's row with its own id, slug and title, so tenant,
  // company and the remaining config carry over. {0} is the new id and {1} the assistant's: the
  // first pass inserts 'res-a' titled 'Title res-a'.
  for (const char* id : {"res-a", "res-b"}) {
    must(c->exec(fmt::format(
                     "INSERT INTO company_roles (id, tenant_id, company_id, slug, title, "
                     "headcount_mode, status, config_json, created_by, updated_by, created_at, "
                     "updated_at) SELECT '{0}', tenant_id, company_id, '{0}', 'Title {0}', "
                     "'single_agent', 'active', json_set(config_json, '$.personalAgent.purpose', "
                     "'resident'), created_by, updated_by, created_at, updated_at FROM "
                     "company_roles WHERE id = '{1}'",
                     id, assistant))
             .has_value(),
         "resident");
  }
  // The doubled braces are fmt escapes that come out as single ones. json() makes json_set store
  // memberRoleIds inside a real object; without it the group would be saved as a quoted string.
  must(c->exec(fmt::format(
                   "INSERT INTO company_roles (id, tenant_id, company_id, slug, title, "
                   "headcount_mode, status, config_json, created_by, updated_by, created_at, "
                   "updated_at) SELECT 'team', tenant_id, company_id, 'team', 'Team', "
                   "'single_agent', 'active', json_set(json_set(config_json, "
                   "'$.personalAgent.purpose', 'group'), '$.personalAgent.group', "
                   "json('{{\"memberRoleIds\":[\"res-a\",\"res-b\"]}}')), created_by, updated_by, "
                   "created_at, updated_at FROM company_roles WHERE id = '{}'",
                   assistant))
           .has_value(),
       "team");
  // The by-hand side repeats these keys and labels as literals in its UPDATE, its field loop and
  // its CSV heading, so a change here has to be made there too.
  auto definition = nuvra::from_json_text<tm::LedgerDefinition>(
      R"({"stages":[{"key":"new","label":"New"},{"key":"won","label":"Won"}],)"
      R"("fields":[{"key":"name","label":"Name"},{"key":"note","label":"Note"}]})");
  must(definition.has_value(), "definition");
  must(tm::create_team_ledger({"team", "Deals", *definition}).has_value(), "ledger");
  // A ledger of 100 records, so the copy has something to write.
  std::string record_id;
  // record_id is overwritten on each pass and ends as the record for i = 99, which is why the
  // by-hand update writes the name "Company 99".
  for (int i = 0; i < 100; ++i) {
    tm::TeamLedgerUpsertInput in;
    in.team_role_id = "team";
    in.fields = bj::object{{"name", fmt::format("Company {}", i)}, {"note", "first"}};
    auto out = tm::upsert_team_ledger_record(in);
    must(out.has_value(), "seed");
    record_id = std::string(out->at("record").at("id").as_string());
  }
  const std::string ledger_id = scalar(*c, "SELECT id FROM team_ledgers");
  const tm::TeamLedger ledger = [&] {
    auto row = c->prepare("SELECT * FROM team_ledgers WHERE id = ?1");
    must(row && row->bind_text(1, ledger_id) && row->step(), "ledger");
    return *tm::read_team_ledger_row(*row);
  }();
  // The seeding upserts have already written the copy, so its path is looked up on disk instead of
  // being rebuilt from naming rules.
  fs::path csv;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename() == "Deals.csv") csv = e.path();
  }
  must(!csv.empty(), "csv");
  const std::string tenant = scalar(*c, "SELECT tenant_id FROM company_roles WHERE id = 'team'");

  // One counter serves both sides, so each update writes a note that differs from the stored one,
  // such as "ours 4" and then "hand 5", and is a real change.
  long flip = 0;
  std::int64_t revision = std::stoll(
      scalar(*c, "SELECT revision FROM team_ledger_records WHERE id = '" + record_id + "'"));
  auto ours = [&] {
    tm::TeamLedgerUpsertInput in;
    in.team_role_id = "team";
    in.actor_role_id = "res-a";
    in.record_id = record_id;
    // Must match the stored revision. The value returned by the upsert is kept for the next call,
    // and any status other than "updated" ends the run.
    in.expected_revision = revision;
    in.fields = bj::object{{"note", fmt::format("ours {}", flip++)}};
    auto out = tm::upsert_team_ledger_record(in);
    must(out.has_value() && out->at("status") == "updated", "upsert");
    revision = out->at("record").at("revision").as_int64();
  };
  auto by_hand = [&] {
    // A single timestamp serves the record's last_touched_at and updated_at and the audit event's
    // occurred_at.
    const std::string now = nuvra::format_rfc3339(nuvra::now());
    // The team role, its ledger and the record, then the update in one transaction.
    for (const char* sql : {"SELECT * FROM company_roles WHERE id = 'team'",
                            "SELECT * FROM team_ledgers WHERE team_role_id = 'team' AND status = "
                            "'active'"}) {
      auto s = c->prepare(sql);
      must(s && s->step(), sql);
    }
    {
      // An immediate transaction takes SQLite's write lock at the start, so no other writer can
      // get between reading the record and updating it. The enclosing block ends the statements
      // and the transaction before the audit event is written.
      auto tx = nuvra::storage::Transaction::immediate(*c);
      must(tx.has_value(), "begin");
      auto rec = c->prepare("SELECT * FROM team_ledger_records WHERE id = ?1 AND ledger_id = ?2");
      must(rec && rec->bind_text(1, record_id) && rec->bind_text(2, ledger_id) && rec->step(),
           "record");
      auto trail = c->prepare("SELECT activity_json FROM team_ledger_records WHERE id = ?1");
      must(trail && trail->bind_text(1, record_id) && trail->step(), "trail");
      // fields_json is replaced as a whole, so the unchanged name has to be written again beside
      // the new note.
      const std::string fields =
          nuvra::json::write(bj::object{{"name", "Company 99"}, {"note", fmt::format("hand {}", flip++)}});
      // ?3 is bound once and fills both time columns. The revision is raised in SQL, and the
      // activity text just read is bound back unchanged, so its read and write still count in the
      // timing.
      auto up = c->prepare(
          "UPDATE team_ledger_records SET stage = ?2, owner_role_id = NULL, next_action_at = "
          "NULL, last_touched_at = ?3, revision = revision + 1, dedupe_value = NULL, fields_json "
          "= ?4, activity_json = ?5, updated_at = ?3 WHERE id = ?1");
      must(up && up->bind_text(1, record_id) && up->bind_text(2, "new") &&
               up->bind_text(3, now) && up->bind_text(4, fields) &&
               up->bind_text(5, trail->column_text(0)) && up->run(),
           "update");
      auto back = c->prepare("SELECT * FROM team_ledger_records WHERE id = ?1 AND ledger_id = ?2");
      must(back && back->bind_text(1, record_id) && back->bind_text(2, ledger_id) && back->step(),
           "back");
      must(tx->commit().has_value(), "commit");
    }
    // Recorded after the commit, outside the record's transaction.
    nuvra::storage::AuditEventInput e;
    e.tenant_id = tenant;
    e.project_id = ledger.project_id;
    e.actor_type = "agent";
    e.actor_id = "res-a";
    e.event_type = "team.ledger.changed";
    e.scope_kind = "team_ledger";
    e.scope_id = ledger_id;
    e.severity = "info";
    e.message = "Team ledger updated.";
    e.details = bj::object{{"action", "updated"}, {"recordId", record_id}, {"changed", bj::array{"note"}}};
    e.occurred_at = now;
    must(nuvra::storage::record_audit_event(*c, e).has_value(), "audit");
    // The copy: every record, the member names, the file through its temporary and a rename.
    auto list = c->prepare(
        "SELECT * FROM team_ledger_records WHERE ledger_id = ?1 ORDER BY last_touched_at DESC, id "
        "ASC LIMIT 5000");
    must(list && list->bind_text(1, ledger_id), "list");
    // The three leading bytes are the UTF-8 byte order mark, which lets spreadsheet programs
    // recognise the encoding.
    std::string out = "\xEF\xBB\xBF# Nuvra team ledger: Deals\nStage,Owner,Next step due,Last updated,Name,Note\n";
    for (;;) {
      auto step = list->step();
      must(step.has_value(), "list step");
      if (*step != nuvra::storage::StepResult::kRow) break;
      auto rec = tm::read_team_ledger_record_row(*list);
      must(rec.has_value(), "row");
      out += tm::csv_cell(rec->stage) + ",," + tm::csv_cell(rec->last_touched_at) + ",";
      for (const char* key : {"name", "note"}) {
        const bj::value* v = rec->fields.as_object().if_contains(key);
        // A field that is missing or not a string becomes an empty cell.
        out += tm::csv_cell(v && v->is_string() ? std::string(v->get_string()) : "");
        // The second letter tells the two keys apart: 'a' in "name" puts a comma after the cell,
        // 'o' in "note" ends the row.
        out += key[1] == 'a' ? "," : "\n";
      }
    }
    for (const char* id : {"res-a", "res-b"}) {
      auto s = c->prepare("SELECT title, config_json FROM company_roles WHERE id = ?1");
      must(s && s->bind_text(1, id) && s->step(), "member");
    }
    // Deals.csv becomes Deals.csv.tmp in the same directory, so the rename stays within one file
    // system and replaces the old copy in one step.
    fs::path tmp = csv;
    tmp.replace_extension("csv.tmp");
    {
      // The block closes the stream before the rename; otherwise buffered bytes could still be
      // unwritten when the file takes its final name.
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f.write(out.data(), static_cast<std::streamsize>(out.size()));
    }
    fs::rename(tmp, csv);
    ++revision;  // the update above moved it
  };
  benchmark::Initialize(&argc, argv);
  bench_paired::print_ratio("by hand / upsert with CSV copy",
                            bench_paired::paired_ratio(ours, by_hand, 15));
  // The connection is closed before its database files are deleted. The error_code overload keeps
  // a failed cleanup from throwing after the ratio has been printed.
  c.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
