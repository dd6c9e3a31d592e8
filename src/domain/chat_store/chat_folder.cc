// Chat session folder path and the legacy folder move.
#include "domain/chat_store/chat_folder.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "domain/chat_store/json_compaction.h"
#include "utils/logging.h"

namespace nuvra::domain::chat_store {
namespace fs = std::filesystem;

namespace {

// Works out the folder of a chat thread and gathers folders of the same session key from older
// roots into the current one. resolve_chat_folder builds the name, then hands the legacy and the
// earlier root to move_thread_folders, which picks matching folders and passes them to
// move_chat_folder. That last step renames or merges and returns its first error, which the caller
// logs before going on with the next folder.
constexpr std::string_view kLogTarget = "nuvra::storage::sqlite::chat_store::chat_folder";

Status fs_error(const std::error_code& ec) { return fail("{}", ec.message()); }

}  // namespace

Status move_chat_folder(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link at the destination counts as
  // present and is not renamed over.
  if (!fs::exists(fs::symlink_status(destination, ec))) {
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return fs_error(ec);
    fs::rename(source, destination, ec);
    if (ec) return fs_error(ec);
    return ok();
  }
  // Entries are listed before anything moves, since renaming during iteration may or may not be
  // seen by the iterator.
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return fs_error(ec);
  for (const fs::directory_entry& entry : entries) {
    const fs::path target = destination / entry.path().filename();
    const fs::file_status here = fs::symlink_status(entry.path(), ec);
    const fs::file_status there = fs::symlink_status(target, ec);
    // Only two real directories are merged. In any other clash neither branch runs, so the source
    // entry stays and keeps its folder from being removed below.
    if (fs::is_directory(here) && fs::is_directory(there)) {
      NUVRA_TRY(move_chat_folder(entry.path(), target));
    } else if (!fs::exists(there)) {
      fs::rename(entry.path(), target, ec);
      if (ec) return fs_error(ec);
    }
  }
  if (fs::is_empty(source, ec) && !ec) fs::remove(source, ec);
  return ok();
}

namespace {

// The thread's folders (named by its session key, under any title) move from `from` to `chat`.
void move_thread_folders(const fs::path& from, const fs::path& chat, const std::string& key) {
  std::error_code ec;
  // Moving a root onto itself is pointless, so the same directory reached by two paths ends here.
  if (fs::equivalent(from, chat, ec)) return;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code status_ec;
    if (!fs::is_directory(it->symlink_status(status_ec))) continue;
    const std::string entry = it->path().filename().string();
    // For key "s1" this takes "s1" and "Old-title--s1" but not "Other--s2"; the dashes keep "xs1"
    // out.
    if (entry == key || entry.ends_with("--" + key)) found.push_back(it->path());
  }
  if (ec) return;
  std::sort(found.begin(), found.end());
  for (const fs::path& folder : found) {
    if (Status s = move_chat_folder(folder, chat / folder.filename()); !s) {
      log::log(log::Level::kWarn, kLogTarget,
               "[chat-folder] could not move a chat folder to the program's chat root: {}",
               s.error().text());
    }
  }
  if (fs::is_empty(from, ec) && !ec) fs::remove(from, ec);
}

}  // namespace

fs::path resolve_chat_folder(const ChatRoots& roots, const ChatThreadRecord& thread) {
  const std::string title = storage_slug(thread.title);
  const std::string key = storage_slug(thread.source_session_key);
  std::string name;
  if (!title.empty() && !key.empty()) {
    name = title + "--" + key;
  } else if (!title.empty() || !key.empty()) {
    name = title.empty() ? key : title;
  } else {
    name = "session";
  }
  const fs::path chat = roots.chat_root / "Chat";
  // Without a key no folder can be tied to this thread, so nothing is moved.
  if (key.empty()) return chat / name;
  // The legacy root goes first, so its copy wins over the earlier root's when both hold the same
  // file.
  for (const std::optional<fs::path>* root : {&roots.legacy_root, &roots.earlier_root}) {
    if (*root) move_thread_folders(**root / "Chat", chat, key);
  }
  return chat / name;
}

}  // namespace nuvra::domain::chat_store
