/*
 * Registers the published address of an app capsule with Nuvra Cloud and turns the answer into a
 * link result. A registration picks a token, checks that the address can be reached by the public,
 * finds or creates the local row that ties the project to a cloud workspace, then posts the
 * request and parses the reply. Account settings come from a JSON file in the state directory and
 * environment variables can replace some addresses or supply a token. The other functions choose
 * the address to register from delivery records and build or recognize app link addresses.
 */
#include "domain/app_capsules/cloud_link.h"

#include <chrono>
#include <cstdlib>

#include <boost/beast/http/status.hpp>
#include <boost/json.hpp>

#include "platform/override.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "storage_plane/roots.h"
#include "utils/cloud_deployment.h"
#include "utils/http_client/http_client.h"
#include "utils/ids.h"
#include "utils/json_helpers.h"
#include "utils/json_reader.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::app_capsules {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;
using namespace std::chrono_literals;

// Base of app links when NUVRA_CLOUD_APP_LINK_BASE_URL is unset or blank.
constexpr std::string_view kBuiltInAppLinks = "https://nuvra.app";

// An unset variable and a blank one are treated alike, so exporting an empty value does not hide
// the next fallback. The text is copied, because the buffer getenv points to may change later.
std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  return trimmed_non_blank_owned(std::string_view(raw));
}

std::optional<std::string> given(const std::optional<std::string>& text) {
  return trimmed_non_blank_owned(text ? std::optional<std::string_view>(*text) : std::nullopt);
}

