// Notion and Vercel connects: the start through the shared managed session (Notion with the
// user's own client or the product's broker, Vercel always through the broker) and the callback
// steps, which judge the callback against the provider contract with fixed sentences and answer
// every failure with 400.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "commands/connectors/oauth_callback.h"
#include "commands/connectors/oauth_start.h"
#include "domain/connectors/oauth/notion_oauth.h"
#include "domain/connectors/oauth/vercel_oauth.h"

namespace nuvra::commands::connectors {

inline constexpr std::string_view kNotionInstance = "app:notion";
inline constexpr std::string_view kVercelInstance = "app:vercel";
extern const OAuthCallbackEndpoint kNotionCallback;
extern const OAuthCallbackEndpoint kVercelCallback;

// "broker" exactly in the session context: the broker of the context; anything else: the
// user's own client from the configuration.
Result<oauth::NotionOAuthSettings> resolve_notion_oauth_transport(
    const boost::json::value& config, const std::optional<boost::json::value>& context,
    std::string redirect_uri);
// "Vercel authorization broker context is missing." without a context.
Result<oauth::VercelAdapterContext> resolve_vercel_oauth_broker(
    const std::optional<boost::json::value>& context, std::string redirect_uri);

CallbackSteps notion_callback_steps(auth::ConnectionPendingOAuthSession session);
CallbackSteps vercel_callback_steps(auth::ConnectionPendingOAuthSession session);

Result<ConnectionOAuthStartResult> start_notion_connection_oauth(
    invoke::AppHandle& app, const std::shared_ptr<ConnectionOAuthRuntimeState>& runtime,
    const ConnectionOAuthStartInput& input);
Result<ConnectionOAuthStartResult> start_vercel_connection_oauth(
    invoke::AppHandle& app, const std::shared_ptr<ConnectionOAuthRuntimeState>& runtime,
    const ConnectionOAuthStartInput& input);

}  // namespace nuvra::commands::connectors
