// Assistant replies the agent gateway kept in its own session files but the chat lost: the
// session's transcript is found through the gateway's session indexes and read back.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "domain/chat_store/recovered_history.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::chat {

// A ".jsonl" file that exists inside the state folder, compared component by component.
bool is_allowed_openclaw_session_file(const std::filesystem::path& state_dir,
                                      const std::filesystem::path& path);

// The transcript of the session key, or an empty path when no index names an allowed one.
std::filesystem::path find_openclaw_session_transcript(const std::filesystem::path& state_dir,
                                                       std::string_view session_key);

// The assistant replies of a transcript, in file order; tool-calling entries are left out.
Result<std::vector<domain::chat_store::RecoveredTranscriptEntry>> read_openclaw_transcript(
    const std::filesystem::path& transcript);

// `recover_openclaw_session_history`.
Status register_gateway_recovery_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::chat
