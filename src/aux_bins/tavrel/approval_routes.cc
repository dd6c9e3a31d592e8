/*
 * Ties browser actions with external effects to approval records. One handler stores a pending
 * approval, another records the decision on it, and build_external_effect_result later joins a
 * reported effect to an approved record and a stored receipt artifact. Both handlers check the
 * extension session before they parse the body. New records go through
 * create_external_effect_approval, which picks the company and scope. Each operation opens its own
 * database connection together with the local tenant, so no state is shared between calls.
 */
#include "aux_bins/tavrel/approval_routes.h"

#include <boost/json.hpp>

#include "aux_bins/tavrel/binding_context.h"
#include "aux_bins/tavrel/browser_live_artifacts.h"
#include "aux_bins/tavrel/extension_routes.h"
#include "domain/browser_extension/capability_catalog.h"
#include "domain/company/approval_records.h"
#include "domain/company/companies_projects.h"
#include "domain/company/company_roles.h"
#include "domain/company/company_service.h"
#include "domain/company/default_company.h"
#include "storage/app_database.h"
#include "utils/json_reader.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/json_helpers.h"

namespace nuvra::tavrel {
namespace {

namespace bj = boost::json;
namespace bx = domain::browser_extension;
namespace co = domain::company;

constexpr std::string_view kPrefix = "/extension/approvals/";
// With the prefix of 21 characters and this suffix of 9, "/extension/approvals/a1/decision" has 32
// characters, which leaves 2 for the id.
constexpr std::string_view kSuffix = "/decision";

struct ApprovalContext {
  std::optional<std::string> organization_id;
  std::optional<std::string> role_id;
};

struct Governance {
  storage::Connection db;
  co::LocalTenantContext tenant;
};

// The tenant is resolved first, so a failure there opens no database connection.
Result<Governance> open_local_governance_context() {
  NUVRA_TRY_LET(co::LocalTenantContext tenant, co::resolve_local_tenant_context());
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  return Governance{std::move(db), std::move(tenant)};
}

// Absent and blank texts both give nullopt, so callers can treat a blank id as one that was not
// given.
std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t(trim(*v));
  return t.empty() ? std::nullopt : std::optional<std::string>(std::move(t));
}

// Stores an approval for the best matching scope: the given role, else an active role of the
// chosen company, else the company itself. The record comes back pending, or already decided when
// approve_now is set. `comment` is used only in the second case.
Result<co::ApprovalRecord> create_external_effect_approval(
    const ApprovalContext& context, bj::object payload, bool approve_now,
    const std::optional<std::string>& comment) {
  NUVRA_TRY_LET(Governance g, open_local_governance_context());
  // The default company is ensured even when the context names an organization, and a failure here
  // ends the call.
  NUVRA_TRY_LET(co::Company fallback,
                co::ensure_default_company(g.db, g.tenant.tenant_id, g.tenant.owner_user_id));
  std::string company_id = fallback.id;
  // An organization that can't be found does not fail the request; the default company stays in
  // place.
  if (auto org = trimmed(context.organization_id)) {
    if (auto found = co::get_active_company(g.db, *org)) company_id = found->id;
  }
  std::string scope_kind = "company";
  std::string scope_id = company_id;
  std::optional<co::CompanyRole> role;
  // A role lookup that fails leaves `role` empty, which leads to the fallback below.
  if (auto id = trimmed(context.role_id)) {
    if (auto found = co::get_company_role(g.db, *id)) role = std::move(*found);
  }
  // The list is limited to one active role of the company chosen above. A failed or empty listing
  // is not an error: the scope then remains the company.
  if (!role) {
    co::CompanyRoleListQuery query;
    query.company_id = company_id;
    query.status = "active";
    query.limit = 1;
    auto roles = co::list_company_roles(g.db, g.tenant.tenant_id, query);
    if (roles && !roles->empty()) role = std::move(roles->front());
  }
  if (role) {
    scope_kind = "role";
    scope_id = role->id;
  }
  // These two are set after the caller has filled the payload, so they replace any values it put
  // under the same keys.
  payload["source"] = "nuvra-chrome-extension";
  payload["businessKind"] = "publish";
  co::NewApprovalRecord input;
  input.tenant_id = g.tenant.tenant_id;
  input.company_id = company_id;
  input.scope_kind = scope_kind;
  input.scope_id = scope_id;
  input.trigger_kind = "manual_review";
  input.status = "pending";
  input.requested_by = g.tenant.owner_user_id;
  input.payload = std::move(payload);
  input.requested_at = now_rfc3339();
  NUVRA_TRY_LET(co::ApprovalRecord record, co::create_approval_record(g.db, input));
  if (!approve_now) return record;
  // The record is created as pending and then decided by its id, so an approval given at once
  // passes through the same call as one given later.
  return co::decide_approval_record(g.db, record.id, "approved", g.tenant.owner_user_id, comment,
                                    now_rfc3339());
}

// The pointer leads into `v` and is valid only while `v` lives unchanged. It is null for a value
// that is not an object and for a missing key, but not for a key that holds JSON null.
const bj::value* member(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}
// The fallback stands in for a missing key only; a member that is explicitly null is returned as
// null.
bj::value member_or(const bj::value& v, std::string_view key, bj::value fallback) {
  const bj::value* m = member(v, key);
  return m ? *m : std::move(fallback);
}
// A member of another type counts as missing, so callers can't tell the two apart here and must
// use member() when that matters.
std::optional<std::string> text_at(const bj::value& v, std::string_view key) {
  const bj::value* m = member(v, key);
  return m && m->is_string() ? std::optional<std::string>(std::string(m->as_string()))
                             : std::nullopt;
}
// Looks in the "input" object of the request stored with the invocation, which serves as a second
// source for what a receipt leaves out.
std::optional<std::string> request_input_text(const bx::BrowserExtensionInvocationRecord& inv,
                                              std::string_view key) {
  const bj::value* input = member(inv.request_json, "input");
  return input ? text_at(*input, key) : std::nullopt;
}

}  // namespace

