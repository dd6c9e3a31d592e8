// The scene asset commands: a project's scene library paged, one fixed revision read, a legacy
// representation resolved, previewed or imported, legacy revisions saved and assets archived,
// image-to-world runs listed and accepted, and the raw files of spatial resources answered.
#pragma once

#include "invoke/command_family.h"
#include "utils/error.h"

namespace nuvra::commands::scene_assets {

Status register_scene_asset_commands(invoke::CommandTable& table);
invoke::CommandFamily scene_asset_command_family();

// Makes the image-to-world acceptance save through the spatial scene save: the run becomes a
// new asset named after it, saved under the operation "accept-" and the run id.
void install_scene_asset_spatial_saver();

}  // namespace nuvra::commands::scene_assets
