#include "domain/app_capsules/delivery_branch.h"

#include <boost/json.hpp>

#include "domain/app_capsules/publishing.h"
#include "domain/connectors/service/action_executor.h"
#include "domain/connectors/service/branches/builtin_branches.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::domain::app_capsules {

namespace bj = boost::json;
namespace service = connectors::service;

service::ExecutorOutcome execute_app_delivery_publish(
    const service::ConnectionActionEnv&, const service::ExecuteConnectionCapabilityInput& input,
    const connectors::records::ResolvedConnectionRoute& route, const bj::value& input_json) {
  auto parsed = from_json_value<AppCapsulePublishProviderApiInput>(
      input_json.is_null() ? bj::value(bj::object{}) : input_json);
  if (!parsed) {
    return std::unexpected(
        service::ExecutorFailure{"delivery.publish input is invalid: " + parsed.error().text(),
                                 service::DispatchClass::kNotDispatched});
  }
  AppCapsulePublishProviderApiInput publish = std::move(*parsed);
  // The route decides the provider and the connection the deployment uses.
  publish.provider_id = route.connector_id;
  if (!publish.connection_instance_id || is_blank(*publish.connection_instance_id)) {
    publish.connection_instance_id = route.instance.id;
  }
  if (!publish.project_id && input.project_id) publish.project_id = input.project_id;
  auto published = publish_app_capsule_provider_api(publish);
  if (!published) return std::unexpected(service::plain_failure(published.error().text()));
  if (!*published) {
    return std::unexpected(
        service::ExecutorFailure{"app capsule not found", service::DispatchClass::kNotDispatched});
  }
  const AppCapsuleRecord& capsule = **published;
  // The provider's record: the last one of this provider (a link record may follow it).
  const DeliveryRecord* deployed = nullptr;
  for (const DeliveryRecord& r : capsule.delivery_records) {
    if (r.provider_id == route.connector_id) deployed = &r;
  }
  bj::object output;
  output["capsuleId"] = capsule.manifest.capsule_id;
  output["deliveryId"] = deployed ? bj::value(deployed->delivery_id) : bj::value(nullptr);
  output["url"] = deployed && deployed->url ? bj::value(*deployed->url) : bj::value(nullptr);
  output["capsule"] = to_json_value(capsule);
  return service::completed_result(route,
                                   fmt::format("App capsule published to {}.", route.connector_id),
                                   std::move(output), bj::object{});
}

const service::ConnectionActionExecutor* find_branch_with_app_delivery(
    std::string_view connector_id, std::string_view capability_id) {
  static const service::ConnectionActionExecutor delivery = execute_app_delivery_publish;
  if ((connector_id == "vercel" || connector_id == "railway") &&
      capability_id == "delivery.publish") {
    return &delivery;
  }
  return service::find_builtin_branch(connector_id, capability_id);
}

}  // namespace nuvra::domain::app_capsules
