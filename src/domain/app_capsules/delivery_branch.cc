/*
 * Runs "delivery.publish" for a connection route by turning the action's JSON input into a
 * provider publish input, publishing the capsule and reporting the delivery record that came out
 * of it. The branch lookup at the end hands out this executor for two connectors and passes every
 * other pair to the built-in branches. Each failure, whether a missing capsule id, a failed
 * publish, an unknown capsule or an absent record, is returned as a plain failure, so a completed
 * result implies that a matching delivery record exists.
 */
#include "domain/app_capsules/delivery_branch.h"

#include <fmt/core.h>
#include <boost/json.hpp>

#include "domain/app_capsules/publishing.h"
#include "domain/connectors/service/action_executor.h"
#include "domain/connectors/service/branches/builtin_branches.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::app_capsules {

namespace bj = boost::json;
namespace service = connectors::service;

namespace {

// Callers list the camelCase spelling before the snake_case one, and the order of the list is the
// order of preference.
std::optional<std::string> first_text(const bj::value& input,
                                      std::initializer_list<std::string_view> pointers) {
  return json_first_string_of_keys(input, pointers);
}

// "dryRun" decides whenever it is there, even when it is not a boolean.
std::optional<bool> dry_run_of(const bj::object& input) {
  for (std::string_view key : {"dryRun", "dry_run"}) {
    if (const bj::value* v = input.if_contains(key)) {
      if (v->is_bool()) return v->as_bool();
      // Stops at the first key present instead of trying the next spelling: {"dryRun": "yes",
      // "dry_run": true} gives no value, not true.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

// The environment and the capability input are left unnamed because everything used here comes
// from the route and the JSON input.
service::ExecutorOutcome execute_app_delivery_publish(
    const service::ConnectionActionEnv&, const service::ExecuteConnectionCapabilityInput&,
    const connectors::records::ResolvedConnectionRoute& route, const bj::value& input_json) {
  const std::string& provider = route.connector_id;
  // The one field the input must supply; the others are passed on as absent when they are not
  // given.
  auto capsule_id = first_text(input_json, {"/capsuleId", "/capsule_id"});
  if (!capsule_id)
    return std::unexpected(service::plain_failure("delivery.publish requires capsuleId"));
  AppCapsulePublishProviderApiInput publish;
  publish.capsule_id = std::move(*capsule_id);
  publish.workspace_id = first_text(input_json, {"/workspaceId", "/workspace_id"});
  // The route decides the provider and the connection the deployment uses.
  publish.provider_id = provider;
  // Taken from the resolved route, so a connection id written in the input has no effect on which
  // connection is used.
  publish.connection_instance_id = route.instance.id;
  publish.provider_team_id =
      first_text(input_json, {"/providerTeamId", "/provider_team_id", "/teamId", "/team_id"});
  publish.project_id = first_text(input_json, {"/projectId", "/project_id"});
  publish.company_id = first_text(input_json, {"/companyId", "/company_id"});
  publish.provider_project_id =
      first_text(input_json, {"/providerProjectId", "/provider_project_id"});
  publish.external_url = first_text(input_json, {"/externalUrl", "/external_url"});
  publish.target = first_text(input_json, {"/target"});
  if (const bj::object* o = input_json.if_object()) {
    // Tests for the key and not for its value, so a metadataJson of null is taken as given and
    // metadata_json is then not looked at.
    if (const bj::value* m = o->if_contains("metadataJson")) {
      publish.metadata_json = *m;
    } else if (const bj::value* m2 = o->if_contains("metadata_json")) {
      publish.metadata_json = *m2;
    }
    publish.dry_run = dry_run_of(*o);
  }
  auto published = publish_app_capsule_provider_api(publish);
  if (!published) return std::unexpected(service::plain_failure(published.error().text()));
  // The publish call succeeded but found no capsule, which is a different case from the error
  // handled above.
  if (!*published) {
    return std::unexpected(service::plain_failure(
        fmt::format("App Capsule was not found for {} delivery.", provider)));
  }
  const AppCapsuleRecord& capsule = **published;
  // The provider's own publish record, the latest one: a link record may follow it.
  const DeliveryRecord* deployed = nullptr;
  // Walks from the newest record back and stops at the first match on both provider and
  // capability. With a vercel publish followed by a link record of another provider, the link
  // record is passed over and the vercel one is reported.
  for (auto it = capsule.delivery_records.rbegin(); it != capsule.delivery_records.rend(); ++it) {
    if (it->provider_id == provider && it->capability_id == "delivery.publish") {
      deployed = &*it;
      break;
    }
  }
  if (deployed == nullptr) {
    return std::unexpected(service::plain_failure(
        fmt::format("{} delivery did not create a delivery record.", provider)));
  }
  // Keeps the key in the output with a JSON null when there is no text, so readers find the same
  // set of keys each time.
  const auto text_or_null = [](const std::optional<std::string>& t) {
    return t ? bj::value(*t) : bj::value(nullptr);
  };
  // "status" tells that the action ran to its end, while "deliveryStatus" is the record's own
  // state; the two can differ. providerProjectId repeats the input and is not read from the
  // record.
  bj::object output{{"capsuleId", capsule.manifest.capsule_id},
                    {"deliveryId", deployed->delivery_id},
                    {"deliveryStatus", deployed->status},
                    {"providerProjectId", text_or_null(publish.provider_project_id)},
                    {"status", "completed"},
                    {"url", text_or_null(deployed->url)},
                    {"version", deployed->version}};
  bj::object metadata{{"action", "delivery.publish"},
                      {"adapterId", provider + "-provider-api"},
                      {"connectionInstanceId", route.instance.id},
                      {"deliveryRecordRef", deployed->delivery_id},
                      {"provenanceRef", text_or_null(deployed->provenance_ref)},
                      {"rawProviderPayloadIncluded", false}};
  return service::completed_result(route, fmt::format("{} delivery.publish completed.", provider),
                                   std::move(output), std::move(metadata));
}

const service::ConnectionActionExecutor* find_branch_with_app_delivery(
    std::string_view connector_id, std::string_view capability_id) {
  // Static, so the returned pointer stays valid after the call and repeated look-ups give the same
  // executor.
  static const service::ConnectionActionExecutor delivery = execute_app_delivery_publish;
  if ((connector_id == "vercel" || connector_id == "railway") &&
      capability_id == "delivery.publish") {
    return &delivery;
  }
  // Reached for the two connectors as well when the capability is something other than
  // "delivery.publish".
  return service::find_builtin_branch(connector_id, capability_id);
}

}  // namespace nuvra::domain::app_capsules
