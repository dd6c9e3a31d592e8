// The app capsule commands over the capsule store's bodies.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "domain/app_capsules/capsule_store.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::projects {

Status register_app_capsule_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::projects
