/*
 * Pins folders by identity rather than by name, and makes scratch folders that are cleaned up only
 * while those identities still hold. The opener walks a path from the root without following links
 * and yields a handle and an identity; the workspace and scratch functions build on it. A
 * workspace is opened once, then checked again before a scratch folder is made in it. The scratch
 * guard remembers three identities and compares them all before deleting. The one piece of shared
 * state is an atomic run counter.
 */
#include "domain/sandbox/workspace_handles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include <fmt/core.h>

#include "domain/sandbox/image_guards.h"
#include "platform/volume_info.h"
#include "utils/hash.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace nuvra::sandbox {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrepareFailed = "workspace_sandbox_prepare_failed";
constexpr std::string_view kScratchName = ".nuvra-sandbox";

// Counts lead bytes and skips continuation bytes, so the text must be valid UTF-8, which the
// caller tests first. A two-byte letter counts as 1 unit and a four-byte emoji as 2.
std::size_t utf16_units(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if ((c & 0xC0) == 0x80) continue;
    units += c >= 0xF0 ? 2 : 1;  // a four-byte sequence is a surrogate pair
  }
  return units;
}

bool valid_component(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (!is_valid_utf8(name) || utf16_units(name) > 255) return false;
  if (name.ends_with(' ') || name.ends_with('.')) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080..U+009F arrive as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < name.size()) {
      // Only the lower part of the C2 range holds control characters. C2 85 is refused, while C2
      // A0, the no-break space, passes.
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
    if (std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  return true;
}

// Device and inode numbers stand in for the volume serial and file id. The inode fits the low
// half, so the high half stays 0.
DirectoryIdentity identity_of(const struct stat& st) {
  return DirectoryIdentity{static_cast<std::uint64_t>(st.st_dev), 0,
                           static_cast<std::uint64_t>(st.st_ino)};
}

// Existing, read without following a link, and a folder (a link is never one).
bool plain_directory(const fs::path& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Replaces the opener's detailed error with the one public code. The handle is dropped on return,
// so the result is a snapshot to compare with later, not a hold on the folder.
Result<DirectoryIdentity> identity_or_prepare_failed(const fs::path& path) {
  auto opened = open_directory_without_links(path);
  if (!opened) return fail(std::string(kPrepareFailed));
  return opened->identity;
}

std::atomic<std::uint64_t> g_run_counter{0};

}  // namespace

Result<OpenedDirectory> open_directory_without_links(const fs::path& path) {
  if (!path.is_absolute() || path.has_root_name()) return fail("not an absolute local path");
  int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail("the root folder cannot be opened");
  platform::FileHandle current(fd);
  bool last_is_file = false;
  // The first element of an absolute path is the root itself, which is already open, so the walk
  // begins at the second.
  for (auto it = std::next(path.begin()); it != path.end(); ++it) {
    const std::string name = it->native();
    if (name.empty() && std::next(it) == path.end()) break;  // trailing separator
    // Reached only when another component follows a file, so a file is accepted just as the last
    // element.
    if (last_is_file) return fail("a file on the way");
    if (!valid_component(name)) return fail("the name \"" + name + "\" is not allowed");
    // With O_PATH, O_NOFOLLOW opens the link itself instead of failing, so the link test on the
    // handle below is what refuses it.
    const int next = ::openat(current.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return fail(fmt::format("\"{}\" cannot be opened (errno {})", name, errno));
    platform::FileHandle child(next);
    struct stat st {};
    if (::fstat(next, &st) != 0) return fail("\"" + name + "\" cannot be read");
    if (S_ISLNK(st.st_mode)) return fail("\"" + name + "\" is a link");
    // A file with two or more hard links misses this branch and is refused by the next one, since
    // it is not a folder either.
    if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
      last_is_file = true;
    } else if (!S_ISDIR(st.st_mode)) {
      return fail("\"" + name + "\" is not a folder");
    }
    // The child becomes the base of the next openat, so renaming a parent meanwhile cannot
    // redirect the walk.
    current = std::move(child);
  }
  struct stat st {};
  if (::fstat(current.fd(), &st) != 0) return fail("the folder cannot be read");
  const auto facts = platform::volume_info().facts(path);
  if (!facts || !facts->local) return fail("not on a fixed local drive");
  if (!is_persistent_acl_file_system(*facts)) return fail("the drive does not keep access rights");
  return OpenedDirectory{std::move(current), identity_of(st)};
}

std::string workspace_identity_text(const DirectoryIdentity& identity) {
  return fmt::format("windows:{:016x}:{:016x}{:016x}", identity.volume_serial,
                     identity.file_id_high, identity.file_id_low);
}

Result<DirectoryIdentity> directory_identity(const fs::path& path) {
  return identity_or_prepare_failed(path);
}

// The opener also accepts a single-link file, so the folder test has to come first.
bool directory_identity_matches(const fs::path& path, const DirectoryIdentity& identity) {
  if (!plain_directory(path)) return false;
  auto taken = open_directory_without_links(path);
  return taken && taken->identity == identity;
}

Result<SandboxWorkspace> open_sandbox_workspace(std::string_view path, bool chat_shell) {
  const auto failed = [] { return fail(std::string(kPrepareFailed)); };
  if (path.empty()) return failed();
  const fs::path given(path);
  // Must precede the canonical call, which would follow a link and hide that the given path was
  // one.
  if (!plain_directory(given)) return failed();
  std::error_code ec;
  const fs::path canonical = fs::canonical(given, ec);
  if (ec || !fs::is_directory(canonical, ec) || !plain_directory(canonical)) return failed();
  // Taken from the path as given, so a link, a relative path or ".." anywhere in it fails, even
  // though the canonical path is what gets stored.
  NUVRA_TRY_LET(DirectoryIdentity identity, identity_or_prepare_failed(given));
  return SandboxWorkspace{canonical, identity, chat_shell};
}

Status check_sandbox_workspace_unchanged(const SandboxWorkspace& workspace) {
  if (!directory_identity_matches(workspace.path, workspace.identity))
    return fail(std::string(kPrepareFailed));
  return {};
}

std::string new_sandbox_run_ref(const SandboxWorkspace& workspace) {
  SipHasher h = sip_hasher_1_3();
  h.update_u64(workspace.identity.volume_serial);
  h.update_u64(16);
  // The 128-bit file id as its 16 little-endian bytes.
  h.update_u64(workspace.identity.file_id_low);
  h.update_u64(workspace.identity.file_id_high);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  // Shifted out by hand so that the bytes are little-endian on any machine.
  const char pid_bytes[4] = {static_cast<char>(pid), static_cast<char>(pid >> 8),
                             static_cast<char>(pid >> 16), static_cast<char>(pid >> 24)};
  h.update(std::string_view(pid_bytes, 4));
  // Gives calls within one clock tick different input.
  h.update_u64(g_run_counter.fetch_add(1));
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // Precise system time in 100 ns units, as nanoseconds in 16 bytes.
  const std::uint64_t value = nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos / 100) * 100;
  h.update_u64(value);
  h.update_u64(0);
  return fmt::format("run-{:016x}", h.finish());
}

