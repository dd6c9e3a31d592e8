// The client of the managed Google sign-in: the product's native app when its policy allows
// the managed mode and every requested scope was approved for it.
#pragma once

#include <string>
#include <vector>

#include "domain/connectors/managed_oauth/google_native_app.h"
#include "domain/connectors/oauth/google_oauth.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::oauth {

using managed_oauth::GoogleNativeApp;
using managed_oauth::load_google_native_app;

// The policy with the current environment and time (its reason code as the error), then
// "google_managed_scope_not_approved" unless the scopes are not empty and all approved.
Result<GoogleOAuthClient> google_managed_client(const GoogleNativeApp& app,
                                                const std::vector<std::string>& scopes);

}  // namespace nuvra::domain::connectors::oauth
