// Where a thread's chat session folder lies, and the move of folders that older builds wrote
// into the user's own folder of an external project over to the program's chat root.
#pragma once

#include <filesystem>
#include <optional>

#include "domain/chat_store/records.h"
#include "utils/error.h"

namespace nuvra::domain::chat_store {

struct ChatRoots {
  std::filesystem::path chat_root;
  // The user's own workspace folder of an external project.
  std::optional<std::filesystem::path> legacy_root;
  // The program's earlier folder of an external project, named by its slug alone (and so
  // shared by projects of one slug).
  std::optional<std::filesystem::path> earlier_root = std::nullopt;
};

// "<chat root>/Chat/<title slug>--<session key slug>" (or the one slug, or "session"). The
// thread's folders under the legacy and the earlier root, under any earlier title, are moved
// there first; a failed move is logged and never fails the call.
std::filesystem::path resolve_chat_folder(const ChatRoots& roots, const ChatThreadRecord& thread);

// Renames when the destination is missing; otherwise merges entry by entry, never replacing
// an entry the destination has, and removes the source once it is empty.
Status move_chat_folder(const std::filesystem::path& source,
                        const std::filesystem::path& destination);

}  // namespace nuvra::domain::chat_store
