// The callback half of a provider-pool connect through the product cloud's OAuth broker: a
// one-shot listener on the provider-pool port waits for the broker's redirect, claims the
// session, exchanges the code at the broker, commits the tokens with the broker transport
// marked in the connection configuration, and answers the browser.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <boost/json/value.hpp>

#include "commands/connectors/oauth_callback.h"

namespace nuvra::commands::connectors {

// The provider of the provider-pool catalog the connect is for.
struct BrokerProviderRecord {
  std::string connector_id;
  std::string display_name;
  boost::json::value manifest;
};

CallbackPolicy broker_callback_policy();
CallbackSteps broker_callback_steps(auth::ConnectionPendingOAuthSession session,
                                    BrokerProviderRecord provider,
                                    std::map<std::string, std::string> connection_config);

// Spawns the task and tracks it under `key`.
std::shared_ptr<OAuthCallbackTask> await_broker_oauth_callback(
    invoke::AppHandle& app, const std::shared_ptr<ConnectionOAuthRuntimeState>& runtime,
    auth::ConnectionPendingOAuthSession session, BrokerProviderRecord provider,
    std::map<std::string, std::string> connection_config, std::string key);

}  // namespace nuvra::commands::connectors
