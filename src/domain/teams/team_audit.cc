// Team audit events and the ledger's CSV copy.
#include "domain/teams/team_audit.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <boost/json.hpp>

#include "domain/company/local_tenant.h"
#include "domain/company/project_workspace.h"
#include "domain/teams/ledger_store.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "storage/audit_events.h"
#include "storage/sqlite.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::domain::teams {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Records team changes as audit events and keeps a readable CSV copy of the ledger in the project
// folder. A ledger change is packed into details and handed to the general audit writer, which
// opens its own connection. The CSV is built whole in memory, then swapped in through a temporary
// file, unless the file already there looks like the user's own. This marker links the two ends:
// it starts the first row and is how a later run knows its own copy, so changing it would make
// existing copies count as the user's.
constexpr std::string_view kMarker = "# Nuvra team ledger";

// The loop has no increment because next_utf8_scalar moves i forward. Only U+4E00 to U+9FFF
// counts, so kana or full-width punctuation alone gives false.
bool has_han(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_utf8_scalar(text, i);
    if (c >= 0x4E00 && c <= 0x9FFF) return true;
  }
  return false;
}

// One Han character in any stage or field label is enough; the ledger's name is not looked at.
bool chinese_definition(const LedgerDefinition& d) {
  for (const auto* list : {&d.stages, &d.fields}) {
    for (const LedgerColumn& c : *list) {
      if (has_han(c.label)) return true;
    }
  }
  return false;
}

void add_line(std::string& out, const std::vector<std::string>& cells) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) out += ',';
    out += csv_cell(cells[i]);
  }
  out += '\n';
}

// Whether an existing file at the path is one of ours (or not text at all).
bool ours_or_unreadable(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return true;
  std::string head(256, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A file shorter than 256 bytes would otherwise keep trailing NULs in head.
  head.resize(static_cast<std::size_t>(in.gcount()));
  std::string_view rest = head;
  // The marker can sit behind a byte-order mark and an opening quote, since csv_cell quotes the
  // first row when the ledger name holds a comma or a quote. Both are stripped before comparing.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
  while (rest.starts_with('"')) rest.remove_prefix(1);
  if (rest.starts_with(kMarker)) return true;
  // Only a file that reads as text counts as the user's; anything else is overwritten.
  std::string whole;
  // Reading past the end of a short file sets the fail bit, and seekg does nothing while that is
  // set.
  in.clear();
  in.seekg(0);
  whole.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !is_valid_utf8(whole);
}

// Returns the reason for a failure, or nullopt once the file is in place.
std::optional<std::string> write_csv_file(const fs::path& path, const std::string& content) {
  if (!path.has_parent_path()) return "no parent folder";
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return ec.message();
  // The content goes to a temporary first, so an existing copy stays whole until the rename
  // replaces it.
  const fs::path tmp = storage::unused_temporary_beside(path);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return "cannot open " + tmp.string();
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Buffered bytes may reach the disk only on close, so the stream is tested after it; a full
    // disk could otherwise pass unnoticed.
    out.close();
    if (!out) {
      fs::remove(tmp, ec);
      return "cannot write " + tmp.string();
    }
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    // Cleanup gets its own error code, because reusing ec would overwrite the rename error
    // returned below.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return ec.message();
  }
  return std::nullopt;
}

}  // namespace

// Without a database or a tenant the event is dropped silently, so a caller can't tell whether it
// was stored.
void record_team_audit(const TeamContext& team, const TeamLedger& ledger, std::string_view actor,
                       std::string_view event_type, std::string_view message,
                       bj::object details) {
  auto c = storage::open_app_database();
  if (!c) return;
  auto identity = company::ensure_local_tenant(*c);
  if (!identity) return;
  storage::AuditEventInput e;
  e.tenant_id = identity->tenant_id;
  e.project_id = ledger.project_id;
  // The actor "user" is stored under the tenant owner's id; any other value becomes an agent with
  // that value as its id.
  const bool user = actor == "user";
  e.actor_type = user ? "user" : "agent";
  e.actor_id = user ? identity->owner_user_id : std::string(actor);
  e.event_type = std::string(event_type);
  e.scope_kind = "team_ledger";
  e.scope_id = ledger.id;
  e.related_scope_kind = "company_role";
  e.related_scope_id = team.role.id;
  e.severity = "info";
  e.message = std::string(message);
  e.details = std::move(details);
  e.occurred_at = ledger_now();
  (void)storage::record_audit_event(*c, e);
}

void record_ledger_change(const TeamContext& team, const TeamLedger& ledger,
                          std::string_view actor, std::string_view action,
                          const std::optional<std::string>& record_id,
                          const std::vector<std::string>& changed) {
  // Details carry the names of the changed keys, not their values, and recordId is an explicit
  // null when no single record is meant.
  bj::array keys;
  for (const std::string& k : changed) keys.emplace_back(k);
  bj::object details{{"action", action},
                     {"recordId", record_id ? bj::value(*record_id) : bj::value(nullptr)},
                     {"changed", std::move(keys)}};
  record_team_audit(team, ledger, actor, "team.ledger.changed",
                    "Team ledger " + std::string(action) + ".", std::move(details));
}

std::vector<std::pair<std::string, std::string>> team_member_names(storage::Connection& c,
                                                                   const TeamContext& team) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& id : team.member_role_ids) {
    // Starts as the id and is replaced only when a row is read, so each member yields an entry.
    std::string name = id;
    if (auto st = c.prepare("SELECT title, config_json FROM company_roles WHERE id = ?1");
        st && st->bind_text(1, id)) {
      if (auto step = st->step(); step && *step == storage::StepResult::kRow) {
        name = st->column_text(0);
      }
    }
    out.emplace_back(id, std::move(name));
  }
  return out;
}

