// GET "/app-capsules…": a local client lists app capsules, reads one and opens its local
// preview page without the desktop program. Reads only; every answer says writes are off.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace nuvra::domain::app_capsules {
struct AppCapsuleRecord;
struct DeliveryRecord;
}  // namespace nuvra::domain::app_capsules

namespace nuvra::tavrel {

boost::json::value app_capsule_json(const domain::app_capsules::AppCapsuleRecord& capsule);
boost::json::value app_capsule_delivery_json(const domain::app_capsules::DeliveryRecord& record);

std::string handle_app_capsule_request(std::string_view path,
                                       const std::optional<std::string>& allowed_origin);

}  // namespace nuvra::tavrel
