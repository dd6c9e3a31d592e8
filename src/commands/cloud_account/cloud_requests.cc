// Cloud account reads and choices.
#include "commands/cloud_account/cloud_requests.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "commands/cloud_account/cloud_account.h"
#include "domain/connectors/auth/device_auth_gate.h"
#include "domain/connectors/records/cloud_device_session.h"
#include "runtime/nuvra_runtime/managed_admission.h"
#include "storage/atomic_file.h"
#include "storage/cloud_auth_lock.h"
#include "utils/http_client/http_client.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::commands::cloud_account {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace http = utils::http_client;
namespace capsules = domain::app_capsules;
namespace auth = domain::connectors::auth;

// More than any answer of these reads; a longer one is refused rather than kept whole.
constexpr std::size_t kAnswerLimit = 8 << 20;
// Counts only organisations whose id passes the check in fetch_cloud_companies: if 3 of the first
// 23 entries are refused, the other 20 fill the list and reading stops. An organisation beyond
// that cannot be linked either, since link_listed_cloud_organization searches the same shortened
// list.
constexpr std::size_t kCompaniesKept = 20;

// Both halves are needed: a verified account with a blank key would send a bearer header with
// nothing in it. Callers test this before they build a request, because cloud_request does not
// look at the account's state itself.
bool connected(const CloudAccountSettings& account) {
  return account.verified && !is_blank(account.api_key);
}

bool success(long status) { return status >= 200 && status <= 299; }

// Starts from the request that build_cloud_http_client prepares and replaces its method and
// address. The caller has to hand in an account that already passed its own sign-in test, and sets
// the body and timeout afterwards.
Result<http::HttpRequest> cloud_request(std::string method, std::string url,
                                        const CloudAccountSettings& account) {
  NUVRA_TRY_LET(http::HttpRequest request, build_cloud_http_client());
  request.method = std::move(method);
  // Must stay ahead of the Authorization line, because clearing later would drop the key as well.
  // A POST keeps the prepared headers. The test reads request.method since the parameter has been
  // moved from by now.
  if (request.method == "GET") request.headers.clear();
  request.url = std::move(url);
  request.headers.emplace_back("Authorization", "Bearer " + account.api_key);
  return request;
}

std::string origin_of(const CloudAccountSettings& account) {
  return resolve_cloud_base_url(account.cloud_base_url, account.portal_base_url);
}

// Unsigned addition wraps silently, so the room left above b is compared first: with a at the
// maximum and b = 1, a is greater than maximum - 1 and the answer is false. On false, sum is left
// as it was.
bool add_fits(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) {
  if (a > std::numeric_limits<std::uint64_t>::max() - b) return false;
  sum = a + b;
  return true;
}

// The shares of one allowance add up: used and remaining make the quota, and nothing usable
// lies beyond what remains.
template <class A>
bool shares_hold(const A& a) {
  std::uint64_t sum = 0;
  // With quota 100, used 30 and remaining 70, a usable share of 50 holds and one of 80 does not.
  // Remaining 60 fails too, since 30 + 60 is 90. A sum that would overflow counts as a mismatch.
  return add_fits(a.used_quota, a.remaining_quota, sum) && sum == a.quota &&
         a.remaining_quota >= a.usable_quota;
}

