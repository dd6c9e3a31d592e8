// Sandbox VM storage: folder checks, the verified move, earlier copies.
#include "commands/sandbox/machine/vm_storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/sandbox/image_store.h"
#include "domain/sandbox/image_verification.h"
#include "domain/shared_helpers/sandbox_desktop_storage.h"
#include "platform/volume_info.h"
#include "storage/cache_governance.h"
#include "storage_plane/data_dir.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace nuvra::commands::sandbox {
namespace fs = std::filesystem;
namespace sh = domain::shared_helpers;
using storage::folder_size_bytes;
namespace json = boost::json;

namespace {

// Free bytes demanded on top of the measured image sizes, 1 GiB: images of 5,000,000,000 bytes
// need 6,073,741,824 free.
constexpr std::uint64_t kHeadroom = 1'073'741'824;

// Puts the code in brackets before the sentence, as in "[sandbox_storage_busy] A command is
// running in the VM.", so one string carries both the code and the text to show.
std::unexpected<std::string> failure(std::string_view code, std::string_view sentence) {
  return std::unexpected(fmt::format("[{}] {}", code, sentence));
}

// Open folder handles, closed when the operation ends.
class FolderHandles {
 public:
  FolderHandles() = default;
  // The source is cleared explicitly because each descriptor must have one owner; left in both
  // vectors it would be closed twice, and by then the number might belong to another file.
  FolderHandles(FolderHandles&& o) noexcept : fds_(std::move(o.fds_)) { o.fds_.clear(); }
  FolderHandles& operator=(FolderHandles&& o) noexcept {
    // Descriptors already held are closed first, or overwriting the vector would leak them.
    close_all();
    fds_ = std::move(o.fds_);
    o.fds_.clear();
    return *this;
  }
  ~FolderHandles() { close_all(); }
  void add(int fd) { fds_.push_back(fd); }
  // Takes over the other's descriptors without closing them; emptying the other list keeps its
  // destructor from doing so.
  void take(FolderHandles&& other) {
    fds_.insert(fds_.end(), other.fds_.begin(), other.fds_.end());
    other.fds_.clear();
  }
  void close_all() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
  // Hands the descriptors to the caller, who must close them from then on.
  std::vector<int> release() { return std::exchange(fds_, {}); }

 private:
  std::vector<int> fds_;
};

// Opens the folder and every ancestor without following links, on a fixed or removable local
// drive.
std::expected<FolderHandles, std::string> validate_sandbox_storage_folder(const fs::path& folder) {
  // A relative path is turned away before the shared helper, which does the link and drive checks,
  // is asked.
  if (!folder.is_absolute()) return failure("sandbox_storage_invalid", "The folder is not there.");
  auto held = sh::validate_sandbox_storage_folder(folder);
  if (!held) return std::unexpected(std::string(held.error().text()));
  FolderHandles handles;
  // The helper gives up ownership here, and from now on the returned FolderHandles closes the
  // descriptors. Keep that object alive for as long as the folders must stay open.
  for (int fd : held->release()) handles.add(fd);
  return handles;
}

// None means the volume is acceptable. The refusals run from general to specific, so a read-only
// network disk is reported as a network disk, and the format is judged last.
std::optional<std::string> volume_refusal(const fs::path& folder) {
  const auto facts = platform::volume_info().facts(folder);
  const auto text = [](std::string_view code, std::string_view sentence) {
    return std::optional<std::string>(fmt::format("[{}] {}", code, sentence));
  };
  if (!facts)
    return text("sandbox_storage_invalid", "The disk the folder is on could not be read.");
  if (!facts->local)
    return text("sandbox_storage_network", "Choose a folder on a disk connected to this computer.");
  if (facts->read_only) return text("sandbox_storage_read_only", "That disk is read-only.");
  // Lowercased first, so "NTFS" and "ReFS" match whatever case the platform reports.
  const std::string name = ascii_lowercase(facts->file_system_name);
  if (name == "ntfs" || name == "refs") return std::nullopt;
  return text("sandbox_storage_windows_format", "Choose a local NTFS or ReFS folder.");
}

// A path that does not resolve, for example because it does not exist, is used as written so that
// comparisons with it still work.
fs::path resolved_or_same(const fs::path& path) {
  std::error_code ec;
  auto resolved = fs::canonical(path, ec);
  return ec ? path : resolved;
}

// symlink_status looks at the entry itself, so a link to a folder is not a real folder here.
bool is_real_folder(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

bool has_entry(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  return !ec && it != fs::directory_iterator();
}

// Makes one level only; the parent must exist. A link counts as being in the way, even one that
// leads to a folder.
std::expected<void, std::string> ensure_folder(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) {
    // create_directory also returns false, without an error, when the folder appeared in the
    // meantime; that is accepted.
    if (!fs::create_directory(path, ec) && ec)
      return failure("sandbox_storage_write_failed", ec.message());
    return {};
  }
  if (status.type() == fs::file_type::directory) return {};
  return failure("sandbox_storage_invalid", "A file is in the way.");
}

// Success means the bytes were written and synced. A failure can leave a partial file at `to`; in
// a move it lies in the staging folder, which the guard removes.
std::expected<void, std::string> copy_file_durably(const fs::path& from, const fs::path& to) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a link.
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return failure("sandbox_storage_unreadable", std::strerror(errno));
  // O_EXCL refuses an existing file, so nothing is overwritten, and the new file can be read and
  // written by its owner alone.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    const std::string cause = std::strerror(errno);
    ::close(in);
    return failure("sandbox_storage_write_failed", cause);
  }
  std::array<char, 1 << 16> buffer;
  std::optional<std::string> problem;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      problem = std::strerror(errno);
      break;
    }
    // write may take less than it was given: if 40,000 of 65,536 bytes go out, `done` becomes
    // 40,000 and the next call sends the other 25,536. An interrupted call is repeated from the
    // same place.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        problem = std::strerror(errno);
        break;
      }
      done += w;
    }
    if (problem) break;
  }
  // Data still in the system's cache can fail to reach the disk, so the copy counts as good only
  // after fsync.
  if (!problem && ::fsync(out) != 0) problem = std::strerror(errno);
  ::close(in);
  ::close(out);
  if (problem) return failure("sandbox_storage_write_failed", *problem);
  return {};
}