// Stores a pending approval and returns it with the source of its organization and role, so the
// client can see whether these were its own or filled in.
std::string request_external_effect_approval(const HttpRequest& request, const Headers& cors) {
  auto role = check_extension_session(request, cors);
  // The refusal already carries a complete HTTP answer, which is returned unchanged.
  if (auto* refusal = std::get_if<ExtensionRefusal>(&role)) return std::move(refusal->answer);
  auto parsed = parse_body(request, false);
  if (!parsed) return json_error_response(400, "bad_request", parsed.error().text(), cors);
  const bj::value& body = *parsed;
  std::string summary = "Approve browser external effect.";
  if (auto text = text_at(body, "reviewSummary"); text && !trim(*text).empty()) {
    summary = std::string(trim(*text));
  }
  // Ids missing from the body are filled in here, before the payload is built and the approval is
  // scoped.
  const BindingContext binding = resolve_binding_context(body);
  // The inner url, title and tabId keep whatever JSON type the client sent, and are null when
  // missing. businessTitle takes strings only: a title of 5 gives the default business title,
  // while the inner title stays 5.
  bj::object payload{
      {"businessTitle", text_at(body, "title").value_or("Browser external effect approval")},
      {"summary", summary},
      {"browserExternalEffect",
       bj::object{{"capabilityId", text_at(body, "capabilityId").value_or("browser.submit_form")},
                  {"url", member_or(body, "url", nullptr)},
                  {"title", member_or(body, "title", nullptr)},
                  {"tabId", member_or(body, "tabId", nullptr)},
                  {"reviewSummary", summary},
                  {"requestedAt", now_rfc3339()}}}};
  // The false leaves the record pending, to be settled through the decision route.
  auto record = create_external_effect_approval({binding.organization_id, binding.role_id},
                                                std::move(payload), false, std::nullopt);
  if (!record) {
    return json_error_response(400, "approval_record_failed", record.error().text(), cors);
  }
  return json_response(200,
                       bj::object{{"approvalRecord", co::approval_record_json(*record)},
                                  {"contextSource", binding.source},
                                  {"ok", true}},
                       cors);
}