// Checks the totals first and then, if the allowance is split, that the parts agree with them.
// normalize_cloud_billing drops an allowance that fails here, so no partly consistent figures are
// passed on.
bool allowance_holds(const CloudAllowanceInfo& allowance) {
  constexpr std::uint64_t kExactLimit = 1ULL << 53;  // what the interface's numbers keep exact
  // Bounding quota alone is enough: shares_hold makes used and remaining add up to it and keeps
  // usable within remaining, so none of them can exceed it. The period must have a length; equal
  // start and end times are refused.
  if (allowance.quota >= kExactLimit || !shares_hold(allowance) ||
      allowance.start_time >= allowance.end_time) {
    return false;
  }
  // The split is optional, and without one the totals checked above are all there is to prove.
  if (!allowance.allocations) return true;
  const auto& parts = *allowance.allocations;
  if (parts.size() != 2) return false;
  // Either order is accepted, but each scope must appear once: two "llm" parts fail even when
  // their numbers add up.
  const bool scopes = (parts[0].scope == "llm" && parts[1].scope == "media") ||
                      (parts[0].scope == "media" && parts[1].scope == "llm");
  std::uint64_t quota = 0, used = 0;
  // For an allowance with quota 100 and used 30, parts of 60 with 10 used and 40 with 20 used
  // agree. Remaining needs no comparison of its own, as it is quota minus used on both sides. The
  // usable shares are not compared with the total.
  return scopes && shares_hold(parts[0]) && shares_hold(parts[1]) &&
         add_fits(parts[0].quota, parts[1].quota, quota) && quota == allowance.quota &&
         add_fits(parts[0].used_quota, parts[1].used_quota, used) && used == allowance.used_quota;
}

// The link keeps the organisation's name the cloud last gave.
void refresh_linked_organization_name(const std::vector<CloudCompany>& companies) {
  // Without the lock the refresh is skipped quietly, as the name is only a by-product of listing
  // companies and must not fail that call. fetch_cloud_companies lets its own hold on this lock
  // end before it calls here.
  auto owner = storage::acquire_cloud_auth_owner_lock();
  if (!owner) return;
  std::vector<capsules::ListedOrganization> listed;
  listed.reserve(companies.size());
  for (const CloudCompany& company : companies)
    listed.push_back({company.organization_id, company.name});
  capsules::refresh_organization_link_name(listed);
}

// The id is pasted unescaped into the revoke path, so only characters that need no escaping there
// are allowed, from 1 to 200 of them. An id such as "a/b" would otherwise address a different
// route.
bool share_id_ok(std::string_view id) {
  return !id.empty() && id.size() <= 200 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

}  // namespace

// Gives nothing when the text is not JSON, contradicts itself about the subscription, or does not
// fit the type. A bad allowance is milder: it alone is removed and the remaining billing is still
// returned.
std::optional<CloudBillingInfo> normalize_cloud_billing(std::string_view billing_text) {
  Result<bj::value> parsed = json::parse(billing_text);
  if (!parsed) return std::nullopt;
  const bj::value& billing = *parsed;
  if (billing.is_object()) {
    const bj::object& object = billing.as_object();
    const bj::value* available = object.if_contains("available");
    // Billing that calls itself available must carry a subscription key. A key with the value null
    // is enough, because contains looks at presence only; when available is false or absent, the
    // key may be missing.
    if (available != nullptr && available->is_bool() && available->as_bool() &&
        !object.contains("subscription")) {
      return std::nullopt;
    }
  }
  // Read from its text: the parsed value kept only the last value of a key named twice.
  Result<CloudBillingInfo> read = from_json_text<CloudBillingInfo>(billing_text);
  if (!read) return std::nullopt;
  // The state is rewritten along with the reset, so it cannot go on describing an allowance that
  // is no longer there. When no allowance was sent, the state stays as it was read.
  if (read->allowance && !allowance_holds(*read->allowance)) {
    read->allowance.reset();
    read->allowance_state = "unavailable";
  }
  return *read;
}

