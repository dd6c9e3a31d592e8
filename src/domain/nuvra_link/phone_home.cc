/*
 * Builds the JSON overview that the phone shows as its home: the desktop, its assistants and one
 * brief. Everything is read through the callbacks in HomeSources, and one that is unset or fails
 * leaves a null, an empty list or a default instead of failing the whole overview. Each resident
 * role becomes one assistant object, and a group also gets its members and, when one is active, a
 * ledger counted in the database. The current time is passed in, used to count due records and
 * stamped on the result. The fingerprint blanks that stamp so that two overviews can be compared
 * by content.
 */
#include "domain/nuvra_link/phone_home.h"

#include <chrono>
#include <map>
#include <vector>

#include <boost/json.hpp>

#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::domain::nuvra_link {

namespace bj = boost::json;

namespace {

// Missing and not a string both give null, so callers treat a wrong type as absence. The pointer
// is valid only while the object lives.
const bj::string* string_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr ? v->if_string() : nullptr;
}

// Epoch milliseconds of RFC 3339 text; none when it does not parse or lies before 1970.
std::optional<std::int64_t> epoch_millis_of(const bj::string* text) {
  if (text == nullptr) return std::nullopt;
  auto ms = parse_rfc3339_epoch_millis(std::string_view(*text));
  if (!ms || *ms < 0) return std::nullopt;
  return *ms;
}

// None means that the team is shown without a ledger: no database, no active ledger, a definition
// that does not parse or has no stages array, or a failed stage count.
std::optional<bj::object> read_ledger(const HomeSources& sources, const std::string& role_id,
                                      std::int64_t now_ms) {
  if (!sources.open_database) return std::nullopt;
  auto c = sources.open_database();
  if (!c) return std::nullopt;
  auto s = c->prepare(
      "SELECT id, name, definition_json FROM team_ledgers WHERE team_role_id = ?1 AND status = "
      "'active'");
  if (!s || !s->bind_text(1, role_id)) return std::nullopt;
  auto step = s->step();
  if (!step || *step != storage::StepResult::kRow) return std::nullopt;
  const std::string ledger_id = s->column_text(0);
  const std::string name = s->column_text(1);
  boost::system::error_code ec;
  const bj::value definition = bj::parse(s->column_text(2), ec);
  if (ec) return std::nullopt;

  // Counts are gathered by stage first and matched to the definition afterwards. The definition
  // therefore sets which stages appear and in what order: one without records shows 0, and records
  // in a stage it does not list are not shown.
  std::map<std::string, std::int64_t> counted;
  auto counts =
      c->prepare("SELECT stage, COUNT(*) FROM team_ledger_records WHERE ledger_id = ?1 GROUP BY "
                 "stage");
  if (!counts || !counts->bind_text(1, ledger_id)) return std::nullopt;
  while (true) {
    auto row = counts->step();
    if (!row) return std::nullopt;
    if (*row != storage::StepResult::kRow) break;
    counted[counts->column_text(0)] = counts->column_int64(1);
  }

  const bj::object* def = definition.if_object();
  const bj::value* stages_value = def != nullptr ? def->if_contains("stages") : nullptr;
  if (stages_value == nullptr || !stages_value->is_array()) return std::nullopt;
  bj::array stages;
  for (const bj::value& element : stages_value->get_array()) {
    const bj::object* stage = element.if_object();
    const bj::string* key = stage != nullptr ? string_member(*stage, "key") : nullptr;
    // A stage without a key cannot be matched to a count and is left out. One without a label is
    // shown under its key.
    if (key == nullptr) continue;
    const bj::string* label = string_member(*stage, "label");
    auto found = counted.find(std::string(*key));
    stages.emplace_back(bj::object{
        {"label", label != nullptr ? *label : *key},
        {"count", static_cast<std::uint32_t>(found != counted.end() ? found->second : 0)}});
  }

  // Unlike the stage counts, a failure here does not drop the ledger; due simply stays 0.
  std::uint32_t due = 0;
  // The current time is bound as RFC 3339 text, so the stored times need the same text form for
  // the comparison to follow time. A record due exactly now is counted.
  auto due_query = c->prepare(
      "SELECT COUNT(*) FROM team_ledger_records WHERE ledger_id = ?1 AND next_action_at IS NOT "
      "NULL AND next_action_at <= ?2");
  const Timestamp now{std::chrono::milliseconds(now_ms)};
  if (due_query && due_query->bind_text(1, ledger_id) &&
      due_query->bind_text(2, format_rfc3339(now))) {
    auto row = due_query->step();
    if (row && *row == storage::StepResult::kRow) {
      due = static_cast<std::uint32_t>(due_query->column_int64(0));
    }
  }
  return bj::object{{"name", name}, {"stages", std::move(stages)}, {"due", due}};
}