// Disarms the source, so exactly one of the two guards removes the folders.
SandboxScratchDir::SandboxScratchDir(SandboxScratchDir&& other) noexcept
    : armed_(std::exchange(other.armed_, false)),
      workspace_(std::move(other.workspace_)),
      workspace_identity_(other.workspace_identity_),
      scratch_root_(std::move(other.scratch_root_)),
      scratch_identity_(other.scratch_identity_),
      run_dir_(std::move(other.run_dir_)),
      run_identity_(other.run_identity_) {}

// Any mismatch leaves everything in place, as the path may now lead to someone else's files. The
// parent comparisons also confirm that the three paths are still nested directly. Removal errors
// are ignored, and remove_all deletes links inside the run folder without following them.
SandboxScratchDir::~SandboxScratchDir() {
  if (!armed_) return;
  if (!directory_identity_matches(workspace_, workspace_identity_) ||
      !directory_identity_matches(scratch_root_, scratch_identity_) ||
      !directory_identity_matches(run_dir_, run_identity_) ||
      scratch_root_.parent_path() != workspace_ || run_dir_.parent_path() != scratch_root_)
    return;
  std::error_code ec;
  fs::remove_all(run_dir_, ec);
  fs::remove(scratch_root_, ec);  // only when empty: another run's folder keeps it
}

Result<SandboxScratchDir> create_sandbox_scratch_dir(const SandboxWorkspace& workspace) {
  const auto failed = [] { return fail(std::string(kPrepareFailed)); };
  // Comes before the first mkdir, so nothing is created in a folder that has replaced the
  // workspace.
  NUVRA_TRY(check_sandbox_workspace_unchanged(workspace));
  const fs::path root = workspace.path / kScratchName;
  struct stat st {};
  // lstat does not follow links, so a link under the scratch name counts as an existing non-folder
  // and is refused.
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno != ENOENT || ::mkdir(root.c_str(), 0700) != 0) return failed();
  } else if (!S_ISDIR(st.st_mode)) {
    return failed();
  }
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec || !path_is_under(workspace.path, canonical_root)) return failed();
  const fs::path run_dir = canonical_root / new_sandbox_run_ref(workspace);
  // mkdir fails when the name is taken, so an existing folder is never adopted and later deleted
  // as this run's own.
  if (::mkdir(run_dir.c_str(), 0700) != 0) return failed();
  if (!fs::is_directory(canonical_root, ec) || !fs::is_directory(run_dir, ec)) return failed();
  NUVRA_TRY_LET(DirectoryIdentity root_identity, identity_or_prepare_failed(canonical_root));
  NUVRA_TRY_LET(DirectoryIdentity run_identity, identity_or_prepare_failed(run_dir));
  // Filled only once both identities are known, because the destructor compares against them.
  // Returning it moves it into the result, which disarms this local.
  SandboxScratchDir guard;
  guard.armed_ = true;
  guard.workspace_ = workspace.path;
  guard.workspace_identity_ = workspace.identity;
  guard.scratch_root_ = canonical_root;
  guard.scratch_identity_ = root_identity;
  guard.run_dir_ = run_dir;
  guard.run_identity_ = run_identity;
  return guard;
}

}  // namespace nuvra::sandbox