// The checks run from the outside in: transport, HTTP status, size, JSON, then the service's own
// code, so the message names the first layer that failed. An answer without data still succeeds,
// with the info left at its defaults.
Result<CloudQuotaInfo> get_cloud_quota() {
  NUVRA_TRY_LET(CloudAccountSettings account, with_cloud_device_refresh_lock_g());
  if (!connected(account)) return fail("Cloud account is not connected");
  NUVRA_TRY_LET(http::HttpRequest request,
                cloud_request("GET", origin_of(account) + "/api/cloud/quota", account));
  const http::HttpReply reply = http::fetch(request, kAnswerLimit);
  if (reply.failure) return fail("Failed to query quota: {}", reply.failure->message);
  if (!success(reply.status)) return fail("Failed to query quota: HTTP {}", reply.status);
  // Tested before parsing, since a cut body would otherwise be reported as malformed JSON and hide
  // the real cause.
  if (reply.body_truncated) return fail("Failed to parse quota data: the answer is too large");
  Result<QuotaResponse> envelope = from_json_text<QuotaResponse>(reply.body);
  if (!envelope) return fail("Failed to parse quota data: {}", envelope.error().text());
  if (envelope->code != 0) return fail("Failed to query quota: service code {}", envelope->code);
  CloudQuotaInfo info;
  if (envelope->data) {
    const QuotaData& data = *envelope->data;
    info.remain_quota = data.remain_quota.value_or(0);
    info.used_quota = data.used_quota.value_or(0);
    info.expired_at = data.expired_at;
    // The raw text is passed on, because normalize_cloud_billing has to see keys that are named
    // twice. Billing it refuses leaves this field empty and does not fail the quota read.
    if (data.billing) info.billing = normalize_cloud_billing(data.billing->text);
    info.credits = data.credits;
  }
  return info;
}

// Unlike the quota read, an answer without data is a failure here.
Result<CloudCreditActivity> get_cloud_credit_activity() {
  NUVRA_TRY_LET(CloudAccountSettings account, with_cloud_device_refresh_lock_g());
  if (!connected(account)) return fail("Cloud account is not connected");
  NUVRA_TRY_LET(
      http::HttpRequest request,
      cloud_request("GET", origin_of(account) + "/api/cloud/credits?include=reservation-release",
                    account));
  const http::HttpReply reply = http::fetch(request, kAnswerLimit);
  if (reply.failure) return fail("Failed to query credit activity");
  if (!success(reply.status)) return fail("Failed to query credit activity: HTTP {}", reply.status);
  // A truncated body becomes a failed result without being parsed, so one check below covers both
  // cases. The "too large" text goes no further, as that check returns its own message.
  Result<Response<CloudCreditActivity>> envelope =
      reply.body_truncated ? fail("too large")
                           : from_json_text<Response<CloudCreditActivity>>(reply.body);
  if (!envelope) return fail("Invalid credit activity response");
  if (envelope->code != 0) return fail("Credit activity unavailable");
  if (!envelope->data) return fail("Credit activity missing");
  return *envelope->data;
}

// An empty list is a success and can mean that this kind of sign-in has no organisations; errors
// are kept for a request or an answer that failed.
Result<std::vector<CloudCompany>> fetch_cloud_companies() {
  NUVRA_TRY_LET(CloudAccountSettings account, with_cloud_device_refresh_lock_g());
  // Only a device sign-in belongs to organisations; an API key has none to list.
  if (!account.verified || !domain::connectors::records::is_cloud_device_api_key(account.api_key)) {
    return std::vector<CloudCompany>();
  }
  NUVRA_TRY_LET(std::string origin, validate_cloud_origin(origin_of(account)));
  NUVRA_TRY_LET(http::HttpRequest request,
                cloud_request("GET", origin + "/api/cloud/companies", account));
  const http::HttpReply reply = http::fetch(request, kAnswerLimit);
  if (reply.failure) return fail("cloud_companies_unavailable");
  if (!success(reply.status)) return fail("cloud_companies_http_{}", reply.status);
  Result<CompaniesResponse> answer =
      reply.body_truncated ? fail("too large") : from_json_text<CompaniesResponse>(reply.body);
  if (!answer) return fail("cloud_companies_invalid");
  {
    // The account may have changed while the request was under way. It is read again under the
    // owner lock and compared with the one that was used; otherwise one account's organisations
    // could be returned for another and used to rename its link.
    NUVRA_TRY_LET(auto owner, storage::acquire_cloud_auth_owner_lock());
    if (cloud_account_changed(account, read_cloud_account_document())) {
      return fail("cloud_device_session_changed");
    }
  }
  std::vector<CloudCompany> kept;
  for (CloudCompany& company : answer->data.companies) {
    // Tested before each entry is looked at, so the limit applies to accepted organisations and
    // not to entries read. Entries with a refused id are skipped without failing the list.
    if (kept.size() == kCompaniesKept) break;
    if (capsules::is_cloud_organization_id(company.organization_id)) {
      kept.push_back(std::move(company));
    }
  }
  refresh_linked_organization_name(kept);
  return kept;
}

