// The files the user handed to the program (dropped on its window, or staged from the
// clipboard for a chat): one process-wide set of canonical paths that a chat may attach or show
// even outside the usual attachment folders. Never stored; empty at every start.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

namespace nuvra::domain::chat_store {

// Emptied whole, never trimmed, when a path is added to a full set.
inline constexpr std::size_t kGrantedAttachmentPathLimit = 512;

// Each path that resolves (links followed) is added in its canonical form, in order; one that
// does not is passed over. One batch is added under one lock.
void grant_dropped_paths(const std::vector<std::filesystem::path>& paths);
void grant_staged_attachment_paths(const std::vector<std::filesystem::path>& paths);
bool is_granted_attachment_path(const std::filesystem::path& canonical_path);

std::size_t granted_attachment_path_count();
void forget_granted_attachment_paths_for_testing();

}  // namespace nuvra::domain::chat_store