// A member of the wrong JSON type is treated as absent, so one odd value does not spoil the other
// settings. An empty string is returned as it is; users of the settings filter it with given.
std::optional<std::string> member_text(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// Lets callers append a path that starts with a slash without doubling it: "base//" becomes
// "base". Text made of slashes alone becomes empty, which the caller choosing a base address has
// to check.
std::string without_trailing_slashes(std::string text) {
  while (text.ends_with("/")) text.pop_back();
  return text;
}

// The standard phrase of a status, "<unknown status code>" for a code without one.
std::string reason_phrase(long status) {
  namespace bh = boost::beast::http;
  const bh::status known = bh::int_to_status(static_cast<unsigned>(status));
  if (known == bh::status::unknown) return "<unknown status code>";
  return std::string(bh::obsolete_reason(known));
}

// Tries HEAD first because it transfers no body, but a bad result there is not final, as some
// servers refuse HEAD for pages they serve normally. HEAD 403 followed by GET 200 passes; 403 on
// both fails with the reason. Only a transport failure or a status listed in
// link_url_unshareable_reason blocks the address, so a 500 passes this check.
Status check_shareable(const std::string& url) {
  http::HttpRequest head{.method = "HEAD", .url = url};
  head.timeout = 15s;
  const http::HttpReply first = http::fetch(head);
  if (!first.failure && !link_url_unshareable_reason(first.status)) return ok();
  http::HttpRequest get{.method = "GET", .url = url};
  get.timeout = 15s;
  const http::HttpReply second = http::fetch(get, 64 * 1024);
  if (second.failure) {
    return fail("Nuvra Link external URL check failed: {}", second.failure->message);
  }
  if (auto reason = link_url_unshareable_reason(second.status)) {
    return fail(
        "Nuvra Link external URL is not publicly shareable: {}. Use a public provider URL before "
        "registering Nuvra Link.",
        *reason);
  }
  return ok();
}

// The cloud workspace the capsule's project is bound to, binding it when the membership of
// the signed-in account allows.
Result<std::string> cloud_workspace_of(const LinkRegistrationRequest& request,
                                       const CloudAccountSettings& account) {
  const auto account_id = given(account.account_id);
  if (!account_id) return fail("Connect Nuvra Cloud account before publishing this app.");
  const auto project_id = given(request.project_id);
  if (!project_id) {
    return fail("Link this local project to a Nuvra Cloud workspace before publishing this app.");
  }
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  {
    // An existing linked row for this account and project is used first. The newest sync wins, and
    // the workspace id as last sort key makes ties come out the same each time. The enclosing
    // block ends the statement before the connection is used for the next one.
    auto lookup = db.prepare(
        "SELECT cloud_workspace_id FROM cloud_workspace_links WHERE account_id = ?1 AND "
        "local_project_id = ?2 AND sync_status = 'linked' ORDER BY last_synced_at DESC, "
        "updated_at DESC, cloud_workspace_id ASC LIMIT 1");
    if (!lookup)
      return fail("Resolve Nuvra Cloud workspace link failed: {}", lookup.error().text());
    NUVRA_TRY(lookup->bind_text(1, *account_id));
    NUVRA_TRY(lookup->bind_text(2, *project_id));
    auto row = lookup->step();
    if (!row) return fail("Resolve Nuvra Cloud workspace link failed: {}", row.error().text());
    if (*row == storage::StepResult::kRow) {
      const std::string workspace = lookup->column_text(0);
      // A row with a blank workspace id is treated like no row, and the code goes on to create a
      // link from the account.
      if (!is_blank(workspace)) return std::string(trim(workspace));
    }
  }
  const auto organization = given(account.organization_id);
  const auto workspace = given(account.workspace_id);
  // From here on a new link is made, so the signed-in membership must allow it: verified, synced
  // as linked, with role owner or editor and both ids present. A missing role differs from both
  // names and is refused just like any other role.
  if (!account.verified || account.workspace_sync_status != "linked" ||
      (account.member_role != "owner" && account.member_role != "editor") || !organization ||
      !workspace) {
    return fail(
        "Sign in to a Nuvra Cloud workspace with publish access before publishing this code "
        "project.");
  }
  std::string tenant, company, mode;
  {
    // Archived projects are excluded and so give the same "could not be found" failure as an
    // unknown id.
    auto project = db.prepare(
        "SELECT tenant_id, company_id, workspace_mode FROM projects WHERE id = ?1 AND "
        "archived_at IS NULL");
    if (!project) return fail("Resolve local Code Project failed: {}", project.error().text());
    NUVRA_TRY(project->bind_text(1, *project_id));
    auto row = project->step();
    if (!row) return fail("Resolve local Code Project failed: {}", row.error().text());
    if (*row != storage::StepResult::kRow)
      return fail("The local Code Project could not be found.");
    tenant = project->column_text(0);
    company = project->column_text(1);
    mode = project->column_text(2);
  }
  // Only a project in "external" mode is linked automatically; other modes are asked to link
  // themselves first.
  if (mode != "external") {
    return fail("Link this local project to a Nuvra Cloud workspace before publishing this app.");
  }
  // Compared only when the request names a company; without one, the company of the project row is
  // used.
  if (request.company_id && *request.company_id != company) {
    return fail("The app's organization does not match its local Code Project.");
  }
  // The conflict key is tenant, project and cloud workspace, so linking the same triple again
  // updates the old row. This also brings back a row whose sync status was something else, or that
  // belonged to another account. The id and created_at are not in the update list and keep their
  // first values, so the new uuid is used only for a real insert.
  auto insert = db.prepare(
      "INSERT INTO cloud_workspace_links (id, local_tenant_id, local_company_id, "
      "local_project_id, account_id, cloud_organization_id, cloud_workspace_id, member_role, "
      "membership_revision, membership_source, membership_updated_at, sync_status, "
      "last_synced_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
      "?11, 'linked', ?12, ?12, ?12) ON CONFLICT (local_tenant_id, local_project_id, "
      "cloud_workspace_id) DO UPDATE SET local_company_id = excluded.local_company_id, "
      "account_id = excluded.account_id, cloud_organization_id = excluded.cloud_organization_id, "
      "member_role = excluded.member_role, membership_revision = excluded.membership_revision, "
      "membership_source = excluded.membership_source, membership_updated_at = "
      "excluded.membership_updated_at, sync_status = 'linked', last_synced_at = "
      "excluded.last_synced_at, updated_at = excluded.updated_at");
  if (!insert) {
    return fail("Link Code Project to Nuvra Cloud workspace failed: {}", insert.error().text());
  }
  // Membership details the account file lacks are stored as NULL and not as empty text.
  auto bind_optional = [&](int index, const std::optional<std::string>& value) {
    return value ? insert->bind_text(index, *value) : insert->bind_null(index);
  };
  // Parameter 12 appears three times in the statement, so this one stamp fills the sync, creation
  // and update times.
  const std::string now = now_rfc3339();
  NUVRA_TRY(insert->bind_text(1, new_uuid_v4()));
  NUVRA_TRY(insert->bind_text(2, tenant));
  NUVRA_TRY(insert->bind_text(3, company));
  NUVRA_TRY(insert->bind_text(4, *project_id));
  NUVRA_TRY(insert->bind_text(5, *account_id));
  NUVRA_TRY(insert->bind_text(6, *organization));
  NUVRA_TRY(insert->bind_text(7, *workspace));
  NUVRA_TRY(bind_optional(8, account.member_role));
  NUVRA_TRY(bind_optional(9, account.membership_revision));
  NUVRA_TRY(bind_optional(10, account.membership_source));
  NUVRA_TRY(bind_optional(11, account.membership_updated_at));
  NUVRA_TRY(insert->bind_text(12, now));
  if (auto ran = insert->run(); !ran) {
    return fail("Link Code Project to Nuvra Cloud workspace failed: {}", ran.error().text());
  }
  return *workspace;
}

}  // namespace