// A missing id clears the stored choice and returns empty; a given id is trimmed, stored and
// returned in its trimmed form.
Result<std::optional<std::string>> set_cloud_payer(
    const std::optional<std::string>& organization_id) {
  // Held for the whole choice: the account read and the payer file written go together.
  NUVRA_TRY_LET(const auth::DeviceAuthGateGuard gate, auth::acquire_device_auth_owner_lock());
  const CloudAccountSettings account = load_cloud_account_config();
  const fs::path path = cloud_payer_path();
  if (!organization_id) {
    std::error_code ec;
    // Removing a file that does not exist sets no error, so clearing twice succeeds. The stored
    // payer is forgotten before ec is examined, which makes that happen even when the removal
    // failed.
    fs::remove(path, ec);
    runtime::nuvra_runtime::forget_stored_payer();
    if (ec) return fail("cloud_payer_unavailable");
    return std::optional<std::string>();
  }
  const std::string id(trim(*organization_id));
  // The account id is required because it is written into the record beside the organisation,
  // tying the choice to the account that made it.
  if (!account.verified || is_blank(account.account_id) ||
      !capsules::is_cloud_organization_id(id)) {
    return fail("cloud_payer_invalid");
  }
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const std::string record =
      to_json_text(runtime::nuvra_runtime::StoredPayer{account.account_id, id});
  // Whole through a temporary file: a reader in another program never meets half of it.
  if (ec || !storage::write_file_atomic(path, record)) return fail("cloud_payer_unavailable");
  // Reached only after the new record is in place; a failed write returns earlier and forgets
  // nothing.
  runtime::nuvra_runtime::forget_stored_payer();
  return std::optional<std::string>(id);
}

// The list is fetched afresh, so only an organisation the cloud names for this account now can be
// linked, and the stored name comes from that answer, not from the caller. The id is compared
// exactly, without trimming.
Result<capsules::CloudOrganizationLink> link_listed_cloud_organization(
    std::string_view local_company_id, std::string_view organization_id) {
  NUVRA_TRY_LET(std::vector<CloudCompany> companies, fetch_cloud_companies());
  auto listed = std::find_if(companies.begin(), companies.end(), [&](const CloudCompany& c) {
    return c.organization_id == organization_id;
  });
  if (listed == companies.end()) return fail("cloud_organization_not_listed");
  return capsules::set_cloud_organization_link(local_company_id, listed->organization_id,
                                               listed->name);
}

// Having nothing to unlink is a success, so the call can be repeated. The lock spans both the look
// and the save.
Status unlink_cloud_organization() {
  NUVRA_TRY_LET(const auth::DeviceAuthGateGuard gate, auth::acquire_device_auth_owner_lock());
  // A link of another account stays where it is.
  if (!capsules::load_organization_link()) return ok();
  return capsules::save_organization_link(capsules::organization_link_path(), std::nullopt);
}

OrderedJson get_cloud_payer_view() {
  const std::optional<std::string> payer = runtime::nuvra_runtime::current_payer_organization_id();
  // The key is present in either case, with null standing for no payer.
  return OrderedJson(bj::object{{"organizationId", payer ? bj::value(*payer) : nullptr}});
}

std::optional<capsules::CloudOrganizationLink> get_cloud_organization_link() {
  return capsules::load_organization_link_for_view();
}