std::string decide_external_effect_approval(const HttpRequest& request, const Headers& cors) {
  auto role = check_extension_session(request, cors);
  if (auto* refusal = std::get_if<ExtensionRefusal>(&role)) return std::move(refusal->answer);
  const std::string_view path = request.path;
  std::string id;
  // The last size test keeps prefix and suffix from sharing a slash.
  // "/extension/approvals/decision" has 29 characters and matches both, but 29 is less than 21 +
  // 9; without the test the subtraction would wrap below zero and "decision" would be taken as the
  // id.
  if (path.size() > 20 && path.starts_with(kPrefix) && path.ends_with(kSuffix) &&
      path.size() >= kPrefix.size() + kSuffix.size()) {
    id = std::string(
        trim(path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size())));
  }
  if (id.empty()) return json_error_response(404, "not_found", "approval route not found", cors);
  auto parsed = parse_body(request, true);
  if (!parsed) return json_error_response(400, "bad_request", parsed.error().text(), cors);
  const bj::value& body = *parsed;
  // Approval is the default: it holds for a body that is not an object and for an object without a
  // decision.
  std::string decision = "approved";
  std::optional<std::string> comment;
  if (body.is_object()) {
    // Surrounding blanks are dropped, but the words must match exactly, case included. Both verb
    // and participle are accepted, and the participle is what gets stored.
    const std::string text(trim(text_at(body, "decision").value_or("approve")));
    if (text == "approve" || text == "approved") {
      decision = "approved";
    } else if (text == "reject" || text == "rejected") {
      decision = "rejected";
    } else {
      return json_error_response(400, "bad_request", "decision must be approve or reject", cors);
    }
    // "decisionComment" wins by being present, not by being usable: if it holds a non-string,
    // "comment" is not consulted and the decision is stored without one.
    const bj::value* found = member(body, "decisionComment");
    if (found == nullptr) found = member(body, "comment");
    if (found != nullptr && found->is_string()) comment = std::string(found->as_string());
  }
  // Failing to open the context is answered with 500, while a decision that the store turns down
  // is answered with 400.
  auto g = open_local_governance_context();
  if (!g) return json_error_response(500, "approval_context_failed", g.error().text(), cors);
  auto record = co::decide_approval_record(g->db, id, decision, g->tenant.owner_user_id, comment,
                                           now_rfc3339());
  if (!record) {
    return json_error_response(400, "approval_decision_failed", record.error().text(), cors);
  }
  return json_response(
      200, bj::object{{"approvalRecord", co::approval_record_json(*record)}, {"ok", true}}, cors);
}