// Spreadsheets treat a leading =, +, - or @ as a formula, so an apostrophe goes in front, which
// also turns -5 into '-5. Quoting comes second and sees the apostrophe: =1,2 becomes "'=1,2" with
// the quotes included. Inner quotes are doubled.
std::string csv_cell(std::string_view text) {
  std::string cell;
  if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@')) {
    cell += '\'';
  }
  cell += text;
  if (cell.find_first_of(",\"\n\r") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (char ch : cell) {
    if (ch == '"') quoted += '"';
    quoted += ch;
  }
  quoted += '"';
  return quoted;
}

// Walks whole code points, so multi-byte characters are copied intact while separators, reserved
// characters and control codes become dashes. "Q1/Q2: plan." turns into "Q1-Q2- plan.csv", its
// last dot trimmed.
std::string ledger_csv_file_name(std::string_view ledger_name) {
  std::string safe;
  for (std::size_t i = 0; i < ledger_name.size();) {
    const std::size_t start = i;
    const char32_t c = next_utf8_scalar(ledger_name, i);
    const bool bad = c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' ||
                     c == '<' || c == '>' || c == '|' || c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    if (bad) {
      safe += '-';
    } else {
      safe.append(ledger_name.substr(start, i - start));
    }
  }
  const auto edge = [](char ch) { return ch == ' ' || ch == '.'; };
  std::size_t b = 0;
  std::size_t e = safe.size();
  while (b < e && edge(safe[b])) ++b;
  while (e > b && edge(safe[e - 1])) --e;
  std::string name = safe.substr(b, e - b);
  // A name of only dots and spaces trims to nothing and ends up as "ledger.csv".
  if (name.empty()) name = "ledger";
  return name + ".csv";
}

std::string build_team_ledger_csv(
    const TeamLedger& ledger, const std::vector<TeamLedgerRecord>& records,
    const std::vector<std::pair<std::string, std::string>>& members) {
  // The language follows the ledger's own labels, not the app locale, and applies to both the note
  // and the fixed headings.
  const bool zh = chinese_definition(ledger.definition);
  std::string out = "\xEF\xBB\xBF";
  const std::string note =
      zh ? "由 Nuvra 写出，只供查看；在这里改不会生效，请在团队页的账本里改。"
         : "written by Nuvra for viewing; edits here are not read. Change records in the team's "
           "ledger tab.";
  // The marker must open this row for ours_or_unreadable to find it. As '#' is no formula sign,
  // csv_cell puts no apostrophe before it.
  add_line(out, {std::string(kMarker) + ": " + ledger.name + " — " + note});
  std::vector<std::string> titles =
      zh ? std::vector<std::string>{"阶段", "负责人", "下一步时间", "最近更新"}
         : std::vector<std::string>{"Stage", "Owner", "Next step due", "Last updated"};
  for (const LedgerColumn& f : ledger.definition.fields) titles.push_back(f.label);
  add_line(out, titles);
  for (const TeamLedgerRecord& r : records) {
    std::vector<std::string> cells;
    // A stage key that the definition doesn't list is shown as it is.
    std::string stage = r.stage;
    for (const LedgerColumn& s : ledger.definition.stages) {
      if (s.key == r.stage) stage = std::string(trim(s.label));
    }
    cells.push_back(std::move(stage));
    // Stays empty when the record has no owner or the owner is not among the members passed in.
    std::string owner;
    if (r.owner_role_id) {
      for (const auto& [id, name] : members) {
        if (id == *r.owner_role_id) owner = name;
      }
    }
    cells.push_back(std::move(owner));
    cells.push_back(r.next_action_at.value_or(""));
    cells.push_back(r.last_touched_at);
    // Missing fields and values that aren't strings give empty cells, so each row keeps as many
    // columns as the headings.
    const bj::object* fields = r.fields.if_object();
    for (const LedgerColumn& f : ledger.definition.fields) {
      const bj::value* v = fields ? fields->if_contains(f.key) : nullptr;
      cells.push_back(v && v->is_string() ? std::string(v->get_string()) : std::string());
    }
    add_line(out, cells);
  }
  return out;
}

void write_team_ledger_csv(storage::Connection& c, const TeamContext& team,
                           const TeamLedger& ledger) {
  // The lambda runs at once and returns a reason at the first obstacle, so one log call below
  // covers every failure.
  auto reason = [&]() -> std::optional<std::string> {
    const std::optional<fs::path> folder = company::read_project_workspace_dir(c, ledger.project_id);
    if (!folder || folder->empty()) return "project folder unavailable";
    // The path follows the ledger's name: after a rename the copy goes to a new file, and nothing
    // here removes the earlier one.
    const fs::path path = *folder / "Team" / ledger_csv_file_name(ledger.name);
    std::error_code ec;
    // Checked before records are loaded, so a user's file costs no query and is left untouched.
    if (fs::exists(path, ec) && !ours_or_unreadable(path)) {
      return "a file the user wrote is in the way";
    }
    auto records = list_team_ledger_records(c, ledger, {});
    if (!records) return records.error().text();
    return write_csv_file(path, build_team_ledger_csv(ledger, *records, team_member_names(c, team)));
  }();
  if (reason) {
    log::log(log::Level::kWarn, kLedgerLogTarget, "[TeamLedger] CSV copy not written: {}",
             *reason);
  }
}

}  // namespace nuvra::domain::teams
