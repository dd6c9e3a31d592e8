// The managed Google client.
#include "domain/connectors/oauth/google_managed.h"

#include <algorithm>

#include "utils/time.h"

namespace nuvra::domain::connectors::oauth {

Result<GoogleOAuthClient> google_managed_client(const GoogleNativeApp& app,
                                                const std::vector<std::string>& scopes) {
  // The policy is asked before the scopes are looked at, so an app that fails both checks reports
  // the policy's reason code.
  if (auto reason = managed_oauth::google_managed_policy_reason(
          app, managed_oauth::google_oauth_environment(), nuvra::now())) {
    return fail(*reason);
  }
  // Every requested scope must be approved; asking for none asks for nothing unapproved.
  const bool approved = std::all_of(scopes.begin(), scopes.end(), [&](const std::string& s) {
    // Scopes match as whole strings, so an approved broad scope does not cover a narrower one that
    // is not listed itself.
    return std::find(app.developer_app.approved_scopes.begin(),
                     app.developer_app.approved_scopes.end(),
                     s) != app.developer_app.approved_scopes.end();
  });
  if (!approved) return fail("google_managed_scope_not_approved");
  // The client comes from the installed part of the app, while the approved scopes above come from
  // its developer_app part.
  GoogleOAuthClient client;
  client.account_id = "default";
  client.client_id = app.installed.client_id;
  client.client_secret = app.installed.client_secret;
  return client;
}

}  // namespace nuvra::domain::connectors::oauth
