#include "aux_bins/tavrel/channel_webhooks.h"

#include <boost/json.hpp>

#include "aux_bins/tavrel/http_responses.h"
#include "commands/config/app_config.h"
#include "domain/channel_runtime/channel_plugins.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::tavrel {
namespace {

namespace bj = boost::json;
namespace cr = domain::channel_runtime;

// The route's answer from the router's result: the task by its id, no dispatch as null.
bj::object webhook_answer(const bj::value& routed) {
  const bj::object& r = routed.as_object();
  const bj::value* dispatch = r.if_contains("agentDispatch");
  return bj::object{{"accepted", r.at("accepted")},
                    {"duplicate", r.at("duplicate")},
                    {"channelId", r.at("channelId")},
                    {"sourceSessionKey", r.at("sourceSessionKey")},
                    {"sourceMessageId", r.at("sourceMessageId")},
                    {"inboxTaskId", r.at("inboxTask").at("id")},
                    {"appConnection", r.at("appConnection")},
                    {"auditEventType", r.at("auditEventType")},
                    {"auditRecorded", r.at("auditRecorded")},
                    {"agentDispatch", dispatch ? *dispatch : bj::value(nullptr)},
                    {"summary", r.at("summary")}};
}

}  // namespace

std::string handle_channel_webhook(std::string_view channel_id, const HttpRequest& request,
                                   const std::optional<std::string>& matched_origin) {
  const Headers cors = cors_headers(matched_origin);
  const cr::ChannelRuntimePlugin* plugin = cr::find_channel_runtime_plugin(channel_id);
  // A configuration that cannot be read leaves every webhook disabled.
  auto config = commands::config::load_app_config(false);
  if (plugin == nullptr || !config || !cr::lookup_channel_webhook_secret(*plugin, *config)) {
    return text_response(400, "channel webhook is disabled until a webhook secret is configured",
                         cors);
  }
  auto body = json::parse(request.body);
  if (!body) {
    return text_response(400, "invalid channel webhook json body: " + body.error().text(), cors);
  }
  if (plugin->handshake) {
    if (auto answer = cr::channel_webhook_challenge(*plugin, *body, *config)) {
      return json_response(200, *answer, cors);
    }
  }
  const std::string* header = request.header("x-nuvra-channel-secret-token");
  if (header == nullptr) header = request.header("x-telegram-bot-api-secret-token");
  std::optional<std::string> given;
  if (header != nullptr && !trim(*header).empty()) given = std::string(trim(*header));
  auto routed = cr::ingest_channel_webhook(*plugin, *body, given, *config);
  if (!routed) return text_response(400, routed.error().text(), cors);
  bj::object answer = webhook_answer(*routed);
  answer["ok"] = true;
  answer["redacted"] = true;
  return json_response(200, answer, cors);
}

}  // namespace nuvra::tavrel
