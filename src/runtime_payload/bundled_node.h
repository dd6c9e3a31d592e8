// The version of the Node the runtime payload carries (node-runtime/node.exe), without its "v":
// the agent gateway's own Node, which every Node-based tool of the system runs on. The pinned
// gateway refuses any Node 24 older than 24.16.0, so the payload carries 24.23.0; the checks
// that hold a Node to the managed one (the doctor, the headless browser) hold it to this.
#pragma once

#include <string_view>

namespace nuvra::runtime_payload {

inline constexpr std::string_view kBundledNodeVersion = "24.23.0";

}  // namespace nuvra::runtime_payload
