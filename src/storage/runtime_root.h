// The runtime root as the component store names it: the folder of the active runtime payload
// version, read afresh on every call.
#pragma once

#include <filesystem>

namespace nuvra::storage {

// <data>/components/runtime-payload/<version>/<target> for the active record, else
// <data>/components/runtime-payload/inactive. Never fails: a record that cannot be read or
// parsed counts as none. Nothing is created.
std::filesystem::path runtime_root();

}  // namespace nuvra::storage
