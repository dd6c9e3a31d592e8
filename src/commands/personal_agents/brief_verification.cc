/*
 * Answers a request to check one stored brief item against current mail, in a fixed chain where
 * each step supplies the next. Access is checked first, then the artifact leads to its run, and
 * the run's frozen input supplies the connection pins, the account and the locale. The item comes
 * from the data file beside the artifact's manifest, and its links give the threads to read. Mail
 * is fetched before the model is asked, and both calls go through an injected action, so the chain
 * doesn't depend on how they are carried out.
 */
#include "commands/personal_agents/brief_verification.h"

#include <boost/json.hpp>
#include <boost/url.hpp>

#include "commands/workflow/personal_brief.h"
#include "commands/workflow/personal_brief_execution.h"
#include "commands/workflow/personal_brief_route.h"
#include "domain/company/personal_agent_scope.h"
#include "domain/connectors/service/private_brief.h"
#include "domain/live_artifacts/store.h"
#include "domain/workflow/workflow_run_service.h"
#include "domain/workflow_expressions/node_parameters.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::commands::personal_agents {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace svc = domain::connectors::service;
namespace wf = commands::workflow;

namespace {

constexpr std::string_view kGmailLinkPrefix = "https://mail.google.com/mail/?authuser=";
constexpr std::size_t kMaxBriefItems = 8;

// Null stands both for a missing key and for a value that isn't an object, so lookups can be
// chained with one null test each. The pointer leads into v and is valid only as long as v is
// unchanged.
const bj::value* member(const bj::value& v, std::string_view key) {
  return v.is_object() ? v.get_object().if_contains(key) : nullptr;
}

// The limit is in bytes of UTF-8 and not in characters: 300 two-byte letters already fill a limit
// of 600. Empty text fails too.
bool text_within(const bj::value* v, std::size_t max) {
  return v != nullptr && v->is_string() && !v->get_string().empty() && v->get_string().size() <= max;
}

bool is_valid_brief_item(const bj::value& item) {
  if (!item.is_object()) return false;
  for (std::string_view key : {"text", "reason", "nextStep"}) {
    if (!text_within(member(item, key), 600)) return false;
  }
  const bj::value* sources = member(item, "sources");
  if (sources == nullptr || !sources->is_array()) return false;
  const bj::array& list = sources->get_array();
  // An item needs 1 to 20 sources, and one bad source rejects the whole item.
  if (list.empty() || list.size() > 20) return false;
  for (const bj::value& source : list) {
    const bj::value* url = member(source, "url");
    if (!source.is_object() || url == nullptr || !url->is_string() ||
        !std::string_view(url->get_string()).starts_with(kGmailLinkPrefix)) {
      return false;
    }
  }
  return true;
}

Error unavailable() { return Error(std::string(kBriefVerificationUnavailable)); }

// Any refusal below is the one public code; the cause stays here.
template <class T>
Result<T> or_unavailable(Result<T> r) {
  if (!r) return std::unexpected(unavailable());
  return r;
}

}  // namespace

std::optional<std::string> gmail_thread_id_of_link(std::string_view url) {
  boost::system::result<boost::urls::url_view> parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::https ||
      parsed->host() != "mail.google.com" || parsed->path() != "/mail/" ||
      !parsed->has_fragment()) {
    return std::nullopt;
  }
  // fragment() is already percent-decoded, so an escaped slash separates as well. "inbox/18c2f"
  // gives "18c2f"; without a slash the whole fragment is tried as the id.
  const std::string fragment = parsed->fragment();
  const std::size_t slash = fragment.rfind('/');
  const std::string tail(trim(slash == std::string::npos ? std::string_view(fragment)
                                                         : std::string_view(fragment).substr(slash + 1)));
  if (!wf::is_gmail_hex_id(bj::value(tail))) return std::nullopt;
  return tail;
}

// An empty "items" array is valid and gives an empty array, which is different from none.
std::optional<bj::array> read_brief_data_items(const fs::path& data_json) {
  auto text = storage::read_file_if_exists(data_json);
  if (!text || !*text) return std::nullopt;
  auto data = json::parse(**text);
  if (!data) return std::nullopt;
  const bj::value* items = member(*data, "items");
  if (items == nullptr || !items->is_array() || items->get_array().size() > kMaxBriefItems) {
    return std::nullopt;
  }
  bj::array out;
  for (const bj::value& item : items->get_array()) {
    // One invalid item voids the whole list. Skipping it would move the later items forward, and a
    // caller's item index would then point at the wrong one.
    if (!is_valid_brief_item(item)) return std::nullopt;
    const bj::value* kind = member(item, "kind");
    // "kind" is the one field that isn't validated: it is passed on as it is, or as null when
    // absent. The other fields were checked just above, so at() finds them.
    out.push_back(bj::object{{"kind", kind ? *kind : bj::value(nullptr)},
                             {"text", item.at("text")},
                             {"reason", item.at("reason")},
                             {"nextStep", item.at("nextStep")},
                             {"sources", item.at("sources")}});
  }
  return out;
}

