// The bodies of the phone's signed routes served so far: the stop request and the runtime
// adapter list.
#pragma once

#include <string_view>

#include "domain/nuvra_link/link_files.h"
#include "domain/nuvra_link/link_state.h"

namespace nuvra::commands::nuvra_link {

domain::nuvra_link::MobileLinkResponse handle_chat_stop(domain::nuvra_link::NuvraLinkState& state,
                                                        std::string_view body);
domain::nuvra_link::MobileLinkResponse handle_chat_runtime_adapters(
    domain::nuvra_link::NuvraLinkState& state, std::string_view body);

}  // namespace nuvra::commands::nuvra_link