// Goes through platform::current_or with the file reader as fallback. The fallback is static
// because it is handed over by reference and has to outlive the call.
CloudAccountSettings load_cloud_account_with_migration() {
  static const CloudAccountSettingsReader from_file;
  return platform::current_or<const CloudAccountSettingsReader>(from_file)
      .load_cloud_account_with_migration();
}

// Reports no errors: a missing, unreadable or malformed file gives default settings, which
// registration then sees as an account without key or id. Nothing is written back to the file.
CloudAccountSettings CloudAccountSettingsReader::load_cloud_account_with_migration() const {
  CloudAccountSettings settings;
  auto bytes = storage::read_file_if_exists(storage_plane::state_dir() / "cloud-account.json");
  if (!bytes || !*bytes) return settings;
  auto parsed = json::parse(**bytes);
  if (!parsed || !parsed->is_object()) return settings;
  const bj::object& o = parsed->get_object();
  settings.api_key = member_text(o, "apiKey");
  settings.cloud_base_url = member_text(o, "cloudBaseUrl");
  settings.portal_base_url = member_text(o, "portalBaseUrl");
  // A "verified" value that is not a JSON boolean is ignored, so the text "true" does not count as
  // verified.
  if (const bj::value* v = o.if_contains("verified"); v && v->is_bool()) {
    settings.verified = v->get_bool();
  }
  settings.account_id = member_text(o, "accountId");
  settings.device_id = member_text(o, "deviceId");
  settings.organization_id = member_text(o, "organizationId");
  settings.workspace_id = member_text(o, "workspaceId");
  settings.member_role = member_text(o, "memberRole");
  settings.membership_revision = member_text(o, "membershipRevision");
  settings.membership_source = member_text(o, "membershipSource");
  settings.membership_updated_at = member_text(o, "membershipUpdatedAt");
  settings.workspace_sync_status = member_text(o, "workspaceSyncStatus");
  return settings;
}

std::string app_link_address(std::string_view public_id) {
  // The variable replaces the built-in base as a whole. A base of "host/" and the id "abc" give
  // "host/apps/abc".
  const std::string base = without_trailing_slashes(
      env_text("NUVRA_CLOUD_APP_LINK_BASE_URL").value_or(std::string(kBuiltInAppLinks)));
  return base + "/apps/" + std::string(public_id);
}

bool is_app_link(std::string_view url) {
  // An empty id yields the common front of the app links, ending in "/apps/". The scheme is cut
  // off (3 is the length of "://"), so http and https forms both match. The front may occur
  // anywhere in the url, and it follows the base configured at the time of the call.
  const std::string probe = app_link_address("");
  const std::size_t scheme = probe.find("://");
  const std::string host_apps = scheme == std::string::npos ? probe : probe.substr(scheme + 3);
  return url.find(host_apps) != std::string_view::npos;
}