// A team object is returned even when the entry has no group or member list; memberIds is then
// empty.
bj::object read_team(const HomeSources& sources, const bj::object& entry,
                     const std::string& role_id, std::int64_t now_ms) {
  std::vector<std::string> members;
  const bj::value* group_value = entry.if_contains("group");
  const bj::object* group = group_value != nullptr ? group_value->if_object() : nullptr;
  if (group != nullptr) {
    const bj::value* listed = group->if_contains("memberRoleIds");
    if (listed != nullptr && listed->is_array()) {
      for (const bj::value& m : listed->get_array()) {
        if (m.is_string()) members.emplace_back(m.get_string());
      }
    }
    // The host moves to the front and the others keep their order: a, b, h, c with host h becomes
    // h, a, b, c. A host that is not among the members is not added.
    if (const bj::string* host = string_member(*group, "hostRoleId")) {
      auto first = std::find(members.begin(), members.end(), std::string_view(*host));
      if (first != members.end()) std::rotate(members.begin(), first, first + 1);
    }
  }
  bj::array ids;
  for (auto& m : members) ids.emplace_back(bj::string(m));
  bj::object team{{"memberIds", std::move(ids)}};
  // Without a ledger the member is absent rather than null.
  if (auto ledger = read_ledger(sources, role_id, now_ms)) team["ledger"] = std::move(*ledger);
  return team;
}

// Only the first brief of the list is used. If it has no artifactId the result is null, and later
// briefs are not tried.
bj::value read_brief(const HomeSources& sources) {
  if (!sources.personal_overview) return nullptr;
  auto overview = sources.personal_overview();
  if (!overview || !overview->is_object()) return nullptr;
  const bj::value* briefs = overview->get_object().if_contains("briefs");
  if (briefs == nullptr || !briefs->is_array() || briefs->get_array().empty()) return nullptr;
  const bj::object* first = briefs->get_array().front().if_object();
  const bj::string* id = first != nullptr ? string_member(*first, "artifactId") : nullptr;
  if (id == nullptr) return nullptr;
  const bj::string* title = string_member(*first, "title");
  const bj::string* summary = string_member(*first, "coverage");
  // Only the id is required. A missing title or summary becomes empty text, and a missing or
  // unreadable time becomes 0.
  return bj::object{{"id", *id},
                    {"title", title != nullptr ? *title : bj::string()},
                    {"summary", summary != nullptr ? *summary : bj::string()},
                    {"createdAt", epoch_millis_of(string_member(*first, "createdAt")).value_or(0)}};
}

}  // namespace

std::string built_order_text(const bj::value& value) {
  std::string out;
  json::Writer w(out, json::Style::kCompact);
  record::write_in_built_order(w, value);
  return out;
}