// Recurses through folders and copies each file durably. A link anywhere in the tree fails the
// copy, and so does a destination folder that already exists, so two images cannot be merged into
// one.
std::expected<void, std::string> copy_tree_checked(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const auto status = fs::symlink_status(from, ec);
  if (ec) return failure("sandbox_storage_unreadable", ec.message());
  if (status.type() == fs::file_type::symlink)
    return failure("sandbox_storage_unreadable", "An image holds a link.");
  if (status.type() != fs::file_type::directory) return copy_file_durably(from, to);
  fs::create_directories(to.parent_path(), ec);
  if (ec) return failure("sandbox_storage_write_failed", ec.message());
  if (!fs::create_directory(to, ec))
    return failure("sandbox_storage_write_failed",
                   ec ? ec.message() : std::string("The destination folder already exists."));
  fs::directory_iterator it(from, ec);
  if (ec) return failure("sandbox_storage_unreadable", ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Skipping these does not upset the later signature comparison, because
    // sandbox_image_signature leaves such files out as well.
    if (is_skipped_metadata_file(name)) continue;
    if (auto copied = copy_tree_checked(it->path(), to / name); !copied) return copied;
  }
  // An error while stepping turns the iterator into the end iterator, so the loop just stops;
  // without this test a partly listed folder would pass as complete.
  if (ec) return failure("sandbox_storage_unreadable", ec.message());
  return {};
}

// Syncing the folder makes renames inside it durable, which syncing the files does not do. It is
// best effort: failures are not reported.
void flush_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

fs::path store_of(const fs::path& root) { return root / "runtime" / "sandbox-vm"; }
// Takes a store, not a root. For root /r the store is /r/runtime/sandbox-vm and the desktop store
// is /r/runtime/sandbox-vm/desktop/runtime/sandbox-vm, so it lies inside the store and one rename
// moves both.
fs::path desktop_store_of(const fs::path& store) {
  return store / "desktop" / "runtime" / "sandbox-vm";
}

// The folder at `path`, made with its missing parents when absent; a file or link in its
// place is refused.
std::expected<void, std::string> ensure_folder_with_parents(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  // Looked at before any error is considered, because a missing path may set the error code as
  // well.
  if (status.type() == fs::file_type::not_found) {
    fs::create_directories(path, ec);
    if (ec) return failure("sandbox_storage_write_failed", ec.message());
    return {};
  }
  if (status.type() == fs::file_type::directory) return {};
  return failure("sandbox_storage_invalid", "A file is in the way.");
}

