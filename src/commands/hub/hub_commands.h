// The Hub commands of the web user interface: `hub_catalog_list`, `hub_catalog_item_get`,
// `hub_release_get`, `hub_release_package_fetch`, `hub_plugin_release_prepare_install` and
// `hub_share_draft_create`. Each builds its request context from the cloud account afresh, so a
// sign-in counts from the next call.
#pragma once

#include "domain/plugin_hub/hub_client.h"
#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::hub {

// The context of one call; with `require_login` the sign-in and device checks come first.
Result<domain::plugin_hub::HubCloudContext> hub_cloud_context(bool require_login);

Status register_hub_commands(invoke::CommandTable& table);
// The family "hub"; no managed state.
invoke::CommandFamily hub_command_family();

}  // namespace nuvra::commands::hub