// An explicit address wins and has no delivery id. Otherwise the records are walked from the last
// to the first, so the latest appended usable one is taken: with A published, B draft and C from
// "nuvra_cloud", the result is A. A given provider id only labels the result; it does not filter
// the records.
Result<LinkExternalUrl> resolve_link_external_url(const std::vector<DeliveryRecord>& records,
                                                  const std::optional<std::string>& provider_id,
                                                  const std::optional<std::string>& external_url) {
  const auto provider = given(provider_id);
  if (const auto url = given(external_url)) {
    return LinkExternalUrl{provider.value_or("external"), *url, std::nullopt};
  }
  for (auto r = records.rbegin(); r != records.rend(); ++r) {
    // Cloud deliveries and addresses that are app links already are passed over, since an app link
    // must lead to the real host and not to another app link.
    if (r->provider_id == "nuvra_cloud") continue;
    if (r->status != "ready" && r->status != "published") continue;
    const auto url = given(r->url);
    if (!url || is_app_link(*url)) continue;
    return LinkExternalUrl{provider.value_or(r->provider_id), *r->url, r->delivery_id};
  }
  return fail(
      "Nuvra Link needs an existing published URL. Publish this app to a provider first, or "
      "pass externalUrl explicitly.");
}

// An empty result means only that the status is not one of these four. It does not mean success:
// 500 gives nullopt too.
std::optional<std::string> link_url_unshareable_reason(long status) {
  switch (status) {
    case 401:
      return "HTTP 401 authentication required";
    case 403:
      return "HTTP 403 access denied";
    case 404:
      return "HTTP 404 not found";
    case 410:
      return "HTTP 410 gone";
    default:
      return std::nullopt;
  }
}

Result<LinkRegistrationResult> parse_link_register_response(const LinkRegistrationRequest& request,
                                                            std::string_view local_public_id,
                                                            std::string_view body) {
  auto answer = from_json_text<NuvraCloudPublishResponse>(body);
  if (!answer) return fail("parse Nuvra Link register response failed: {}", answer.error());
  // The service can report a failure inside a successful HTTP reply, so a nonzero code is an
  // error, described by its message or, lacking one, by the code. A missing code counts as
  // success.
  if (answer->code && *answer->code != 0) {
    return fail("Nuvra Link register failed: {}",
                answer->message ? *answer->message : fmt::format("code {}", *answer->code));
  }
  // Each address from `data` first, then the top level.
  auto pick = [&](std::optional<std::string> NuvraCloudPublishData::*in_data,
                  const std::optional<std::string>& top) -> std::optional<std::string> {
    if (answer->data && (*answer->data).*in_data) return (*answer->data).*in_data;
    return top;
  };
  LinkRegistrationResult result;
  // The public id has to be settled before the url, because the fallback address is built from it.
  // If the answer holds only publicId "p1", the url becomes app_link_address("p1"); if it holds
  // neither, the local id takes its place.
  result.public_id = pick(&NuvraCloudPublishData::public_id, answer->public_id)
                         .value_or(std::string(local_public_id));
  result.url =
      pick(&NuvraCloudPublishData::url, answer->url).value_or(app_link_address(result.public_id));
  result.external_url = pick(&NuvraCloudPublishData::external_url, answer->external_url)
                            .value_or(request.external_url);
  result.register_status = "registered";
  result.register_mode = "nuvra_link_api";
  return result;
}

// The provider is a separate argument because the result does not carry it. A missing url becomes
// JSON null, so the key is present either way.
bj::value link_registration_json(const LinkRegistrationResult& result, std::string_view provider) {
  bj::object out;
  out["publicId"] = result.public_id;
  out["url"] = text_or_null(result.url);
  out["externalUrl"] = result.external_url;
  out["provider"] = provider;
  out["registerStatus"] = result.register_status;
  out["registerMode"] = result.register_mode;
  return out;
}