// The image's file under `folder`, only when it lies inside `root` both by its text and once
// links in the folders above it are resolved.
std::optional<fs::path> image_inside(const SandboxImageEntry& e, const fs::path& folder,
                                     const fs::path& root) {
  if (fs::path(e.path).is_absolute()) return std::nullopt;
  // Normalised before comparing, so dots cannot hide the way out: with folder and root /s,
  // "images/../../x" becomes /x, whose relative form "../x" is refused. "images/a" passes, and "."
  // is refused because it names the root itself.
  const fs::path from = (folder / e.path).lexically_normal();
  const fs::path relative = from.lexically_relative(root.lexically_normal());
  if (relative.empty() || *relative.begin() == ".." || relative == ".") return std::nullopt;
  std::error_code ec;
  const fs::path resolved_root = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  // Resolves the parent but not the last name. A link in a folder above that leads out of the root
  // is caught here, and an image that is itself a link is refused later by copy_tree_checked.
  const fs::path resolved_parent = fs::weakly_canonical(from.parent_path(), ec);
  if (ec) return std::nullopt;
  const fs::path inside = (resolved_parent / from.filename()).lexically_relative(resolved_root);
  if (inside.empty() || *inside.begin() == "..") return std::nullopt;
  // The unresolved path is returned, since the caller derives the place inside the staging folder
  // from its text.
  return from;
}

}  // namespace

// Decides whether a move may replace what is at the destination. No store there is fine; an
// existing one is acceptable only in the default root or in a root the settings list as previous,
// because the move sets it aside and deletes it.
std::expected<void, std::string> check_destination_store(const fs::path& destination,
                                                         const SandboxStorageSettings& settings,
                                                         const fs::path& default_root) {
  const fs::path store = store_of(destination);
  std::error_code ec;
  const auto status = fs::symlink_status(store, ec);
  // Must precede the error test, since a missing store can set the error code too and is the
  // normal case.
  if (status.type() == fs::file_type::not_found) return {};
  if (ec) return failure("sandbox_storage_unreadable", ec.message());
  if (status.type() != fs::file_type::directory)
    return failure("sandbox_storage_windows_folder",
                   "The destination is redirected or is not a folder.");
  if (same_folder(destination, default_root)) return {};
  for (const auto& previous : settings.previous_storage_roots)
    if (same_folder(destination, previous)) return {};
  return failure("sandbox_storage_occupied", "The destination already contains a store.");
}

// These are the files macOS leaves in folders: ".DS_Store" and names starting with "._", such as
// "._disk". ".DS_Store2" is not skipped.
bool is_skipped_metadata_file(std::string_view name) {
  return name == ".DS_Store" || (name.size() >= 2 && name.starts_with("._"));
}

// Equal text is enough, even when neither folder exists. Different spellings match only if both
// resolve to one place: /a/b/../c equals /a/c while they exist, and differs from it once they are
// gone.
bool same_folder(const fs::path& a, const fs::path& b) {
  if (a == b || a.native() == b.native()) return true;
  std::error_code ea, eb;
  const auto ra = fs::canonical(a, ea);
  const auto rb = fs::canonical(b, eb);
  return !ea && !eb && ra == rb;
}

