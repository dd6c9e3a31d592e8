// One-shot loopback frames for HTML artifacts: a document is served once, under a sandboxing
// content security policy, to the one request that names its token and host exactly.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::chat {

inline constexpr std::size_t kMaxRenderDocumentBytes = 100'663'296;
inline constexpr int kMaxActiveRenderFrames = 8;

// Starts a frame server on 127.0.0.1 for `html` and answers its URL,
// "http://localhost:<port>/<token>". The server ends after one successful fetch or 30 s.
Result<std::string> open_artifact_render_frame(std::string html);

// Frames holding a permit now.
int active_render_frames();

// True when `collected` (the bytes read from one connection) is a request the frame
// with this path and host serves.
bool render_frame_request_accepted(std::string_view collected, std::string_view expected_path,
                                   std::string_view expected_host);

// `open_artifact_render_frame`.
Status register_render_frame_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::chat