Result<InviteLinkInfo> get_cloud_invite_link(const std::optional<std::string>& scope) {
  NUVRA_TRY_LET(CloudAccountSettings account, with_cloud_device_refresh_lock_g());
  if (!connected(account)) return fail("Cloud account is not connected");
  // Anything but "team" after trimming, including "Team" or no scope at all, becomes "personal".
  // Only these two words can reach the query, so it needs no escaping.
  const std::string effective = scope && trim(*scope) == "team" ? "team" : "personal";
  NUVRA_TRY_LET(
      http::HttpRequest request,
      cloud_request("GET", origin_of(account) + "/api/invite/link?scope=" + effective, account));
  const http::HttpReply reply = http::fetch(request, kAnswerLimit);
  if (reply.failure) return fail("Failed to create invite link: {}", reply.failure->message);
  if (!success(reply.status)) return fail("Failed to create invite link: HTTP {}", reply.status);
  Result<InviteLinkResponse> answer = reply.body_truncated
                                          ? fail("the answer is too large")
                                          : from_json_text<InviteLinkResponse>(reply.body);
  if (!answer) return fail("Failed to parse invite link: {}", answer.error().text());
  if (answer->code != 0) {
    return fail("Failed to create invite link: {}", answer->message.value_or(""));
  }
  if (!answer->data) return fail("Invite link response data is empty");
  return *answer->data;
}

namespace {

// The signed-in account with a POST of `body` to `path` under the cloud origin.
Result<http::HttpReply> post_for(const CloudAccountSettings& account, std::string_view path,
                                 const bj::value& body,
                                 std::optional<std::chrono::milliseconds> timeout = {}) {
  // There are two ways to fail: an error result means the request could not be built, while a
  // transport failure arrives inside the reply. Callers therefore check reply.failure even after
  // this has succeeded.
  NUVRA_TRY_LET(http::HttpRequest request,
                cloud_request("POST", origin_of(account) + std::string(path), account));
  request.body = json::write(body);
  if (timeout) request.timeout = *timeout;
  return http::fetch(request, kAnswerLimit);
}

}  // namespace

Result<CloudCampaignSummary> get_cloud_campaign_summary() {
  NUVRA_TRY_LET(const CloudAccountSettings account, with_cloud_device_refresh_lock_g());
  if (!connected(account)) return fail("Cloud account is not connected");
  NUVRA_TRY_LET(http::HttpRequest request,
                cloud_request("GET", origin_of(account) + "/api/rivovez/campaign/me", account));
  const http::HttpReply reply = http::fetch(request, kAnswerLimit);
  if (reply.failure || !success(reply.status)) return fail("Campaign unavailable");
  Result<Response<CloudCampaignSummary>> answer =
      read_cloud_answer<Response<CloudCampaignSummary>>(reply);
  if (!answer) return fail("Invalid campaign response");
  // An answer fetched for an account that has since changed is discarded, so its campaign is not
  // shown under the new one.
  if (cloud_account_changed(account, read_cloud_account_document())) {
    return fail("cloud_device_session_changed");
  }
  // Presence comes first because the next test reads schema_version through data. A refusal
  // without data is therefore reported as missing, whatever its code.
  if (!answer->data) return fail("Campaign missing");
  if (answer->code != 0 || answer->data->schema_version != 1) {
    return fail("Unsupported campaign response");
  }
  return *answer->data;
}

Result<CloudQuotaReconcileInfo> reconcile_cloud_quota() {
  NUVRA_TRY_LET(const CloudAccountSettings account, with_cloud_device_refresh_lock_g());
  if (!connected(account)) return fail("Cloud account is not connected");
  NUVRA_TRY_LET(const http::HttpReply reply,
                post_for(account, "/api/cloud/quota/reconcile", bj::object{{"mode", "automatic"}},
                         std::chrono::seconds(4)));
  if (reply.failure) return fail("Failed to reconcile Cloud quota: {}", reply.failure->message);
  if (!success(reply.status)) {
    return fail("Failed to reconcile Cloud quota: HTTP {}", http::http_status_text(reply.status));
  }
  Result<CloudQuotaReconcileResponse> answer = read_cloud_answer<CloudQuotaReconcileResponse>(reply);
  if (!answer) return fail("Failed to parse Cloud quota reconciliation: {}", answer.error().text());
  if (answer->code != 0) return fail(answer->message.value_or("Failed to reconcile Cloud quota"));
  if (!answer->data) return fail("Cloud quota reconciliation is missing data");
  return *answer->data;
}