// Accepts two forms of state.json: a list under "images", where each entry carries a signature,
// and a slot form marked by "schemaVersion". A missing file means a store without images; an
// object with neither member also gives an empty list.
std::expected<std::vector<SandboxImageEntry>, std::string> read_sandbox_store_images(
    const fs::path& store) {
  std::ifstream in(store / "state.json");
  if (!in) return std::vector<SandboxImageEntry>{};
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  const auto state = json::parse(text.str(), ec);
  const auto* images =
      !ec && state.is_object() ? state.get_object().if_contains("images") : nullptr;
  if (ec || !state.is_object() || (images && !images->is_array()))
    return failure("sandbox_storage_unreadable", "The store's state cannot be read.");
  std::vector<SandboxImageEntry> out;
  if (!images && state.get_object().contains("schemaVersion")) {
    // The slot form, read as the image store reads it: each slot's folder is
    // images/<architecture>/<identity>.
    const auto opened = nuvra::sandbox::open_sandbox_image_store(store);
    const auto slots = nuvra::sandbox::read_sandbox_image_store_state(opened);
    if (!slots) return failure("sandbox_storage_unreadable", "The store's state cannot be read.");
    // At most three entries come out. The signature stays empty and the slot is filled in, which
    // is what later makes copy_matches use the verifier.
    for (const auto& slot : {slots->current, slots->last_known_good, slots->candidate}) {
      if (!slot) continue;
      const std::string path =
          nuvra::sandbox::sandbox_image_dir(opened, slot->architecture, slot->identity)
              .lexically_relative(store)
              .generic_string();
      // Two slots may name the same image, and it should be listed, measured and copied once.
      if (std::any_of(out.begin(), out.end(), [&](const auto& e) { return e.path == path; }))
        continue;
      out.push_back({slot->identity, path, {}, *slot});
    }
    return out;
  }
  if (images)
    for (const auto& item : images->get_array()) {
      const auto* o = item.if_object();
      const auto* id = o ? o->if_contains("id") : nullptr;
      const auto* path = o ? o->if_contains("path") : nullptr;
      const auto* signature = o ? o->if_contains("signature") : nullptr;
      // One malformed entry rejects the whole state, because leaving it out would move the store
      // without one of its images.
      if (!id || !id->is_string() || !path || !path->is_string() || !signature ||
          !signature->is_string())
        return failure("sandbox_storage_unreadable", "The store's state cannot be read.");
      out.push_back({std::string(id->get_string()), std::string(path->get_string()),
                     std::string(signature->get_string())});
    }
  // The list form is held to the same maximum of three that the slot form has by its nature.
  if (out.size() > 3)
    return failure("sandbox_storage_unreadable", "The store's state cannot be read.");
  return out;
}

// Hashes a manifest with one line per file: relative path, a NUL, the SHA-256 of the contents, a
// newline. Changing, renaming, adding or removing a file changes the result, while empty folders
// and skipped metadata files do not count.
std::expected<std::string, std::string> sandbox_image_signature(const fs::path& folder) {
  std::vector<std::pair<std::string, fs::path>> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink()) return failure("sandbox_storage_unreadable", "An image holds a link.");
    if (it->is_regular_file() && !is_skipped_metadata_file(it->path().filename().string()))
      files.emplace_back(fs::relative(it->path(), folder).generic_string(), it->path());
  }
  if (ec) return failure("sandbox_storage_unreadable", ec.message());
  // Directory order is unspecified, so the copy could list its files differently from the source;
  // sorting by relative path makes the two manifests comparable.
  std::sort(files.begin(), files.end());
  std::string manifest;
  for (const auto& [relative, path] : files) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    if (!in && !in.eof())
      return failure("sandbox_storage_unreadable", "An image file cannot be read.");
    // A path cannot contain NUL, so it marks without doubt where the name ends and the hash
    // begins.
    manifest += relative + '\0' + sha256_hex_of_bytes(bytes.str()) + '\n';
  }
  return "sha256:" + sha256_hex_of_bytes(manifest);
}

fs::path current_storage_root(const SandboxStorageSettings& settings) {
  return storage_root_or_default(settings, storage_plane::data_dir());
}

fs::path storage_root_or_default(const SandboxStorageSettings& settings,
                                 const fs::path& default_root) {
  return settings.storage_root ? fs::path(*settings.storage_root) : default_root;
}

// Returns the resolved path as text, not the path that was typed. The folder's handles stay open
// until the function returns, so they cover the later steps as well.
std::expected<std::string, std::string> validate_storage_destination(const std::string& folder) {
  const fs::path path(folder);
  if (folder.empty() || !path.is_absolute())
    return failure("sandbox_storage_invalid", "Choose a folder.");
  auto handles = validate_sandbox_storage_folder(path);
  if (!handles) return std::unexpected(handles.error());
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec) return failure("sandbox_storage_invalid", "The folder is not there.");
  if (status.type() != fs::file_type::directory)
    return failure("sandbox_storage_invalid", "That is not a folder.");
  // The place rules below need the real location; judged by its text, a link could lead into a
  // forbidden folder unnoticed.
  const auto resolved = fs::canonical(path, ec);
  if (ec) return failure("sandbox_storage_invalid", "The folder cannot be read.");
  if (path_is_under(resolved_or_same(storage_plane::data_dir()), resolved))
    return failure("sandbox_storage_invalid", "That folder is inside Nuvra's own folder.");
  // Without HOME only the iCloud Drive rule is skipped; the rule about the projects folder still
  // applies.
  const auto home = std::getenv("HOME");
  if (path_is_under(resolved_or_same(storage_plane::work_root()), resolved) ||
      (home &&
       path_is_under(resolved_or_same(fs::path(home) / "Library" / "Mobile Documents"), resolved)))
    return failure("sandbox_storage_invalid",
                   "Choose a folder outside your Nuvra projects and iCloud Drive.");
  if (auto refused = volume_refusal(resolved)) return std::unexpected(*refused);
  const std::string text = resolved.string();
  // A NUL would cut the path short wherever it is passed on as a C string, and text that is not
  // UTF-8 is refused as well.
  if (!is_valid_utf8(text) || text.find('\0') != std::string::npos)
    return failure("sandbox_storage_invalid", "The folder name cannot be used.");
  return text;
}