// The values are compared as exact strings, and a missing or wrongly typed one means false and not
// an error.
bool is_personal_brief_run_of(const domain::workflow::WorkflowRun& run, std::string_view project_id,
                              std::string_view role_id) {
  const bj::value* pack = member(run.input, "workPackSnapshot");
  const bj::value* pack_id = pack ? member(*pack, "id") : nullptr;
  if (pack_id == nullptr || !pack_id->is_string() || pack_id->get_string() != wf::kPersonalGmailWorkPack) {
    return false;
  }
  const bj::value* scope = member(run.context, "executionScope");
  const bj::value* scope_project = scope ? member(*scope, "projectId") : nullptr;
  const bj::value* scope_role = scope ? member(*scope, "roleId") : nullptr;
  if (scope == nullptr || !scope->is_object() || scope_project == nullptr ||
      !scope_project->is_string() || scope_project->get_string() != project_id ||
      scope_role == nullptr || !scope_role->is_string() || scope_role->get_string() != role_id) {
    return false;
  }
  // The run's own project must agree as well; a run without a project is refused even if its
  // context names the right one.
  return run.project_id && *run.project_id == project_id;
}

PinnedBriefAction program_pinned_brief_action() {
  // The services are looked up on each call and not when the action is made. The lambda captures
  // nothing, so it can be kept or copied freely.
  return [](const svc::PrivateBriefConnectionPin& pin, std::string_view project_id,
            std::string_view role_id, std::string_view capability_id, const bj::value& input) {
    return svc::read_private_brief_action_output(wf::program_brief_services(), pin,
                                                 std::string(project_id), std::string(role_id),
                                                 std::string(capability_id), input);
  };
}