Result<CloudCheckoutLinkInfo> get_cloud_checkout_link(const std::optional<std::string>& product_id,
                                                      const std::optional<std::string>& locale,
                                                      const std::optional<std::string>& intent) {
  // Checked before the account is read, so a wrong intent costs no request. The match is exact,
  // and leaving the intent out is allowed.
  if (intent && *intent != "manage_subscription" && *intent != "buy_credits") {
    return fail("Unsupported Cloud checkout intent");
  }
  NUVRA_TRY_LET(const CloudAccountSettings account, with_cloud_device_refresh_lock_g());
  if (!connected(account)) return fail("Cloud account is not connected");
  // Blank text is sent as null, so the three keys are present in each request. Text that is not
  // blank goes out as given, without trimming.
  const auto non_blank = [](const std::optional<std::string>& t) -> bj::value {
    if (!t || is_blank(*t)) return nullptr;
    return bj::value(*t);
  };
  NUVRA_TRY_LET(const http::HttpReply reply,
                post_for(account, "/api/cloud/checkout-link",
                         bj::object{{"productId", non_blank(product_id)},
                                    {"locale", non_blank(locale)},
                                    {"intent", intent ? bj::value(*intent) : nullptr}}));
  if (reply.failure)
    return fail("Failed to create Cloud checkout link: {}", reply.failure->message);
  if (!success(reply.status)) {
    return fail("Failed to create Cloud checkout link: HTTP {}",
                http::http_status_text(reply.status));
  }
  Result<CloudCheckoutLinkResponse> answer = read_cloud_answer<CloudCheckoutLinkResponse>(reply);
  if (!answer) return fail("Failed to parse Cloud checkout link: {}", answer.error().text());
  if (answer->code != 0) {
    return fail(answer->message.value_or("Failed to create Cloud checkout link"));
  }
  if (!answer->data) return fail("Cloud checkout link is missing data");
  const std::string& url = answer->data->checkout_url;
  // The parsed view points into the answer's own string, so answer must outlive it. Relative
  // addresses are refused, and so are those with a fragment, which this grammar does not allow.
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return fail("Cloud checkout link is invalid");
  // Schemes ignore case, so "HTTPS" has to pass as well; "file" or "mailto" is refused below.
  const std::string scheme = ascii_lowercase(parsed->scheme());
  if (scheme != "https" && scheme != "http") {
    return fail("Cloud checkout link uses an unsupported protocol");
  }
  return *answer->data;
}

Result<OrderedJson> report_cloud_invite_value_event(std::string_view value_event) {
  const std::string event(trim(value_event));
  if (event.empty()) return fail("Value event cannot be empty");
  NUVRA_TRY_LET(const CloudAccountSettings account, with_cloud_device_refresh_lock_g());
  // Not being signed in is an ordinary answer here, not an error: the caller gets ok false and
  // nothing is sent.
  if (!connected(account)) return OrderedJson(bj::object{{"ok", false}});
  NUVRA_TRY_LET(const http::HttpReply reply,
                post_for(account, "/api/invite/value",
                         bj::object{{"valueEvent", event},
                                    {"platform", account.os_platform},
                                    {"appVersion", account.app_version},
                                    {"buildFlavor", account.build_flavor}}));
  if (reply.failure) return fail("Failed to report invite value event: {}", reply.failure->message);
  if (!success(reply.status)) {
    return fail("Failed to report invite value event: HTTP {}",
                http::http_status_text(reply.status));
  }
  Result<InviteValueEventResponse> answer = read_cloud_answer<InviteValueEventResponse>(reply);
  if (!answer) return fail("Failed to parse invite value event result: {}", answer.error().text());
  if (answer->code != 0) {
    return fail("Failed to report invite value event: {}", answer->message.value_or(""));
  }
  // Code 0 has already been established, so an answer without data counts as accepted.
  return OrderedJson(bj::object{{"ok", answer->data ? answer->data->ok : true}});
}