// None means the folder can be used, otherwise the text is the refusal. The handles close on
// return, so nothing stays held for the caller.
std::optional<std::string> check_sandbox_storage_root(const fs::path& folder) {
  auto handles = validate_sandbox_storage_folder(folder);
  if (!handles) return handles.error();
  return volume_refusal(folder);
}

// Example: with previous roots A and B, current root B and default D, the candidates are A, B and
// D. B is dropped as current, and A and D are listed if each has a real store folder, D flagged as
// the default.
std::vector<PreviousStorageCopy> list_previous_storage_copies(
    const SandboxStorageSettings& settings, const fs::path& default_root) {
  const fs::path current = storage_root_or_default(settings, default_root);
  std::vector<fs::path> candidates(settings.previous_storage_roots.begin(),
                                   settings.previous_storage_roots.end());
  if (std::none_of(candidates.begin(), candidates.end(),
                   [&](const fs::path& c) { return same_folder(c, default_root); }))
    candidates.push_back(default_root);
  std::vector<PreviousStorageCopy> out;
  std::vector<fs::path> taken;
  for (const auto& c : candidates) {
    if (same_folder(c, current)) continue;
    // Two settings entries can spell the same folder differently; the first one listed stands for
    // both.
    if (std::any_of(taken.begin(), taken.end(),
                    [&](const fs::path& t) { return same_folder(t, c); }))
      continue;
    if (!is_real_folder(store_of(c))) continue;
    taken.push_back(c);
    out.push_back(
        {utf8_lossy(c.string()), folder_size_bytes(store_of(c)), same_folder(c, default_root)});
  }
  return out;
}

// Any entry under "runs" counts as a run in progress; a missing folder means there is none.
bool sandbox_runs_in_progress(const fs::path& store) { return has_entry(store / "runs"); }

namespace {

// Entries from the list form are compared with their recorded signature. Slot entries have none,
// so the image verifier checks the copy against the slot's identity, architecture and release
// sequence; without a verifier the copy does not match.
bool copy_matches(const SandboxImageEntry& entry, const fs::path& copy) {
  if (!entry.slot) {
    auto signature = sandbox_image_signature(copy);
    return signature && *signature == entry.signature;
  }
  const auto verifier = nuvra::sandbox::sandbox_image_verifier();
  return verifier && nuvra::sandbox::verify_installed_sandbox_image(
                         *verifier, entry.slot->identity, entry.slot->architecture,
                         entry.slot->release_sequence, copy);
}

}  // namespace

// Builds a complete store in the staging folder: the state file first, then the desktop
// component's folders and state, then the images. It stops at the first failure and leaves what it
// made, which the caller's staging guard clears away.
std::expected<void, std::string> copy_sandbox_storage(const SandboxStorageCopyPlan& plan) {
  if (auto made = ensure_folder_with_parents(plan.staging_root); !made) return made;
  std::error_code ec;
  // symlink_status makes a link at state.json count as present, so the copy is tried and fails on
  // it instead of quietly going on without a state.
  if (fs::exists(fs::symlink_status(plan.source_root / "state.json", ec)))
    if (auto c =
            copy_file_durably(plan.source_root / "state.json", plan.staging_root / "state.json");
        !c)
      return c;
  const fs::path staged_desktop = desktop_store_of(plan.staging_root);
  if (plan.desktop_source) {
    for (const auto& f :
         {plan.staging_root / "desktop", plan.staging_root / "desktop" / "runtime", staged_desktop})
      if (auto made = ensure_folder(f); !made) return made;
    // Unlike the store's own state file, the desktop component's must be there.
    if (auto c =
            copy_file_durably(*plan.desktop_source / "state.json", staged_desktop / "state.json");
        !c)
      return c;
  }
  // Shared by both copy_images calls. An image already copied has to be skipped, since
  // copy_tree_checked fails on a destination folder that exists.
  std::vector<fs::path> copied;
  const auto copy_images = [&](const std::vector<SandboxImageEntry>& entries,
                               const fs::path& folder, const fs::path& root,
                               const fs::path& to) -> std::expected<void, std::string> {
    for (const auto& e : entries) {
      const auto from = image_inside(e, folder, root);
      if (!from) return failure("sandbox_storage_unreadable", "An image is outside the store.");
      if (std::find(copied.begin(), copied.end(), *from) != copied.end()) continue;
      copied.push_back(*from);
      // The image keeps its path relative to the image folder, so the paths in the copied
      // state.json still lead to it in the new store.
      const fs::path relative = from->lexically_relative(folder.lexically_normal());
      if (auto c = copy_tree_checked(*from, to / relative); !c) return c;
      // The copy is verified rather than the source, which catches both a damaged original and
      // damage done while copying.
      if (!copy_matches(e, to / relative))
        return failure("sandbox_storage_verify_failed",
                       "A copied image did not match its signature.");
    }
    return {};
  };
  if (auto c = copy_images(plan.store_images, plan.store_image_folder, plan.source_root,
                           plan.staging_root);
      !c)
    return c;
  if (!plan.desktop_source) return {};
  return copy_images(plan.desktop_images, plan.desktop_image_folder, *plan.desktop_source,
                     staged_desktop);
}