// Works in a fixed order: review summary, approval, artifact, then the result value. The first
// failure ends the call, so a receipt without a summary creates no approval, and one without a
// valid approval stores no artifact.
Result<bj::value> build_external_effect_result(const bx::BrowserExtensionInvocationRecord& inv,
                                               const bj::value& body) {
  // A body without a "receipt" member is itself taken as the receipt.
  const bj::value receipt = member_or(body, "receipt", body);
  std::optional<std::string> summary = text_at(receipt, "reviewSummary");
  // The stored request fills in the summary only when the receipt lacks the key altogether. A
  // receipt with a null or numeric reviewSummary gets no fallback and is refused below.
  if (!summary && !member(receipt, "reviewSummary"))
    summary = request_input_text(inv, "reviewSummary");
  if (summary) summary = std::string(trim(*summary));
  if (!summary || summary->empty()) return fail("external effect receipt requires reviewSummary");
  std::optional<std::string> approval_id = text_at(receipt, "approvalRecordId");
  // Unlike the summary, an id of the wrong type also falls back to the stored request. A blank
  // string does not: it counts as found here, is then trimmed away, and leads to a new approval.
  if (!approval_id) approval_id = request_input_text(inv, "approvalRecordId");
  approval_id = trimmed(approval_id);

  co::ApprovalRecord approval;
  // A named approval must exist and already be approved; a pending or rejected one ends the call
  // and no replacement is created.
  if (approval_id) {
    NUVRA_TRY_LET(Governance g, open_local_governance_context());
    NUVRA_TRY_ASSIGN(approval, co::get_approval_record(g.db, *approval_id));
    if (approval.status != "approved") {
      return fail("external effect approval record {} is {}", approval.id, approval.status);
    }
  } else {
    // Without a named approval, one is created and approved at once, under the invocation's
    // organization and role. The review summary doubles as the decision comment, and the payload
    // keeps the receipt.
    bj::object payload{{"businessTitle", inv.title.value_or("Browser external effect")},
                       {"summary", *summary},
                       {"browserExternalEffect", bj::object{{"invocationId", inv.invocation_id},
                                                            {"capabilityId", inv.capability_id},
                                                            {"url", text_or_null(inv.url)},
                                                            {"title", text_or_null(inv.title)},
                                                            {"receipt", receipt}}}};
    NUVRA_TRY_ASSIGN(approval, create_external_effect_approval({inv.organization_id, inv.role_id},
                                                               std::move(payload), true, summary));
  }
  const bj::object approval_json = co::approval_record_json(approval);
  // The artifact is stored only after the approval has been settled, so an effect without one
  // leaves no receipt behind.
  NUVRA_TRY_LET(std::string artifact_id, store_effect_receipt_live_artifact(inv, receipt));

  const bj::value confirmed_at = member_or(receipt, "submittedAt", bj::value(now_rfc3339()));
  std::string domain_text;
  // The domain is an empty string, not null, when the invocation has no url or no host can be read
  // from it.
  if (inv.url) domain_text = bx::parsed_url_host(*inv.url).value_or("");
  bj::value result_member;
  // A result from the receipt is kept whole, whatever its type. Otherwise a small object is made
  // from the receipt's own status and message, each with a default.
  if (const bj::value* r = member(receipt, "result")) {
    result_member = *r;
  } else {
    result_member =
        bj::object{{"status", member_or(receipt, "status", "submitted")},
                   {"message", member_or(receipt, "message", "Browser action submitted.")}};
  }
  // The camel-case key wins over the snake-case one even when it holds null; with neither present
  // the value is null.
  bj::value verification = member_or(receipt, "postActionVerification",
                                     member_or(receipt, "post_action_verification", nullptr));
  const bj::value approval_id_value = approval_json.at("id");
  const auto capability = bx::find_browser_capability(inv.capability_id);
  const std::uint32_t risk_level = capability ? capability->risk_level : 3;
  bj::object receipt_object{
      {"type", "browser.action.receipt"},
      {"artifactKind", "browser_action_receipt"},
      {"schemaVersion", 1},
      {"action", inv.capability_id},
      {"domain", domain_text},
      {"url", member_or(receipt, "url", text_or_null(inv.url))},
      {"title", member_or(receipt, "title", text_or_null(inv.title))},
      // A capability the catalogue does not list counts as an external effect.
      {"riskLevel", risk_level},
      {"confirmedBy", "user"},
      {"confirmedAt", confirmed_at},
      {"reviewSummary", *summary},
      {"beforeSnapshot", member_or(receipt, "beforeSnapshot", nullptr)},
      {"afterSnapshot", member_or(receipt, "afterSnapshot", nullptr)},
      {"result", std::move(result_member)},
      {"approvalRecordId", approval_id_value},
      {"rollbackHints", build_rollback_hints(inv, receipt)},
      {"postActionVerification", std::move(verification)},
      {"relatedRun", inv.invocation_id},
      {"relatedProject", nullptr},
      {"rawReceipt", receipt},
  };
  // The tab reported now wins over the one stored with the invocation, and null remains when
  // neither is known.
  bj::value tab = nullptr;
  if (const bj::value* t = member(body, "tabId")) {
    tab = *t;
  } else if (inv.browser_tab_id) {
    tab = *inv.browser_tab_id;
  }
  // The outer status, url, title and rollback hints are read from the body, those inside the
  // receipt from the receipt. A body with url "a" around a receipt with url "b" gives "a" outside
  // and "b" inside; when the body is the receipt, both agree.
  return bj::value(bj::object{
      {"capabilityId", inv.capability_id},
      {"providerId", inv.provider_id},
      {"status", member_or(body, "status", "submitted")},
      {"artifactId", artifact_id},
      {"artifactKind", "browser_action_receipt"},
      {"artifactType", "browser.action.receipt"},
      {"legacyArtifactKind", "browser_external_effect_receipt"},
      {"url", member_or(body, "url", text_or_null(inv.url))},
      {"title", member_or(body, "title", text_or_null(inv.title))},
      {"tabId", std::move(tab)},
      {"approval", bj::object{{"required", true},
                              {"decision", "confirmed"},
                              {"approvalRecordId", approval_id_value},
                              {"approvalRecord", approval_json},
                              {"reviewSummary", *summary},
                              {"confirmedAt", confirmed_at}}},
      {"rollbackHints", build_rollback_hints(inv, body)},
      {"receipt", std::move(receipt_object)},
      {"permissionDecision", "active_domain_grant"},
      {"permissionGrantId", text_or_null(inv.permission_grant_id)},
  });
}

}  // namespace nuvra::tavrel
