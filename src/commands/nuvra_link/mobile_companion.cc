// The stop and runtime adapter routes.
#include "commands/nuvra_link/mobile_companion.h"

#include <chrono>

#include <boost/json.hpp>

#include "adapter_detect/adapter_detect.h"
#include "domain/nuvra_link/runtime_adapters.h"
#include "domain/nuvra_link/signed_envelope.h"
#include "domain/nuvra_link/stop_requests.h"
#include "utils/time.h"

namespace nuvra::commands::nuvra_link {

namespace link = domain::nuvra_link;

namespace {

// A phone request never waits for a whole detection: a cold cache gives no entries.
std::vector<link::DetectedAdapter> detected_adapters() {
  std::vector<link::DetectedAdapter> out;
  for (const auto& info : adapter_detect::wait_adapter_detect_cache(std::chrono::milliseconds(200))) {
    out.push_back(link::DetectedAdapter{info.adapter_type, info.runtime_family,
                                        info.runtime_backend, info.installed, info.enabled,
                                        info.auth_required, info.supports_streaming});
  }
  return out;
}

}  // namespace

link::MobileLinkResponse handle_chat_stop(link::NuvraLinkState& state, std::string_view body) {
  auto verified =
      link::verify_mobile_signed_envelope<link::MobileChatStopRequest>(state, body, "chat.stop_run");
  if (auto* refused = std::get_if<link::MobileLinkResponse>(&verified)) return std::move(*refused);
  auto& request = std::get<link::VerifiedMobileRequest<link::MobileChatStopRequest>>(verified);
  if (Status queued =
          link::queue_stop_request(state, request.envelope.request_id, request.payload);
      !queued) {
    return link::link_failure_answer(queued.error().text());
  }
  (void)link::touch_mobile_device(request.device.mobile_device_id);
  return link::mobile_json_response(
      200, boost::json::object{{"status", "accepted"}, {"requestId", request.envelope.request_id}});
}

link::MobileLinkResponse handle_chat_runtime_adapters(link::NuvraLinkState& state,
                                                      std::string_view body) {
  auto verified = link::verify_mobile_signed_envelope<link::MobileChatRuntimeAdaptersRequest>(
      state, body, "chat.runtime_adapters");
  if (auto* refused = std::get_if<link::MobileLinkResponse>(&verified)) return std::move(*refused);
  auto& request =
      std::get<link::VerifiedMobileRequest<link::MobileChatRuntimeAdaptersRequest>>(verified);
  const auto options = link::mobile_runtime_adapter_options(detected_adapters());
  link::MobileRuntimeAdapterSelection chosen;
  if (const auto* best = link::default_runtime_adapter(options)) {
    chosen = {best->source_id, best->adapter_type, best->runtime_family, best->runtime_backend};
  }
  (void)link::touch_mobile_device(request.device.mobile_device_id);
  return link::mobile_json_response(
      200, boost::json::object{{"version", 1},
                               {"source", "desktopLink"},
                               {"desktopId", request.envelope.desktop_id},
                               {"updatedAt", format_rfc3339(now())},
                               {"adapters", to_json_value(options)},
                               {"defaultAdapter", to_json_value(chosen)}});
}

}  // namespace nuvra::commands::nuvra_link