SandboxStorageStagingGuard::SandboxStorageStagingGuard(fs::path staging, std::shared_ptr<bool> kept)
    : staging_(std::move(staging)), kept_(std::move(kept)) {}

SandboxStorageStagingGuard::~SandboxStorageStagingGuard() {
  // Descriptors are closed first, then the staging folder is removed unless the shared flag says
  // it was kept. A null flag counts as not kept, so the default is to clean up.
  for (int fd : descriptors_) ::close(fd);
  if (!kept_ || !*kept_) remove_quietly(staging_);
}

// Ownership passes to the guard; the caller must not close these descriptors.
void SandboxStorageStagingGuard::hold(std::vector<int> descriptors) {
  descriptors_.insert(descriptors_.end(), descriptors.begin(), descriptors.end());
}

// Copies the store to the new root, verifies it, then swaps it in by rename. The source is left as
// it was and becomes a previous copy. The new settings are only returned, so the caller must save
// them. No destination means back to the default root.
std::expected<StorageMove, std::string> relocate_sandbox_vm_storage(
    const SandboxStorageSettings& settings, const std::optional<std::string>& destination,
    const fs::path& default_root) {
  const fs::path current = storage_root_or_default(settings, default_root);
  const fs::path target_root = destination ? fs::path(*destination) : default_root;
  {
    std::error_code ec1, ec2;
    const auto rc = fs::canonical(current, ec1);
    const auto rd = fs::canonical(target_root, ec2);
    // Compared after resolving, so another spelling of the current root or a link to it is also
    // refused.
    if (!ec1 && !ec2 && rc == rd)
      return failure("sandbox_storage_same", "The VM's files are already there.");
  }
  if (!is_real_folder(current) && !fs::is_directory(current))
    return failure("sandbox_storage_unavailable", "The folder the VM's files are in is not there.");
  // Both roots stay open from here until the move ends or fails.
  FolderHandles handles;
  for (const auto& folder : {current, target_root}) {
    auto opened = validate_sandbox_storage_folder(folder);
    if (!opened) return std::unexpected(opened.error());
    handles.take(std::move(*opened));
  }
  {
    std::optional<fs::path> deepest;
    // Tries the deepest folder first and validates the first that exists. A store that was never
    // made falls back to runtime or the root, while a link in place of one of them is found and
    // refused.
    for (const auto& candidate : {store_of(current), current / "runtime", current}) {
      std::error_code ec;
      const auto status = fs::symlink_status(candidate, ec);
      if (status.type() == fs::file_type::not_found) continue;
      if (ec) return failure("sandbox_storage_unreadable", ec.message());
      deepest = candidate;
      break;
    }
    if (!deepest) return failure("sandbox_storage_invalid", "The selected folder is missing.");
    auto opened = validate_sandbox_storage_folder(*deepest);
    if (!opened) return std::unexpected(opened.error());
    handles.take(std::move(*opened));
  }
  // Done before anything is measured or copied, so an occupied destination costs no time; it is
  // repeated right before the swap.
  if (auto checked = check_destination_store(target_root, settings, default_root); !checked)
    return std::unexpected(checked.error());

  const fs::path store = store_of(current);
  auto images = read_sandbox_store_images(store);
  if (!images) return std::unexpected(images.error());
  const fs::path desktop_store = desktop_store_of(store);
  // The desktop component takes part only if it has a state file, which copy_sandbox_storage then
  // requires.
  const bool has_desktop = fs::exists(desktop_store / "state.json");
  std::vector<SandboxImageEntry> desktop_images;
  if (has_desktop) {
    auto read = read_sandbox_store_images(desktop_store);
    if (!read) return std::unexpected(read.error());
    desktop_images = std::move(*read);
  }
  // Images must not change while they are copied, so a run in either store stops the move. The
  // vm-egress folder is looked up under the default root wherever the store itself is.
  if (sandbox_runs_in_progress(store) || (has_desktop && sandbox_runs_in_progress(desktop_store)) ||
      has_entry(default_root / "runtime" / "vm-egress"))
    return failure("sandbox_storage_busy", "A command is running in the VM.");

  std::uint64_t needed = 0;
  const auto add = [&](std::uint64_t bytes) {
    // The sum stops at the largest value instead of wrapping round: with 10 left before the limit,
    // adding 20 gives the maximum, which then fails the space test. A wrapped sum would look small
    // and pass.
    needed = bytes > std::numeric_limits<std::uint64_t>::max() - needed
                 ? std::numeric_limits<std::uint64_t>::max()
                 : needed + bytes;
  };
  for (const auto& e : *images) add(storage::path_size_bytes(store / e.path));
  for (const auto& e : desktop_images) add(storage::path_size_bytes(desktop_store / e.path));
  const auto free = platform::volume_info().free_bytes(target_root);
  if (!free)
    return failure("sandbox_storage_invalid", "The folder's free space could not be read.");
  const std::uint64_t wanted = needed > std::numeric_limits<std::uint64_t>::max() - kHeadroom
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : needed + kHeadroom;
  if (*free < wanted)
    return failure("sandbox_storage_space",
                   fmt::format("{} bytes are needed and {} are free.", needed, *free));

  const fs::path runtime = target_root / "runtime";
  // Remembered before the folder is made, so a failed move removes only a runtime folder it
  // created itself.
  const bool runtime_existed = fs::exists(runtime);
  if (auto made = ensure_folder(runtime); !made) return std::unexpected(made.error());
  std::optional<SandboxStorageStagingGuard> guard;
  // Every failure from here on must go through this. The guard is reset first because it deletes
  // the staging folder, and only then can the runtime folder be empty enough to remove.
  auto release = [&] {
    guard.reset();
    handles.close_all();
    std::error_code ec;
    if (!runtime_existed && fs::is_empty(runtime, ec)) fs::remove(runtime, ec);
  };
  // The runtime folder may have just been made or have been there already; either way it is opened
  // without following links and held with the others.
  if (auto opened = validate_sandbox_storage_folder(runtime); !opened) {
    release();
    return std::unexpected(opened.error());
  } else {
    handles.take(std::move(*opened));
  }
  std::string uuid = new_uuid_v4();
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
  // Staging and set-aside folders sit next to the final store, so putting it in place is a rename
  // and not another copy. The UUID without its dashes, 32 characters, keeps the names of separate
  // moves apart.
  const fs::path staging = runtime / (".sandbox-vm-moving-" + uuid);
  const fs::path aside = runtime / (".sandbox-vm-replaced-" + uuid);
  const auto kept = std::make_shared<bool>(false);
  // Set up before the first byte is copied, so any early exit clears the staging folder. The flag
  // is shared so that it can be flipped here while the guard holds it.
  guard.emplace(staging, kept);
  guard->hold(handles.release());

  // Copy and verify every image into the staging folder before anything is renamed.
  SandboxStorageCopyPlan plan;
  plan.staging_root = staging;
  plan.source_root = store;
  if (has_desktop) plan.desktop_source = desktop_store;
  plan.store_images = *images;
  plan.store_image_folder = store;
  plan.desktop_images = desktop_images;
  plan.desktop_image_folder = desktop_store;
  if (auto staged = copy_sandbox_storage(plan); !staged) {
    release();
    return std::unexpected(staged.error());
  }

  const fs::path target = store_of(target_root);
  bool set_aside = false;
  if (fs::exists(fs::symlink_status(target))) {
    // Copying can take long, and a store may have appeared meanwhile, so the rule is applied again
    // to what is there now.
    if (auto checked = check_destination_store(target_root, settings, default_root); !checked) {
      release();
      return std::unexpected(checked.error());
    }
    std::error_code ec;
    // The old store is renamed rather than deleted, so it can be put back if the next step fails.
    fs::rename(target, aside, ec);
    if (ec) {
      release();
      return failure("sandbox_storage_write_failed", ec.message());
    }
    set_aside = true;
  }
  {
    std::error_code ec;
    fs::rename(staging, target, ec);
    if (ec) {
      std::error_code ignored;
      // Puts the old store back, so a failed swap leaves the destination as it was. The original
      // error is the one reported, whatever this rename gives.
      if (set_aside) fs::rename(aside, target, ignored);
      release();
      return failure("sandbox_storage_write_failed", ec.message());
    }
  }
  *kept = true;
  // Deleted only now that the new store is in place. If nothing was set aside this does nothing,
  // and a failure to delete does not undo the move.
  remove_quietly(aside);
  flush_folder(runtime);
  guard.reset();
  handles.close_all();

  StorageMove out;
  out.settings = settings;
  out.settings.storage_root = destination;
  auto& previous = out.settings.previous_storage_roots;
  // Example: moving from A to B with previous roots [B] first gives [B, A], then B is erased as
  // the new current root, leaving [A].
  if (std::none_of(previous.begin(), previous.end(),
                   [&](const std::string& p) { return same_folder(p, current); }))
    previous.push_back(current.string());
  std::erase_if(previous, [&](const std::string& p) { return same_folder(p, target_root); });
  // The size measured before the copy, without the headroom.
  out.bytes_copied = needed;
  return out;
}