// Works out path and body without sending anything, so a malformed request is refused before any
// traffic.
Result<CloudShareCall> cloud_share_request_route(const CloudShareRequest& request,
                                                 std::string_view workspace_id) {
  if (const auto* publish = std::get_if<SharePublish>(&request)) {
    if (!publish->body.is_object()) return fail("cloud_share_invalid_body");
    bj::value body = publish->body;
    // Overwrites a workspaceId the caller may have put in the body, so the account's own workspace
    // decides. The change is made on a copy, as the request is const.
    body.as_object()["workspaceId"] = workspace_id;
    return CloudShareCall{"/api/share/publish", std::move(body)};
  }
  if (const auto* revoke = std::get_if<ShareRevoke>(&request)) {
    // A revoke carries no options: its body must be an object with no keys. A body that breaks
    // this gets the same error as a bad id.
    if (!share_id_ok(revoke->share_id) || !revoke->body.is_object() ||
        !revoke->body.as_object().empty()) {
      return fail("cloud_share_invalid_id");
    }
    return CloudShareCall{"/api/share/" + revoke->share_id + "/revoke", bj::object()};
  }
  // The other two kinds have returned by now. std::get throws for any other alternative, so a new
  // kind of request needs its own branch above this line.
  const auto& handoff = std::get<ShareHandoff>(request);
  return CloudShareCall{"/api/auth/handoff/create", to_json_value(handoff.body)};
}

Result<OrderedJson> cloud_share_request(const CloudShareRequest& request) {
  NUVRA_TRY_LET(CloudAccountSettings account, with_cloud_device_refresh_lock_g());
  NUVRA_TRY(ensure_cloud_credential_storage_ready());
  // The workspace is demanded for all kinds of share request, though only publishing writes it
  // into the body.
  if (!connected(account) || is_blank(account.workspace_id)) {
    return fail("cloud_account_not_connected");
  }
  NUVRA_TRY_LET(std::string origin, validate_cloud_origin(account.cloud_base_url));
  NUVRA_TRY_LET(CloudShareCall call, cloud_share_request_route(request, account.workspace_id));
  NUVRA_TRY_LET(http::HttpRequest sent, cloud_request("POST", origin + call.path, account));
  sent.body = json::write(call.body);
  const http::HttpReply reply = http::fetch(sent, kAnswerLimit);
  if (reply.failure) return fail("cloud_share_request_failed");
  if (!success(reply.status)) return fail("Share request failed ({})", reply.status);
  Result<bj::value> answer = reply.body_truncated ? fail("too large") : json::parse(reply.body);
  if (!answer) return fail("cloud_share_response_invalid");
  // Only an integer 0 is success; 0.0 is not what the cloud sends for it.
  const bj::value* code = answer->is_object() ? answer->as_object().if_contains("code") : nullptr;
  const bool accepted = code != nullptr && ((code->is_int64() && code->as_int64() == 0) ||
                                            (code->is_uint64() && code->as_uint64() == 0));
  if (!accepted) return fail("cloud_share_request_rejected");
  bj::object out;
  // Accepted implies that the answer is an object, so as_object cannot throw here.
  const bj::value* data = answer->as_object().if_contains("data");
  if (data != nullptr && data->is_object()) {
    // Only these keys are handed on, and one the cloud left out stays absent instead of becoming
    // null. An accepted answer without a data object yields an empty object.
    for (std::string_view key : {"shareId", "url", "version", "handoffUrl", "ok"}) {
      if (const bj::value* v = data->as_object().if_contains(key)) out[key] = *v;
    }
  }
  return OrderedJson(std::move(out));
}

}  // namespace nuvra::commands::cloud_account
