// The Hub commands over the cloud account's settings.
#include "commands/hub/hub_commands.h"

#include <optional>
#include <string>

#include "commands/cloud_account/cloud_account.h"
#include "commands/hub/hub_install_preparation.h"
#include "domain/plugin_hub/hub_packages.h"
#include "domain/plugin_hub/hub_share_drafts.h"
#include "invoke/handler_frame.h"
#include "invoke/literal_kind_arg.h"

namespace nuvra::commands::hub {

namespace ph = domain::plugin_hub;
namespace ca = commands::cloud_account;

namespace {

// Keeps only the five account fields that Hub calls need. The key is copied even when it is empty;
// whether that matters is decided by the login check in hub_cloud_context.
ph::HubAccount hub_account(const ca::CloudAccountSettings& settings) {
  return ph::HubAccount{settings.api_key, settings.verified, settings.device_id,
                        settings.cloud_base_url, settings.portal_base_url};
}

}  // namespace

// Reads the account settings on each call and holds no state between calls, so two calls may see
// different accounts.
Result<ph::HubCloudContext> hub_cloud_context(bool require_login) {
  // Secrets an earlier release left in the file move into the vault on this read.
  const ph::HubAccount account = hub_account(ca::load_cloud_account_with_migration());
  // Runs before the URL is resolved and the client is built, so a signed-out call fails with the
  // refusal text alone and not with a proxy or client error.
  if (require_login) {
    if (auto refusal = ph::hub_login_required_error(account)) return fail("{}", *refusal);
  }
  ph::HubCloudContext context;
  context.base_url = ca::resolve_cloud_base_url(account.cloud_base_url, account.portal_base_url);
  NUVRA_TRY_ASSIGN(context.client, ca::build_cloud_http_client());
  context.api_key = account.api_key;
  return context;
}

// Registration stops at the first command the table refuses and hands that error back, so the
// commands after it are not registered.
Status register_hub_commands(invoke::CommandTable& table) {
  using invoke::json_arg;
  NUVRA_TRY(invoke::add_blocking_command(
      table, "hub_catalog_list", "hub_catalog_list",
      [](std::optional<std::string> kind) -> Result<std::vector<ph::HubCatalogItem>> {
        // Catalog reads pass false and so work without a sign-in; a missing `kind` goes on as
        // null.
        NUVRA_TRY_LET(ph::HubCloudContext context, hub_cloud_context(false));
        return ph::hub_catalog_list(context, kind);
      },
      json_arg<std::optional<std::string>>("kind")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "hub_catalog_item_get", "hub_catalog_item_get",
      [](std::string item_id) -> Result<ph::HubCatalogItem> {
        NUVRA_TRY_LET(ph::HubCloudContext context, hub_cloud_context(false));
        return ph::hub_catalog_item_get(context, item_id);
      },
      json_arg<std::string>("itemId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "hub_release_get", "hub_release_get",
      [](std::string release_id) -> Result<ph::HubRelease> {
        NUVRA_TRY_LET(ph::HubCloudContext context, hub_cloud_context(false));
        return ph::hub_release_get(context, release_id);
      },
      json_arg<std::string>("releaseId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "hub_release_package_fetch", "hub_release_package_fetch",
      [](std::string release_id) -> Result<ph::HubPackageFetchResult> {
        // Fetching a package needs a sign-in, unlike reading the release it belongs to.
        NUVRA_TRY_LET(ph::HubCloudContext context, hub_cloud_context(true));
        return ph::hub_release_package_fetch(context, release_id);
      },
      json_arg<std::string>("releaseId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "hub_plugin_release_prepare_install", "hub_plugin_release_prepare_install",
      [](std::string release_id) -> Result<domain::plugins::HubPluginInstallPreparation> {
        // The login check runs first, so a signed-out user gets that refusal before the proxy
        // settings of the descriptor client are read.
        NUVRA_TRY_LET(ph::HubCloudContext context, hub_cloud_context(true));
        // Only the base URL and key are kept; the descriptor has a client of its own.
        NUVRA_TRY_ASSIGN(context.client, build_hub_descriptor_http_client());
        // Taken once before the fetch: the verifier judges the descriptor against this instant,
        // however long the download takes.
        const Timestamp started = now();
        return prepare_hub_plugin_install(context, release_id, started);
      },
      json_arg<std::string>("releaseId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "hub_share_draft_create", "hub_share_draft_create",
      [](ph::HubShareDraftInput input) -> Result<ph::HubShareDraftResult> {
        // A draft needs only the portal address, so no request context is built and no login check
        // is made here.
        return ph::create_hub_share_draft(input,
                                          ca::load_cloud_account_with_migration().portal_base_url);
      },
      invoke::record_arg_keeping_integer_kind("input", "package",
                                              &ph::HubShareDraftInput::package)));
  return ok();
}

invoke::CommandFamily hub_command_family() {
  return invoke::CommandFamily{.name = "hub", .register_commands = register_hub_commands};
}

}  // namespace nuvra::commands::hub
