// A second launch of the program, handed over by the single-instance facility: its product
// links go to the deep-link handler, and without one the handler took, the main window wakes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "invoke/app_handle.h"

namespace nuvra::desktop {

// Exactly "nuvra://" at the start (case-sensitive): only these arguments are links.
bool is_product_url(std::string_view arg);

void forward_secondary_instance(std::shared_ptr<invoke::AppHandle> app,
                                const std::vector<std::string>& argv, const std::string& cwd);

}  // namespace nuvra::desktop
