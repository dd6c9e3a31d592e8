/*
 * Publishes a capsule through a provider, or registers its public cloud link, and records the
 * result in the manifest and the delivery list beside it. The public functions differ only in the
 * route they pick; each holds the capsule's lock for the whole run. A provider publish plans,
 * obtains an outcome, writes the manifest and then the records, and finally runs the link step
 * under the same lock. That step loads the capsule again from the store, so the provider's record
 * must be written before it starts. An error before the first write ends the publish, while a
 * failed link is recorded and the publish still succeeds.
 */
#include "domain/app_capsules/publishing.h"

#include <algorithm>

#include <boost/json.hpp>

#include "domain/app_capsules/capsule_store.h"
#include "domain/app_capsules/cloud_link.h"
#include "domain/app_capsules/delivery_plan.h"
#include "domain/app_capsules/detection.h"
#include "domain/app_capsules/railway_client.h"
#include "domain/app_capsules/vercel_client.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::app_capsules {
namespace {

namespace bj = boost::json;

constexpr std::string_view kSingleHtmlRefused =
    "Single HTML apps use Nuvra Preview and Share; App Publish is reserved for code projects "
    "and provider-hosted apps.";

// Makes blank text the same as absent text. A caller that sends "  " as a project id therefore
// gets the manifest's project, just as if it had sent none.
std::optional<std::string> given(const std::optional<std::string>& text) {
  return trimmed_non_blank_owned(text ? std::optional<std::string_view>(*text) : std::nullopt);
}

// Takes the maximum and not the count or the last entry, so gaps and order do not matter: versions
// 1, 5, 2 give 5, and the next record becomes 6. An empty list gives 0, so the first delivery is
// version 1.
std::int64_t highest_version(const std::vector<DeliveryRecord>& records) {
  std::int64_t highest = 0;
  for (const auto& r : records) highest = std::max(highest, r.version);
  return highest;
}

// Changes the manifest in memory only; the caller must write it to disk afterwards.
void set_metadata(AppCapsuleManifest& m, std::string_view key, bj::value value) {
  m.metadata_json = json_object_with(m.metadata_json, key, std::move(value));
}

// Fills what every delivery takes from the manifest. The address, the provider's ids and
// repository_ref are left to the caller, who must also append the record and write the list.
DeliveryRecord new_record(const AppCapsuleManifest& m, std::string provider, std::string target,
                          std::string status, std::int64_t version, bool revoke,
                          const std::string& now) {
  DeliveryRecord r;
  r.delivery_id = new_delivery_id();
  r.capsule_id = m.capsule_id;
  r.provider_id = std::move(provider);
  r.execution_target = std::move(target);
  r.capability_id = "delivery.publish";
  r.source_kind = m.source_kind;
  r.source_artifact_id = m.source_artifact_id;
  r.local_preview_path = m.local_preview_path;
  r.status = std::move(status);
  r.version = version;
  r.provenance_ref = m.manifest_path;
  r.revoke_supported = revoke;
  r.created_at = now;
  r.updated_at = now;
  return r;
}

// The cloud publish on a capsule whose lock the caller holds.
Result<std::optional<AppCapsuleRecord>> publish_nuvra_cloud_locked(
    const AppCapsulePublishNuvraCloudInput& input) {
  NUVRA_TRY_LET(auto found, find_app_capsule(input.workspace_id, input.capsule_id));
  // An unknown capsule is a successful but empty result, which callers have to tell apart from an
  // error.
  if (!found) return found;
  AppCapsuleRecord& capsule = *found;
  AppCapsuleManifest& m = capsule.manifest;
  if (m.source_kind == "single_html") return fail(std::string(kSingleHtmlRefused));
  // The plan is asked without the caller's external address, since its input here does not carry
  // one. A plan blocked for lack of an address can therefore still go ahead, as the given_url test
  // below decides.
  NUVRA_TRY_LET(auto plan, plan_app_capsule_delivery({.workspace_id = input.workspace_id,
                                                      .capsule_id = m.capsule_id,
                                                      .provider_id = "nuvra_cloud",
                                                      .execution_target = "provider_api"}));
  if (!plan) return fail("Nuvra Cloud delivery plan is unavailable");
  const bool runnable =
      plan->next_action == "publish_nuvra_cloud" && plan->can_execute_now && plan->write_allowed;
  // Accepts exactly one kind of blocked plan: the one that misses an external address, when the
  // caller has supplied it. Any other block still stops the publish with the plan's reason.
  const bool given_url = given(input.external_url) &&
                         plan->status == "blocked_external_url_missing" &&
                         plan->next_action == "review_plan";
  if (!runnable && !given_url) return fail("Nuvra Cloud publish is not ready: {}", plan->reason);
  // The folder is not used yet. Resolving it here makes a bad manifest path fail before a link is
  // registered with the outside service.
  NUVRA_TRY(app_capsule_dir_of_manifest(m));
  const std::string now = now_rfc3339();
  // Worked out before the registration because the request carries it, and the record stored later
  // must have the same number.
  const std::int64_t version = highest_version(capsule.delivery_records) + 1;
  // Settles which address the link leads to, from the caller's input or the earlier deliveries,
  // and which delivery it came from.
  NUVRA_TRY_LET(LinkExternalUrl link,
                resolve_link_external_url(capsule.delivery_records, input.publish_provider_id,
                                          input.external_url));
  LinkRegistrationRequest request;
  request.capsule_id = m.capsule_id;
  request.title = m.title;
  request.source_kind = m.source_kind;
  request.provider = link.provider;
  request.external_url = link.external_url;
  request.project_id = given(input.project_id) ? given(input.project_id) : m.project_id;
  request.company_id = input.company_id;
  request.public_id = input.public_id;
  request.cloud_base_url = input.cloud_base_url;
  request.cloud_access_token = input.cloud_access_token;
  request.metadata = input.metadata_json.value_or(bj::value(nullptr));
  // The count starts from 0 and one is added, so the value is positive and the change to unsigned
  // keeps it.
  request.version = static_cast<std::uint64_t>(version);
  request.dry_run = input.dry_run.value_or(false);
  // A failure returns before this function has written anything. publish_provider relies on that
  // error to record the failed link itself.
  NUVRA_TRY_LET(LinkRegistrationResult result, register_app_capsule_cloud_link(request));
  // When the registration returns no address, or a blank one, the link's address is built from its
  // public id.
  const std::string url = given(result.url).value_or(app_link_address(result.public_id));

  m.status = "ready";
  m.readiness.provider_ready = true;
  m.updated_at = now;
  set_metadata(m, "nuvraLinkRegistration", link_registration_json(result, link.provider));
  // The manifest goes first; if this write fails, no delivery is added.
  NUVRA_TRY(write_json_file_pretty(m.manifest_path, m));
  DeliveryRecord r = new_record(m, "nuvra_cloud", "provider_api", "published", version, true, now);
  r.url = url;
  bj::object ref;
  ref["publicId"] = result.public_id;
  ref["url"] = url;
  ref["externalUrl"] = result.external_url;
  ref["provider"] = link.provider;
  ref["sourceDeliveryId"] = text_or_null(link.source_delivery_id);
  ref["registerMode"] = result.register_mode;
  ref["registerStatus"] = result.register_status;
  r.repository_ref = bj::value(std::move(ref));
  capsule.delivery_records.push_back(std::move(r));
  NUVRA_TRY_LET(auto folder, app_capsule_dir_of_manifest(m));
  NUVRA_TRY(write_json_file_pretty(folder / "delivery-records.json", capsule.delivery_records));
  // capsule and m are references into found, so the returned value already holds the new status
  // and record.
  return found;
}

// The route decides the default provider, which providers are allowed, the plan's target, the
// metadata key and which ids are recorded.
enum class Route { kApi, kCli };

Result<std::optional<AppCapsuleRecord>> publish_provider(
    const AppCapsulePublishProviderApiInput& input, Route route) {
  // Taken before the capsule is read, so another publish that uses this lock cannot pick the same
  // version number. It is held until the return, through the link step as well.
  NUVRA_TRY_LET(storage::FileLock lock, lock_app_capsule(input.capsule_id));
  NUVRA_TRY_LET(auto found, find_app_capsule(input.workspace_id, input.capsule_id));
  if (!found) return found;
  AppCapsuleRecord& capsule = *found;
  AppCapsuleManifest& m = capsule.manifest;
  if (m.source_kind == "single_html") return fail(std::string(kSingleHtmlRefused));
  const bool api = route == Route::kApi;
  const std::string provider = given(input.provider_id).value_or(api ? "vercel" : "railway");
  // The API route takes vercel or railway, the command-line route only railway. A request for
  // vercel on the command line is refused here, before any plan is made.
  if (api ? (provider != "vercel" && provider != "railway") : provider != "railway") {
    return fail("{} provider {} publishing is not implemented yet.", provider, api ? "API" : "CLI");
  }
  // An external address counts only on the API route; on the command line it is ignored.
  const auto external = api ? given(input.external_url) : std::nullopt;
  AppCapsuleDeliveryPlanInput plan_input{.workspace_id = input.workspace_id,
                                         .capsule_id = m.capsule_id,
                                         .provider_id = provider,
                                         .execution_target = api ? "provider_api" : "provider_cli"};
  if (api) {
    plan_input.connection_instance_id = input.connection_instance_id;
    plan_input.provider_team_id = input.provider_team_id;
  }
  NUVRA_TRY_LET(auto plan, plan_app_capsule_delivery(plan_input));
  if (!plan) {
    return fail(api ? "Provider API delivery plan is unavailable"
                    : "Provider CLI delivery plan is unavailable");
  }
  // With an external address there is nothing to deploy, so the plan must exist but need not be
  // ready. Otherwise all three conditions must hold.
  if (!external) {
    const bool ready =
        plan->next_action == (api ? "publish_provider_api" : "publish_provider_cli") &&
        plan->can_execute_now && plan->write_allowed;
    if (!ready) {
      return fail("{} publish is not ready: {}", api ? "Provider API" : "Provider CLI",
                  plan->reason);
    }
  }
  const bool dry_run = input.dry_run.value_or(false);
  ProviderPublishOutcome outcome;
  // The command-line route records the Railway ids beside the outcome.
  std::optional<RailwayPublishResult> cli_result;
  if (external) {
    // The caller's address is taken as already live: the state is set to READY without a request,
    // and the deployment id stays absent.
    outcome.url = *external;
    outcome.project_id = given(input.provider_project_id);
    outcome.status = "READY";
    outcome.raw =
        bj::object{{"response", bj::object{{"mode", "external_url"}, {"readyState", "READY"}}}};
  } else if (!api) {
    if (dry_run) {
      cli_result = railway_dry_run_result(m, input);
    } else {
      NUVRA_TRY_ASSIGN(cli_result, publish_railway_cli(m, input));
    }
    outcome.url = cli_result->url;
    outcome.deployment_id = cli_result->deployment_id;
    outcome.project_id = cli_result->project_id;
    outcome.status = cli_result->status;
    outcome.raw = cli_result->raw;
  } else if (provider == "vercel") {
    if (dry_run) {
      outcome = vercel_publish_outcome(vercel_dry_run_outcome(m, capsule.delivery_records, input));
    } else {
      // The plan found the connection it judged ready; deploy with that one, not a default.
      AppCapsulePublishProviderApiInput deploy_input = input;
      // A blank id counts as missing too. Only the copy is changed, so the metadata below still
      // shows the id the caller gave, or null when the plan chose.
      if (!given(deploy_input.connection_instance_id)) {
        deploy_input.connection_instance_id = plan->provider_connection_instance_id;
      }
      NUVRA_TRY_LET(VercelDeploymentOutcome deployed,
                    deploy_app_capsule_to_vercel(m, capsule.delivery_records, deploy_input));
      outcome = vercel_publish_outcome(deployed);
    }
  } else if (dry_run) {
    outcome = railway_publish_outcome(railway_dry_run_result(m, input));
  } else {
    NUVRA_TRY_LET(RailwayPublishResult deployed,
                  deploy_app_capsule_to_railway(m, capsule.delivery_records, input));
    outcome = railway_publish_outcome(deployed);
  }
  // Resolved before the first write, so a failure here leaves both files as they were, even though
  // the deployment has already happened.
  NUVRA_TRY_LET(auto folder, app_capsule_dir_of_manifest(m));
  const std::string now = now_rfc3339();
  // Both versions of this run come from this one value: the deployment gets highest + 1 and a
  // failed link highest + 2. With 3 as the stored maximum they are 4 and 5.
  const std::int64_t highest = highest_version(capsule.delivery_records);
  bj::object meta;
  meta["provider"] = provider;
  meta["externalUrl"] = outcome.url;
  meta["deploymentId"] = text_or_null(outcome.deployment_id);
  meta["projectId"] = text_or_null(outcome.project_id);
  meta["readyState"] = text_or_null(outcome.status);
  meta["dryRun"] = dry_run;
  meta["publishedAt"] = now;
  if (api) {
    meta["connectionInstanceId"] = text_or_null(given(input.connection_instance_id));
  } else {
    // cli_result is filled here: the external address is absent on this route, so the run must
    // have passed through the branch that sets it.
    meta["serviceId"] = text_or_null(cli_result->service_id);
    meta["environmentId"] = text_or_null(cli_result->environment_id);
  }
  m.status = "ready";
  m.readiness.provider_ready = true;
  m.updated_at = now;
  set_metadata(m, api ? "providerApiPublish" : "providerCliPublish", std::move(meta));
  NUVRA_TRY(write_json_file_pretty(m.manifest_path, m));

  // Provider deliveries are marked as not revocable, whereas the link records are marked
  // revocable.
  DeliveryRecord r = new_record(m, provider, api ? "provider_api" : "provider_cli", "published",
                                highest + 1, false, now);
  r.url = outcome.url;
  r.source_package_id = outcome.project_id;
  r.workflow_run_id = outcome.deployment_id;
  bj::object ref;
  ref["provider"] = provider;
  ref["externalUrl"] = outcome.url;
  ref["deploymentId"] = text_or_null(outcome.deployment_id);
  ref["projectId"] = text_or_null(outcome.project_id);
  ref["readyState"] = text_or_null(outcome.status);
  ref["dryRun"] = dry_run;
  if (api) {
    if (const bj::object* raw = outcome.raw.if_object()) {
      // The provider's own members are laid over the common ones set above, so a member with the
      // same name replaces the earlier value.
      for (const auto& member : *raw) ref[member.key()] = member.value();
    }
  } else {
    ref["serviceId"] = text_or_null(cli_result->service_id);
    ref["environmentId"] = text_or_null(cli_result->environment_id);
    ref["domain"] = text_or_null(cli_result->domain);
    ref["executor"] = "railway_cli";
    ref["response"] = outcome.raw;
  }
  r.repository_ref = bj::value(std::move(ref));
  // Copied before the record is moved into the list, because a failed link has to refer to it
  // afterwards.
  const std::string provider_delivery = r.delivery_id;
  capsule.delivery_records.push_back(std::move(r));
  // This write must come before the link step, which reads the list from the store to find the
  // deployment and to number its own record.
  NUVRA_TRY(write_json_file_pretty(folder / "delivery-records.json", capsule.delivery_records));

  AppCapsulePublishNuvraCloudInput link;
  link.workspace_id = input.workspace_id;
  link.capsule_id = m.capsule_id;
  link.project_id = given(input.project_id) ? given(input.project_id) : m.project_id;
  link.company_id = input.company_id;
  link.publish_provider_id = provider;
  link.external_url = outcome.url;
  link.metadata_json = input.metadata_json;
  link.cloud_base_url = input.cloud_base_url;
  link.cloud_access_token = input.cloud_access_token;
  // Passing the flag on keeps a dry run from registering a real link.
  link.dry_run = input.dry_run;
  // Calls the variant that expects the lock to be held. The public function would try to take the
  // same lock a second time.
  auto registered = publish_nuvra_cloud_locked(link);
  // Returns the link step's own, freshly loaded record, which holds both deliveries. The copy in
  // found lacks the link.
  if (registered) return registered;

  // The deployment stands: record the failed registration instead of failing the publish.
  const std::string failed_at = now_rfc3339();
  bj::object failure;
  failure["status"] = "failed";
  failure["provider"] = provider;
  failure["externalUrl"] = outcome.url;
  failure["sourceDeliveryId"] = provider_delivery;
  failure["error"] = registered.error().text();
  failure["failedAt"] = failed_at;
  // The status is left at ready; only the update time and the link metadata change.
  m.updated_at = failed_at;
  set_metadata(m, "nuvraLinkRegistration", std::move(failure));
  NUVRA_TRY(write_json_file_pretty(m.manifest_path, m));
  DeliveryRecord failed =
      new_record(m, "nuvra_cloud", "provider_api", "failed", highest + 2, true, failed_at);
  bj::object failed_ref;
  failed_ref["provider"] = provider;
  failed_ref["externalUrl"] = outcome.url;
  // Names the deployment that has no link yet, so the two records can be matched later.
  failed_ref["sourceDeliveryId"] = provider_delivery;
  failed_ref["registerStatus"] = "failed";
  failed_ref["registerMode"] = "nuvra_link_api";
  failed_ref["error"] = registered.error().text();
  failed.repository_ref = bj::value(std::move(failed_ref));
  capsule.delivery_records.push_back(std::move(failed));
  NUVRA_TRY(write_json_file_pretty(folder / "delivery-records.json", capsule.delivery_records));
  // The publish counts as successful here, so a caller who needs the link must look at the last
  // record's status.
  return found;
}

}  // namespace

// Use this for a link on its own. It takes the lock that publish_nuvra_cloud_locked requires of
// its caller.
Result<std::optional<AppCapsuleRecord>> publish_app_capsule_nuvra_cloud(
    const AppCapsulePublishNuvraCloudInput& input) {
  NUVRA_TRY_LET(storage::FileLock lock, lock_app_capsule(input.capsule_id));
  return publish_nuvra_cloud_locked(input);
}

Result<std::optional<AppCapsuleRecord>> publish_app_capsule_provider_api(
    const AppCapsulePublishProviderApiInput& input) {
  return publish_provider(input, Route::kApi);
}

Result<std::optional<AppCapsuleRecord>> publish_app_capsule_provider_cli(
    const AppCapsulePublishProviderApiInput& input) {
  return publish_provider(input, Route::kCli);
}

}  // namespace nuvra::domain::app_capsules