// Each step relies on the ones before it, so the order has to stay: no mail is read and no model
// is called until access, artifact, run, item and pins have all been accepted.
Result<bj::value> verify_personal_brief_item(const PersonalAgentVerifyBriefItemInput& input,
                                             const PinnedBriefAction& run_action) {
  NUVRA_TRY_LET(storage::Connection c, or_unavailable(storage::open_app_database()));
  if (!domain::company::check_personal_agent_role_scope(
          c, input.project_id, input.role_id, domain::company::MemberAction::kStartExecution)) {
    return std::unexpected(unavailable());
  }
  NUVRA_TRY_LET(auto artifact,
                or_unavailable(domain::live_artifacts::load_live_artifact_record(input.artifact_id)));
  // The project is compared here because the artifact was loaded by id alone. An archived
  // artifact, or one without a run or a manifest, can't be checked.
  if (!artifact || !artifact->run_id || artifact->project_id != input.project_id ||
      artifact->archived_at || !artifact->manifest_path) {
    return std::unexpected(unavailable());
  }
  NUVRA_TRY_LET(auto stored, or_unavailable(domain::workflow::load_workflow_run(*artifact->run_id)));
  if (!stored) return std::unexpected(unavailable());
  const auto& run = stored->detail.run;
  // The artifact id must be the one derived from this run's id, so another artifact that merely
  // refers to the run isn't accepted as its brief.
  if (artifact->artifact_id != wf::personal_brief_artifact_id(run.id, "private-brief") ||
      !is_personal_brief_run_of(run, input.project_id, input.role_id)) {
    return std::unexpected(unavailable());
  }

  std::optional<bj::array> items =
      read_brief_data_items(fs::path(*artifact->manifest_path).parent_path() / "data.json");
  // With 3 items the index may be 0 to 2; for an empty list even 0 is refused.
  if (!items || input.item_index >= items->size()) return std::unexpected(unavailable());
  const bj::value& item = (*items)[input.item_index];
  const bj::value* sources = member(item, "sources");
  if (sources == nullptr || !sources->is_array()) return std::unexpected(unavailable());
  bj::array thread_ids;
  for (const bj::value& source : sources->get_array()) {
    const bj::value* url = member(source, "url");
    if (url == nullptr || !url->is_string()) continue;
    // A source may pass the prefix test and still name no thread, for instance without a fragment.
    // Such links are skipped and don't fail the check by themselves.
    if (auto id = gmail_thread_id_of_link(url->get_string())) thread_ids.emplace_back(*id);
  }
  // Between 1 and 5 ids must remain. Repeated ids are kept and counted, so an item with six usable
  // links is refused although up to 20 sources are valid in the file.
  if (thread_ids.empty() || thread_ids.size() > 5) return std::unexpected(unavailable());

  const bj::value* snapshot = member(run.input, "runtimeSnapshot");
  const bj::value* brief = snapshot ? member(*snapshot, "personalBrief") : nullptr;
  if (brief == nullptr) return std::unexpected(unavailable());
  const bj::value* locale_value = member(*brief, "locale");
  // A missing or null locale reaches the parser as no value, which leaves the decision to it; a
  // value of another type is refused here.
  std::optional<std::string_view> locale_text;
  if (locale_value != nullptr && !locale_value->is_null()) {
    if (!locale_value->is_string()) return std::unexpected(unavailable());
    locale_text = std::string_view(locale_value->get_string());
  }
  const auto locale = domain::workflow_expressions::parse_personal_brief_locale(locale_text);
  if (!locale) return std::unexpected(unavailable());
  // Both pins come from the run's snapshot, so the check uses the connections recorded for the
  // brief and not whichever are current.
  const bj::value* connections = member(*brief, "connections");
  const bj::value* gmail = connections ? member(*connections, "gmail") : nullptr;
  const bj::value* model = connections ? member(*connections, "model") : nullptr;
  if (gmail == nullptr || model == nullptr) return std::unexpected(unavailable());
  auto gmail_pin = or_unavailable(from_json_value<svc::PrivateBriefConnectionPin>(*gmail));
  auto model_pin = or_unavailable(from_json_value<svc::PrivateBriefConnectionPin>(*model));
  if (!gmail_pin || !model_pin) return std::unexpected(unavailable());
  const bj::value* source = member(*brief, "source");
  const bj::value* account = source ? member(*source, "accountEmail") : nullptr;
  if (account == nullptr || !account->is_string() || account->get_string().empty() ||
      account->get_string().size() > 254) {
    return std::unexpected(unavailable());
  }

  // The same object goes to the mail read and into the model request, so the request describes
  // exactly the selection that was read.
  const bj::value scope = bj::object{{"accountEmail", *account},
                                     {"threadIds", thread_ids},
                                     {"inputMode", "transient_selected_threads"},
                                     {"lookbackDays", 7},
                                     {"maxMessages", 20}};
  NUVRA_TRY_LET(bj::value mail, or_unavailable(run_action(*gmail_pin, input.project_id,
                                                          input.role_id, "message.read", scope)));
  // Only the three texts are put up for checking; "kind" and the stored links are left out.
  const bj::value checked{{"text", item.at("text")},
                          {"reason", item.at("reason")},
                          {"nextStep", item.at("nextStep")}};
  NUVRA_TRY_LET(bj::value request,
                or_unavailable(wf::build_brief_item_verify_request(scope, mail, checked, *locale)));
  NUVRA_TRY_LET(bj::value answer, or_unavailable(run_action(*model_pin, input.project_id,
                                                            input.role_id, "chat.generate", request)));
  const bj::value* text = member(answer, "text");
  if (text == nullptr || !text->is_string()) return std::unexpected(unavailable());
  // The model's text is interpreted together with the mail just read. The length is fixed to
  // "concise" here, whatever preference is stored for the role.
  NUVRA_TRY_LET(wf::PrivateEmailBrief parsed,
                or_unavailable(wf::build_private_email_brief(mail, text->get_string(), "concise",
                                                             *locale)));
  const bj::object& meta = parsed.metadata.as_object();
  bj::object out;
  out["artifactId"] = input.artifact_id;
  // A key missing from the metadata is answered as null, so the reply has the same keys each time.
  out["coverage"] = meta.contains("coverage") ? meta.at("coverage") : bj::value(nullptr);
  out["itemIndex"] = input.item_index;
  // Only the items are moved out; meta still refers to the untouched metadata, which the next
  // lines read.
  out["items"] = std::move(parsed.items);
  out["messageCount"] = meta.contains("messageCount") ? meta.at("messageCount") : bj::value(nullptr);
  out["observedAt"] = meta.contains("observedAt") ? meta.at("observedAt") : bj::value(nullptr);
  out["rawSourceIncluded"] = false;
  out["schemaVersion"] = 1;
  out["writeOperation"] = false;
  return bj::value(std::move(out));
}

Status register_brief_verification_command(invoke::CommandTable& table) {
  return invoke::add_blocking_command(
      table, "personal_agent_verify_brief_item", "personal_agent_verify_brief_item",
      [](const PersonalAgentVerifyBriefItemInput& input) {
        // The real action is supplied here, at the command's edge; other callers of
        // verify_personal_brief_item can pass their own.
        return verify_personal_brief_item(input, program_pinned_brief_action());
      },
      invoke::json_arg<PersonalAgentVerifyBriefItemInput>("input"));
}

}  // namespace nuvra::commands::personal_agents