// The entry is dropped only when it is not an object or has no string roleId. Everything else has
// a fallback, so a sparse entry still gives a complete object.
std::optional<bj::object> read_home_assistant(const HomeSources& sources, const bj::value& entry,
                                              std::int64_t now_ms) {
  const bj::object* o = entry.if_object();
  const bj::string* role = o != nullptr ? string_member(*o, "roleId") : nullptr;
  if (role == nullptr) return std::nullopt;
  const std::string role_id(*role);
  const bj::string* kind = string_member(*o, "kind");
  // A kind other than these two, or none, is neither: it keeps its title and color but gets no
  // team.
  const bool personal = kind != nullptr && *kind == "assistant";
  const bool group = kind != nullptr && *kind == "group";

  bj::string name;
  if (const bj::string* display = string_member(*o, "displayName")) {
    name = *display;
  } else if (!personal) {
    if (const bj::string* title = string_member(*o, "title")) name = *title;
  }

  std::string thread;
  // An unset callback is turned into a failure so that both cases share one fallback: role r1 gets
  // the thread "personal-agent:r1", whatever its kind.
  auto found = sources.assistant_thread ? sources.assistant_thread(role_id)
                                        : Result<std::string>(fail(std::string("no host")));
  thread = found ? *found : "personal-agent:" + role_id;

  // Only three states change this: running becomes working, while new_result and needs_you pass
  // through as they are. A missing or unknown state reads as idle.
  std::string status = "idle";
  if (const bj::string* state = string_member(*o, "state")) {
    if (*state == "running") status = "working";
    if (*state == "new_result" || *state == "needs_you") status = std::string(*state);
  }

  bj::value color = nullptr;
  if (!personal) {
    if (const bj::string* c = string_member(*o, "color")) color = *c;
  }

  // Headline and time are taken independently, so either may be null while the other is set.
  bj::value last_outcome = nullptr;
  bj::value last_outcome_at = nullptr;
  const bj::value* outcome_value = o->if_contains("lastOutcome");
  if (const bj::object* outcome = outcome_value != nullptr ? outcome_value->if_object() : nullptr) {
    if (const bj::string* headline = string_member(*outcome, "headline")) last_outcome = *headline;
    if (auto at = epoch_millis_of(string_member(*outcome, "at"))) last_outcome_at = *at;
  }

  bj::object out{{"id", role_id},
                 {"name", std::move(name)},
                 {"status", status},
                 {"color", std::move(color)},
                 {"threadId", thread},
                 {"lastOutcome", std::move(last_outcome)},
                 {"lastOutcomeAt", std::move(last_outcome_at)},
                 {"isPersonal", personal}};
  if (group) out["team"] = read_team(sources, *o, role_id, now_ms);
  return out;
}

// A failed role list gives an empty assistants array, which the phone can't tell from a desktop
// without roles.
bj::value read_link_home(const HomeSources& sources, const DesktopInfo& desktop,
                         std::int64_t now_ms) {
  bj::array assistants;
  if (sources.resident_roles) {
    auto roles = sources.resident_roles();
    if (roles && roles->is_array()) {
      // Assistants keep the order of the role list, and entries without a usable role are skipped.
      for (const bj::value& entry : roles->get_array()) {
        if (auto assistant = read_home_assistant(sources, entry, now_ms)) {
          assistants.emplace_back(std::move(*assistant));
        }
      }
    }
  }
  return bj::object{
      {"desktop", bj::object{{"id", desktop.id}, {"name", desktop.name}, {"version", desktop.version}}},
      {"cards", bj::array()},
      {"assistants", std::move(assistants)},
      {"brief", read_brief(sources)},
      {"generatedAt", now_ms}};
}

// Equal text means nothing but the build time differs. The due counts remain in it, so the
// fingerprint can change as time passes even when no record was written.
std::string link_home_fingerprint(const bj::value& overview) {
  bj::value copy = overview;
  bj::object* o = copy.if_object();
  if (o == nullptr) return {};
  // The check comes first because indexing a missing key would insert it. The stamp is set to 0 in
  // the copy, and the caller's overview keeps its own.
  if (o->contains("generatedAt")) (*o)["generatedAt"] = 0;
  try {
    return built_order_text(copy);
  } catch (...) {
    // A failed write gives the same empty text as an overview that is not an object, so empty
    // means no fingerprint and not a value to compare.
    return {};
  }
}

}  // namespace nuvra::domain::nuvra_link