// Deletes only a store that list_previous_storage_copies reports, and works with the path from
// that list, so an arbitrary folder name from the caller is refused. Returns the bytes the store
// took up.
std::expected<std::uint64_t, std::string> remove_previous_storage_copy(
    const SandboxStorageSettings& settings, const fs::path& default_root,
    const std::string& folder) {
  const auto copies = list_previous_storage_copies(settings, default_root);
  const auto found = std::find_if(copies.begin(), copies.end(), [&](const PreviousStorageCopy& c) {
    return same_folder(c.path, folder);
  });
  if (found == copies.end()) {
    // Separates the folder in use from one that is no copy at all, so the user gets a fitting
    // sentence.
    if (same_folder(folder, storage_root_or_default(settings, default_root)))
      return failure("sandbox_storage_same", "The VM uses those files.");
    return failure("sandbox_storage_invalid", "That is not an old copy of the VM's files.");
  }
  auto handles = validate_sandbox_storage_folder(fs::path(found->path));
  if (!handles) return std::unexpected(handles.error());
  const fs::path store = store_of(found->path);
  std::error_code ec;
  const auto status = fs::symlink_status(store, ec);
  // The store may have vanished since it was listed; nothing is left to delete, so 0 bytes are
  // reported as success.
  if (ec || status.type() == fs::file_type::not_found) return std::uint64_t{0};
  if (status.type() != fs::file_type::directory)
    return failure("sandbox_storage_invalid", "The old files are not a folder.");
  if (sandbox_runs_in_progress(store))
    return failure("sandbox_storage_busy", "A command is using the old files.");
  // Measured first, because after the removal there is nothing left to measure.
  const std::uint64_t bytes = folder_size_bytes(store);
  fs::remove_all(store, ec);
  if (ec) return failure("sandbox_storage_write_failed", ec.message());
  // The default root keeps its runtime folder, where vm-egress also lives. Elsewhere the folder
  // goes too when, say, a .DS_Store file is all that remains in it.
  if (fs::path(found->path) != default_root) {
    const fs::path runtime = fs::path(found->path) / "runtime";
    bool only_metadata = true;
    for (fs::directory_iterator it(runtime, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      if (!it->is_regular_file() || !is_skipped_metadata_file(it->path().filename().string()))
        only_metadata = false;
    if (only_metadata) fs::remove_all(runtime, ec);
  }
  return bytes;
}

// Looks at the disk on each call and changes nothing. Without a chosen root, `available` keeps the
// value StorageOverview starts with.
StorageOverview storage_overview(const SandboxStorageSettings& settings) {
  StorageOverview out;
  out.storage_root = settings.storage_root;
  out.previous = list_previous_storage_copies(settings, storage_plane::data_dir());
  // The storage problem check of the settings: a set root whose folder fails the check.
  if (settings.storage_root) out.available = fs::is_directory(*settings.storage_root);
  return out;
}

}  // namespace nuvra::commands::sandbox
