// The user-visible chat session folder: where a thread's folder lies, and the manifest,
// transcript and run summaries written into it after every change.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "domain/chat_store/chat_folder.h"
#include "domain/chat_store/records.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::chat_store {

inline constexpr std::size_t kProjectionListLimit = 1000;

// The live project's chat roots from its workspace folder (the company's project workspace
// info): the folder, and for an external project the user's own folder as the legacy root and
// the program's earlier folder of that project as the earlier root.
// Nothing for a missing, archived or rootless project.
Result<std::optional<ChatRoots>> read_project_chat_roots(storage::Connection& c,
                                                         std::string_view project_id);

// Nothing when the thread, its project or the project's workspace is missing.
Result<std::optional<std::filesystem::path>> session_folder_for_thread(storage::Connection& c,
                                                                       std::string_view thread_id);

Status project_chat_session(storage::Connection& c, const ChatThreadRecord& thread);
// Reads the thread and projects it; a missing thread is no error.
Status refresh_chat_thread_projection(storage::Connection& c, std::string_view thread_id);

std::string render_chat_transcript(const ChatThreadRecord& thread,
                                   const std::vector<ChatMessageRecord>& messages);

// Per OS thread: while a batch is open, projections only collect their thread ids.
bool begin_projection_batch();
std::set<std::string> take_projection_batch();
void end_projection_batch();

}  // namespace nuvra::domain::chat_store
