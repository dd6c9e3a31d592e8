/*
 * Fixes the preference of a running workflow run at the first request and returns that same
 * preference to later ones. The choice is kept as an event in the execution ledger: an earlier
 * event wins, then the role's record in the context memory store, then the values in the request.
 * Looking up, appending, checking and committing share one transaction, so a refused preference is
 * not kept. The service methods supply the real scope check, memory store, session and artifact
 * summary, and an id hashed from project and role ties a stored preference to its owner.
 */
#include "commands/workflow/personal_brief_freeze.h"

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/company/personal_agent_scope.h"
#include "domain/context_memory/memory_store.h"
#include "domain/execution_ledger/execution_runs.h"
#include "storage/sqlite.h"
#include "utils/hash.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::workflow {

namespace {

namespace el = domain::execution_ledger;

std::unexpected<Error> unavailable() { return fail(std::string(kPreferenceUnavailable)); }

constexpr std::string_view kProjectionUnavailable =
    "personal_brief_conversation_projection_unavailable";

// Every failure, from a missing file to malformed JSON, gives the same code. An empty file is
// refused too, at the parse.
Result<boost::json::value> read_projection_file(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link is refused even when it points to a regular
  // file.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec)) || ec)
    return fail(std::string(kProjectionUnavailable));
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A file that could not be opened leaves the stream failed but not at its end, which is the
  // state caught here.
  if (!in && !in.eof()) return fail(std::string(kProjectionUnavailable));
  auto parsed = json::parse(text.str());
  if (!parsed) return fail(std::string(kProjectionUnavailable));
  return std::move(*parsed);
}

// Gives null for a non-object as well as for a missing key. The pointer leads into v, so v must
// outlive it.
const boost::json::value* member(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

boost::json::value copied_or_null(const boost::json::value* v) {
  return v ? *v : boost::json::value(nullptr);
}

Result<PersonalAgentPreference> freeze_in(storage::Connection& c, std::string_view run_id,
                                          const FreezePreferenceRequest& request,
                                          const PersonalAgentServices& services) {
  // Taking the write lock before the first read keeps two callers from both finding no frozen
  // event and each appending one.
  NUVRA_TRY_LET(storage::Transaction tx, storage::Transaction::immediate(c));
  NUVRA_TRY_LET(std::optional<el::ExecutionRunRecord> run, el::load_execution_run(c, run_id));
  // The run must own itself: its owner id has to equal run_id, besides being a workflow run in the
  // running state.
  if (!run || run->kind != el::ExecutionRunKind::kWorkflow ||
      run->state != el::ExecutionRunState::kRunning || run->owner_kind != "workflow_run" ||
      run->owner_id != run_id)
    return fail("run is not a running workflow run");
  if (run->project_id != request.project_id || run->role_id != request.role_id)
    return fail("run scope differs");
  // Checked before looking for an earlier event, so a role that has lost its scope cannot fetch a
  // preference frozen before.
  NUVRA_TRY(services.check_personal_agent_role_scope(c, request.project_id, request.role_id, true));
  NUVRA_TRY_LET(std::optional<std::string> payload, find_frozen_preference_payload(c, run_id));
  PersonalAgentPreference candidate;
  if (payload) {
    // A payload that cannot be read ends the call; it does not fall back to the stored record or
    // the request.
    NUVRA_TRY_ASSIGN(candidate, from_json_text<PersonalAgentPreference>(*payload));
  } else {
    NUVRA_TRY_LET(std::optional<PersonalAgentPreference> stored,
                  services.load_personal_agent_preference(c, request.project_id, request.role_id));
    // The stored record outranks the request: with "concise" stored and "standard" requested,
    // "concise" is frozen. Changing the record later has no effect on this run, because the event
    // is found first.
    if (stored) {
      candidate = std::move(*stored);
    } else {
      candidate.project_id = request.project_id.value_or("");
      candidate.role_id = request.role_id.value_or("");
      candidate.preference = request.preference;
      candidate.preference_version = request.preference_version;
    }
    // Kept in a named variable because the event write takes its address, so it must live until
    // the append returns.
    const boost::json::value value = to_json_value(candidate);
    const std::string at = now_rfc3339();
    NUVRA_TRY(el::append_execution_event(
        c, el::ExecutionEventWrite{run_id, kPreferenceFrozenEvent, el::ExecutionRunState::kRunning,
                                   std::nullopt, std::string("Personal brief preference frozen"),
                                   &value, at}));
  }
  // Covers all three origins, including a payload from an earlier event. It must stay ahead of the
  // commit, since a refusal here returns with the new event uncommitted.
  NUVRA_TRY(check_frozen_preference(services, candidate, request.project_id, request.role_id));
  NUVRA_TRY(tx.commit());
  return candidate;
}

}  // namespace

// A brief run starts work: the scope is checked for that action.
Status PersonalAgentServices::check_personal_agent_role_scope(
    storage::Connection& c, const std::optional<std::string>& project_id,
    const std::optional<std::string>& role_id, bool) const {
  return domain::company::check_personal_agent_role_scope(
      c, project_id.value_or(""), role_id.value_or(""),
      domain::company::MemberAction::kStartExecution);
}

// The record under the role's preference id, only as the setter writes it: any other shape under
// that id is refused rather than passed over.
Result<std::optional<PersonalAgentPreference>>
PersonalAgentServices::load_personal_agent_preference(
    storage::Connection&, const std::optional<std::string>& project_id,
    const std::optional<std::string>& role_id) const {
  namespace cm = domain::context_memory;
  std::optional<std::string> doubled_key_text;
  auto document = cm::read_context_memory_store(
      cm::unscoped_context_memory_store(cm::context_memory_records_path()), &doubled_key_text);
  const auto refused = [] { return fail("personal_agent_preference_unavailable"); };
  // Refusal and absence differ for the caller: an empty success lets freeze_in use the request's
  // values, while an error stops the freeze.
  if (!document) return refused();
  const std::string id = preference_memory_id(project_id, role_id);
  const std::string project = project_id.value_or("");
  const std::string role = role_id.value_or("");
  for (const cm::NuvraContextMemoryRecord& r : document->records) {
    if (r.id != id) continue;
    const cm::NuvraContextMemorySourceRefs& refs = r.source_refs;
    // The order counts, since the whole list is compared: for project "p1" and role "r1" it must
    // be exactly "project:p1", then "role:r1", with the first also as primary namespace.
    const std::vector<std::string> namespaces{"project:" + project, "role:" + role};
    if (r.record_kind != "user_preference" || r.primary_namespace != namespaces.front() ||
        r.namespaces != namespaces || refs.project_id != project_id || refs.role_id != role_id ||
        refs.scheduled_task_id || refs.scheduled_task_run_id || refs.connection_instance_id ||
        refs.grant_id || r.searchable) {
      return refused();
    }
    // The metadata is a free value of the memory record, which kept the last value of a key
    // named twice; the preference laid out in it refuses one, as any malformed shape.
    if (doubled_key_text) {
      const auto record_text = cm::context_memory_record_text(*doubled_key_text, r.id);
      const auto metadata =
          record_text ? json::doubled_member_text(*record_text, "metadata") : std::nullopt;
      // This parse serves just to refuse; the preference returned is read from r.metadata below.
      if (metadata && !from_json_text<PersonalAgentPreference>(*metadata)) return refused();
    }
    auto p = from_json_value<PersonalAgentPreference>(r.metadata);
    // The version must be 1 to 128 bytes long. A record id inside the metadata may be absent, but
    // if present must name this very record.
    if (!p || p->schema_version != 1 || p->project_id != project || p->role_id != role ||
        (p->preference != "standard" && p->preference != "concise") ||
        p->preference_version.empty() || p->preference_version.size() > 128 ||
        (p->memory_record_id && *p->memory_record_id != r.id)) {
      return refused();
    }
    return std::optional<PersonalAgentPreference>(std::move(*p));
  }
  return std::optional<PersonalAgentPreference>();
}

std::string PersonalAgentServices::preference_memory_id(
    const std::optional<std::string>& project_id, const std::optional<std::string>& role_id) const {
  return personal_brief_preference_id(project_id.value_or(""), role_id.value_or(""));
}

// Hashing a JSON array keeps the boundary between the two ids: "a" with "bc" and "ab" with "c"
// would both join to "abc", but serialize differently. Any change to this form gives new ids, and
// preferences already stored would no longer be found.
std::string personal_brief_preference_id(std::string_view project_id, std::string_view role_id) {
  const boost::json::array key{boost::json::string_view(project_id.data(), project_id.size()),
                               boost::json::string_view(role_id.data(), role_id.size())};
  return "personal-brief-preference-" + sha256_hex_of_bytes(json::write(boost::json::value(key)));
}

Result<std::vector<ContextMemoryRecord>> PersonalAgentServices::read_context_memory_store() const {
  namespace cm = domain::context_memory;
  NUVRA_TRY_LET(cm::ContextMemoryStoreFile document,
                cm::read_context_memory_store(
                    cm::unscoped_context_memory_store(cm::context_memory_records_path())));
  std::vector<ContextMemoryRecord> out;
  // Taken by non-const reference so the strings can be moved out of the local document, which is
  // dropped afterwards.
  for (cm::NuvraContextMemoryRecord& r : document.records)
    out.push_back({std::move(r.id), std::move(r.summary)});
  return out;
}

Result<std::string> PersonalAgentServices::get_personal_agent_session(
    std::string_view project_id, std::string_view role_id) const {
  return domain::company::get_personal_agent_session(project_id, role_id);
}

// The brief's facts live beside its manifest: the manifest's own "coverage", "observedAt" and
// "messageCount" when it carries them, else the brief record in its data file; the items are
// the data file's.
Result<boost::json::object> PersonalAgentServices::read_personal_brief_projection_summary(
    const std::filesystem::path& manifest_path) const {
  namespace bj = boost::json;
  NUVRA_TRY_LET(bj::value manifest, read_projection_file(manifest_path));
  std::string data_name = "data.json";
  const bj::value* document = member(manifest, "document");
  const bj::value* data_path = document ? member(*document, "dataPath") : nullptr;
  // A dataPath that is not a string is ignored, and the default name stands.
  if (data_path && data_path->is_string()) data_name = std::string(data_path->get_string());
  const std::filesystem::path data_file = manifest_path.parent_path() / data_name;
  // Joining an absolute name would discard the manifest's directory, and ".." could climb out of
  // it. The search is for the bare characters, so "a..b.json" is refused as well, while
  // "sub/data.json" passes.
  if (std::filesystem::path(data_name).is_absolute() || data_name.find("..") != std::string::npos)
    return fail(std::string(kProjectionUnavailable));
  NUVRA_TRY_LET(bj::value data, read_projection_file(data_file));
  const bj::value* items = member(data, "items");
  const bj::value* facts = member(data, "brief");
  // One object supplies all the facts, with no mixing: if the manifest has coverage but no
  // observedAt, the result is null even when the brief record has one. With neither present, the
  // manifest is chosen and the coverage check below refuses it.
  const bj::value& source = member(manifest, "coverage") ? manifest : facts ? *facts : manifest;
  const bj::value* coverage = member(source, "coverage");
  if (!coverage || !coverage->is_string() || !items || !items->is_array())
    return fail(std::string(kProjectionUnavailable));
  // Coverage and items are required, but the other two facts may be null, and an empty items array
  // gives an itemCount of 0.
  return bj::object{{"coverage", *coverage},
                    {"observedAt", copied_or_null(member(source, "observedAt"))},
                    {"messageCount", copied_or_null(member(source, "messageCount"))},
                    {"itemCount", items->get_array().size()}};
}

const PersonalAgentServices& personal_agent_services() {
  static const PersonalAgentServices services;
  return services;
}

Status check_frozen_preference(const PersonalAgentServices& services,
                               const PersonalAgentPreference& p,
                               const std::optional<std::string>& project_id,
                               const std::optional<std::string>& role_id) {
  const bool ok_preference = p.preference == "standard" || p.preference == "concise";
  const bool ok_memory = !p.memory_record_id ||
                         *p.memory_record_id == services.preference_memory_id(project_id, role_id);
  // The ids are compared with optionals, so an absent project or role does not equal the empty
  // string freeze_in fills in for it, and is refused.
  if (p.schema_version != 1 || p.project_id != project_id || p.role_id != role_id ||
      !ok_preference || p.preference_version.empty() || !ok_memory)
    return fail("personal_agent_preference_unavailable");
  return ok();
}

Result<std::optional<std::string>> find_frozen_preference_payload(storage::Connection& c,
                                                                  std::string_view run_id) {
  // The lowest sequence wins, so the first frozen event stays in force even if another follows it.
  NUVRA_TRY_LET(storage::Statement st,
                c.prepare("SELECT payload_json FROM execution_events WHERE run_id=?1 AND "
                          "event_type=?2 ORDER BY sequence LIMIT 1"));
  NUVRA_TRY(st.bind_text(1, run_id));
  NUVRA_TRY(st.bind_text(2, kPreferenceFrozenEvent));
  NUVRA_TRY_LET(storage::StepResult row, st.step());
  if (row == storage::StepResult::kDone) return std::optional<std::string>();
  return std::optional<std::string>(st.column_text(0));
}

Result<PersonalAgentPreference> freeze_personal_brief_preference(
    storage::Connection& c, std::string_view run_id, const FreezePreferenceRequest& request,
    const PersonalAgentServices& services) {
  // freeze_in gives distinct reasons, such as "run scope differs", but callers see just
  // kPreferenceUnavailable.
  auto frozen = freeze_in(c, run_id, request, services);
  // One code for every refusal: the cause stays inside.
  if (!frozen) return unavailable();
  return frozen;
}

Result<std::optional<ContextMemoryRecord>> get_context_memory_record(
    const PersonalAgentServices& services, std::string_view id) {
  // A blank id is an error, whereas an id that matches no record is a success holding nothing.
  // Surrounding whitespace is dropped before comparing.
  const std::string_view wanted = trim(id);
  if (wanted.empty()) return fail("context memory id cannot be empty");
  NUVRA_TRY_LET(std::vector<ContextMemoryRecord> records, services.read_context_memory_store());
  for (ContextMemoryRecord& r : records)
    if (r.id == wanted) return std::optional<ContextMemoryRecord>(std::move(r));
  return std::optional<ContextMemoryRecord>();
}

}  // namespace nuvra::commands::workflow
