// Folder removal notices through inotify.
#include "platform/folder_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

namespace nuvra::platform {
namespace {

// These bits concern the watched folder itself; the next ones concern an entry inside it and carry
// that entry's name.
constexpr std::uint32_t kSelfGone = IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t kEntryGone = IN_DELETE | IN_MOVED_FROM;

// Copying this copies the descriptor number, not the descriptor, so both copies refer to the same
// inotify instance.
struct Watches {
  int fd = -1;
  int folder = -1;       // the folder itself, and its entry on the way to the file
  int file_folder = -1;  // the file's own folder, and the file's entry
  std::string first_entry;
  std::string file_name;
};

// For folder /w and file /w/a/f, first_entry is "a" and file_name is "f". Losing "a" from /w or
// "f" from /w/a counts; losing another entry does not.
bool removes(const Watches& w, const inotify_event& event) {
  // The kernel sends IN_IGNORED and IN_UNMOUNT unasked; after either the watch reports nothing
  // more, so both count as removal.
  if ((event.mask & (kSelfGone | IN_IGNORED | IN_UNMOUNT)) != 0) return true;
  if ((event.mask & kEntryGone) == 0 || event.len == 0) return false;
  const std::string_view name(event.name);
  if (event.wd == w.folder && name == w.first_entry) return true;
  return event.wd == w.file_folder && name == w.file_name;
}

void watch_until_gone(Watches w, const std::function<void()>& on_gone) {
  // Events are read in place, hence the alignment. The buffer must hold at least one event with
  // the longest file name, or read fails.
  alignas(inotify_event) std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(w.fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // A watch that can no longer be read says nothing: the periodic look still stops the work.
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      if (removes(w, *event)) {
        // Runs on the watching thread, at most once, since the loop ends here.
        on_gone();
        return;
      }
      // `len` includes the padding after the name, so this lands on the next event.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

}  // namespace

Status watch_folder_removal(const std::filesystem::path& folder,
                            const std::filesystem::path& kept_file, std::function<void()> on_gone) {
  Watches w;
  const std::filesystem::path relative = kept_file.lexically_relative(folder);
  // A purely lexical test: the result is empty when no relative path can be formed, and starts
  // with ".." when the file lies outside.
  if (relative.empty() || *relative.begin() == "..") {
    return fail("{} does not lie below {}", kept_file.string(), folder.string());
  }
  w.first_entry = relative.begin()->string();
  w.file_name = kept_file.filename().string();
  w.fd = ::inotify_init1(IN_CLOEXEC);
  if (w.fd < 0) return fail("inotify_init1 failed: {}", std::strerror(errno));
  w.folder = ::inotify_add_watch(w.fd, folder.c_str(), kSelfGone | kEntryGone | IN_ONLYDIR);
  if (w.folder < 0) {
    const int err = errno;
    ::close(w.fd);
    return fail("watch {} failed: {}", folder.string(), std::strerror(err));
  }
  // A file directly in the folder needs no second watch; both roles then share one.
  w.file_folder = w.folder;
  if (kept_file.parent_path() != folder) {
    w.file_folder = ::inotify_add_watch(w.fd, kept_file.parent_path().c_str(),
                                        kSelfGone | kEntryGone | IN_ONLYDIR);
    if (w.file_folder < 0) {
      const int err = errno;
      ::close(w.fd);
      return fail("watch {} failed: {}", kept_file.parent_path().string(), std::strerror(err));
    }
  }
  // The thread outlives this call, so it owns copies of the watches and the callback. Whatever the
  // callback refers to must live as long.
  std::thread([w, on_gone = std::move(on_gone)] { watch_until_gone(w, on_gone); }).detach();
  return ok();
}

}  // namespace nuvra::platform