// Works on a copy, so the input stays as it was. A value that is no object is dropped in favour of
// an empty one, and an existing member of the same name is overwritten.
bj::value json_object_with(const bj::value& value, std::string_view key, bj::value member) {
  bj::object out = value.is_object() ? value.get_object() : bj::object();
  out[key] = std::move(member);
  return out;
}

Result<LinkRegistrationResult> register_app_capsule_cloud_link(
    const LinkRegistrationRequest& request) {
  const std::string public_id = given(request.public_id).value_or(request.capsule_id);
  // A dry run returns before the account file, the network and the database are touched, so it
  // works without signing in.
  if (request.dry_run) {
    return LinkRegistrationResult{public_id, request.external_url, "dry_run", "local_dry_run",
                                  app_link_address(public_id)};
  }
  const CloudAccountSettings account = load_cloud_account_with_migration();
  // The first non-blank token wins: the request's, then the saved key, then the two environment
  // variables. Blank entries do not stop the search.
  std::optional<std::string> token = given(request.cloud_access_token);
  if (!token) token = given(account.api_key);
  if (!token) token = env_text("NUVRA_CLOUD_ACCESS_TOKEN");
  if (!token) token = env_text("NUVRA_CLOUD_API_KEY");
  if (!token) return fail("Sign in to Nuvra Cloud before publishing this app.");
  // This order matters: cloud_workspace_of may insert a link row, so an address that fails the
  // check leaves the database unchanged. A row made here stays even if the registration below
  // fails.
  NUVRA_TRY(check_shareable(request.external_url));
  NUVRA_TRY_LET(std::string workspace, cloud_workspace_of(request, account));

  std::string base;
  // A base address in the request replaces the account's, even when it is blank; in that case the
  // portal address is tried next. A candidate that has nothing left after trimming its slashes is
  // passed over as well, and cloud_origin is the last resort.
  for (const auto& candidate :
       {request.cloud_base_url ? request.cloud_base_url : account.cloud_base_url,
        account.portal_base_url}) {
    if (auto t = given(candidate)) {
      base = without_trailing_slashes(*t);
      if (!base.empty()) break;
    }
  }
  if (base.empty()) base = cloud_origin();
  // The variable gives the full endpoint, so the base chosen above is ignored when it is set.
  const std::string address = env_text("NUVRA_CLOUD_APP_REGISTER_LINK_URL")
                                  .value_or(base + "/api/cloud/app-capsules/register-link");
  bj::object body;
  body["capsuleId"] = request.capsule_id;
  body["workspaceId"] = workspace;
  body["projectId"] = text_or_null(request.project_id);
  body["companyId"] = text_or_null(request.company_id);
  body["title"] = request.title;
  body["provider"] = request.provider;
  body["externalUrl"] = request.external_url;
  // Sends null when the request has no public id. The capsule id fallback is kept local and is
  // used only if the answer names no id.
  body["publicId"] = text_or_null(request.public_id);
  body["sourceKind"] = request.source_kind;
  // The request's version overwrites a "version" member already in the metadata; the rest is
  // passed on.
  body["metadata"] = json_object_with(request.metadata, "version", request.version);

  http::HttpRequest post{.method = "POST", .url = address};
  post.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}};
  post.body = json::write(body);
  post.timeout = 30s;
  const http::HttpReply reply = http::fetch(post);
  if (reply.failure) {
    // Status 0 means the exchange failed before a status arrived; with any other status the
    // failure came while reading the reply, hence the two messages.
    if (reply.status == 0) return fail("Nuvra Link register failed: {}", reply.failure->message);
    return fail("read Nuvra Link register response failed: {}", reply.failure->message);
  }
  // The reply body is parsed only for 200 to 299. Otherwise the body goes into the error text,
  // where the service may explain the refusal.
  if (reply.status < 200 || reply.status > 299) {
    return fail("Nuvra Link register failed with {} {}: {}", reply.status,
                reason_phrase(reply.status), reply.body);
  }
  return parse_link_register_response(request, public_id, reply.body);
}

}  // namespace nuvra::domain::app_capsules
