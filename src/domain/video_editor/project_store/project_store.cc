// The video project document store: paths, checks, content hash, lock and atomic writer.
#include "domain/video_editor/project_store/project_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "platform/host_processes.h"
#include "storage/atomic_file.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::video_editor::project_store {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Keeps each video project as one JSON document under its workspace folder, and builds, checks,
// hashes, loads, writes and locks it. A load runs from path to text to parsed value to checks, and
// the stored content hash is computed again on the way, so a document changed without a new hash
// is refused. Commits are guarded by a lock directory whose owner file tells a living holder from
// a dead one. Loading and writing do not take that lock themselves: a caller that reads, changes
// and writes back must hold a VideoProjectLock across all three steps.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Looser in characters than validate_video_project_id but stricter about blanks: "rev.1:a" passes,
// while " rev" fails because nothing is trimmed. The slash is refused, so an id cannot add a path
// level.
bool is_critic_identifier(std::string_view id) {
  if (id.empty() || id.size() > 160) return false;
  for (char c : id) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

std::optional<std::string> workspace_root(const ProjectWorkspace& workspace) {
  if (!workspace.workspace_root) return std::nullopt;
  return non_blank(std::string_view(*workspace.workspace_root));
}

// The lock's owner: this process's id and start time, so a lock left by a dead process can be
// told from one held by a slow commit.
struct LockOwner {
  std::uint64_t pid = 0;
  // In seconds. A process id can be used again after its holder dies, so the pid counts only
  // together with this start time.
  std::uint64_t start_time = 0;
};

// An empty result means the process could not be read. The staleness check takes that as a dead
// holder, and write_lock_owner takes it as nothing to record.
std::optional<std::uint64_t> process_start_time(std::uint64_t pid) {
  auto process = platform::read_host_process(static_cast<std::uint32_t>(pid));
  if (!process) return std::nullopt;
  return process->start_time_seconds;
}

// A missing file, invalid UTF-8, torn JSON, a negative or fractional number and pid 0 all give the
// same empty result. Callers therefore see either a complete owner or none.
std::optional<LockOwner> read_lock_owner(const fs::path& lock_path) {
  auto text = read_utf8_file(lock_path / kVideoProjectLockOwnerName);
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed) return std::nullopt;
  auto pid = unsigned_value(member(*parsed, "pid"));
  auto start = unsigned_value(member(*parsed, "startTime"));
  if (!pid || !start || *pid == 0) return std::nullopt;
  return LockOwner{*pid, *start};
}

// A readable owner settles the question alone and the age is not looked at: a lock 600 s old with
// a living owner is held, one 1 s old with a dead owner is stale. The age counts only without an
// owner.
bool lock_is_stale(const fs::path& lock_path, fs::file_time_type modified) {
  if (auto owner = read_lock_owner(lock_path)) {
    auto started = process_start_time(owner->pid);
    // A process with the same pid but another start time is a later one that was given the number
    // again, so the holder is gone.
    return !started || *started != owner->start_time;
  }
  // A modification time in the future, as after the clock was set back, counts as held. The cast
  // drops fractions: 60.9 s becomes 60 and is held, 61 s is stale.
  auto now = fs::file_time_type::clock::now();
  // Whole seconds: a lock exactly a minute old is still held.
  return now >= modified &&
         std::chrono::duration_cast<std::chrono::seconds>(now - modified) > std::chrono::seconds(60);
}

// The owner file, not flushed: a torn one reads as none, and the lock then falls back to the
// age rule.
void write_lock_owner(const fs::path& folder) {
  const std::uint64_t pid = static_cast<std::uint64_t>(::getpid());
  auto started = process_start_time(pid);
  // Without a start time no owner file is written at all, since a pid alone could later match an
  // unrelated process.
  if (!started) return;
  bj::object owner{{"pid", pid}, {"startTime", *started}};
  std::ofstream out(folder / kVideoProjectLockOwnerName, std::ios::binary | std::ios::trunc);
  out << json::write(owner, json::Style::kCompact);
}

// Staged or released lock folders of holders killed on the way; only those whose owner is gone.
void sweep_lock_leftovers(const fs::path& directory) {
  // The trailing dot keeps the live lock directory itself out of the sweep, as its name ends where
  // the prefix has its dot.
  const std::string prefix = std::string(kVideoProjectLockName) + ".";
  std::error_code ec;
  // The error_code forms end the loop on a listing error instead of throwing. What is left over
  // then waits for a later lock to sweep it.
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    auto owner = read_lock_owner(it->path());
    // An empty start time never equals a stored one, so a dead owner's folder goes on to removal
    // and only a living owner's folder is skipped.
    if (owner && process_start_time(owner->pid) == owner->start_time) continue;
    // A ".tmp" folder without an owner may belong to a process that is between mkdir and writing
    // its owner file, so it stays. A ".released" one has already left the lock path and nobody
    // will need it again.
    if (!owner && !name.ends_with(".released")) continue;
    // Kept apart from ec, which is the loop condition: one folder that cannot be removed must not
    // stop the sweep.
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

Status make_directories(const fs::path& folder) {
  std::error_code ec;
  // The result is judged by ec, because the return value is also false when the folder was there
  // already.
  fs::create_directories(folder, ec);
  if (ec) {
    return fail(
        fmt::format("create Video Project directory failed ({}): {}", folder.string(), ec.message()));
  }
  return ok();
}

}  // namespace

std::optional<std::string> non_blank(std::optional<std::string_view> text) {
  return trimmed_non_blank_owned(text);
}

// Gives null for a value that is not an object, so callers need no type check first. The pointer
// leads into the given value and is valid only while that value lives unchanged.
const bj::value* member(const bj::value& value, std::string_view key) {
  const auto* object = value.if_object();
  if (!object) return nullptr;
  return object->if_contains(key);
}

std::optional<std::string> string_member(const bj::value& value, std::string_view key) {
  const auto* found = member(value, key);
  if (!found || !found->is_string()) return std::nullopt;
  return std::string(found->get_string());
}

const bj::object* object_member(const bj::value& value, std::string_view key) {
  const auto* found = member(value, key);
  return found ? found->if_object() : nullptr;
}

// The same number may be held as int64 or as uint64, so both kinds are taken: 7 gives 7 in either
// form, while -1 and 7.0 give nothing.
std::optional<std::uint64_t> unsigned_value(const bj::value* value) {
  if (!value) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) {
    return static_cast<std::uint64_t>(value->get_int64());
  }
  return std::nullopt;
}

Result<std::string> read_utf8_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is read straight after the failed open, before another call can overwrite it.
    std::error_code ec(errno, std::generic_category());
    return fail(ec.message());
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(std::string("read error"));
  if (!is_valid_utf8(text)) return fail(std::string("stream did not contain valid UTF-8"));
  return text;
}

Result<std::string> validate_video_project_id(std::string_view video_project_id) {
  // Trimming comes before the length and character checks, and the trimmed text is what is
  // returned. Callers must build paths from the result, not from their argument: "  vp_1-A \t"
  // becomes "vp_1-A".
  const std::string_view id = trim(video_project_id);
  if (id.empty() || id.size() > 160) return fail(std::string("video_project_id_invalid"));
  for (char c : id) {
    if (!is_ascii_alnum(c) && c != '-' && c != '_') {
      return fail(std::string("video_project_id_invalid"));
    }
  }
  return std::string(id);
}

Result<fs::path> video_project_document_path(const ProjectWorkspace& workspace,
                                             std::string_view video_project_id) {
  // The root is checked first, so a missing root is reported even when the id is bad too.
  auto root = workspace_root(workspace);
  if (!root) return fail(std::string("video_project_workspace_root_missing"));
  NUVRA_TRY_LET(auto id, validate_video_project_id(video_project_id));
  return fs::path(*root) / "Video" / id / kVideoProjectDocumentName;
}

Result<fs::path> video_project_directory(const fs::path& document_path) {
  // A bare file name has no parent and is refused here rather than taken as relative to the
  // current directory.
  if (!document_path.has_parent_path()) {
    return fail(std::string("video_project_document_parent_missing"));
  }
  return document_path.parent_path();
}

Status validate_video_project_document(const bj::value& document,
                                       std::string_view video_project_id) {
  if (!document.is_object()) return fail(std::string("video_project_document_invalid"));
  auto schema = string_member(document, "schemaVersion");
  if (!schema || *schema != kVideoProjectSchema) {
    return fail(std::string("video_project_schema_unsupported"));
  }
  auto project = string_member(document, "projectId");
  // Only the caller's id is trimmed. A stored " vp" does not match the id "vp".
  if (!project || *project != trim(video_project_id)) {
    return fail(std::string("video_project_id_mismatch"));
  }
  const auto* revision = object_member(document, "revision");
  // A "revision" that is absent or not an object ends the checks here, without a hash comparison.
  if (!revision) return ok();
  const auto* stored = revision->if_contains("contentHash");
  if (!stored || !stored->is_string() || is_blank(stored->get_string())) {
    return fail(std::string("video_project_content_hash_missing"));
  }
  NUVRA_TRY_LET(auto computed, video_project_content_hash(document));
  // Compared as text, so the right digest in upper case is refused as well.
  if (stored->get_string() != computed) return fail(std::string("video_project_content_hash_invalid"));
  return ok();
}

Result<std::string> video_project_content_hash(const bj::value& document) {
  const auto* object = document.if_object();
  if (!object) return fail(std::string("video_project_document_invalid"));
  // The members are erased from a copy, which leaves the caller's document whole.
  bj::object copy = *object;
  // The revision holds the content hash, so it has to be left out or the hash would depend on
  // itself. Only the top level is touched: an "updatedAt" inside another object still counts.
  copy.erase("revision");
  copy.erase("updatedAt");
  // The one writer sorts every object's members by key bytes, which is the canonical form.
  return sha256_hex_of_bytes(json::write(bj::value(std::move(copy)), json::Style::kCompact));
}

VideoProjectRevisionRef video_project_revision_ref(const bj::value& document) {
  VideoProjectRevisionRef ref;
  const auto* revision = object_member(document, "revision");
  if (!revision) return ref;
  // string_member looks things up in a value, not in an object, so the revision is copied into
  // one.
  bj::value holder(*revision);
  ref.revision_id = string_member(holder, "revisionId");
  ref.content_hash = string_member(holder, "contentHash");
  return ref;
}

VideoProjectLock::VideoProjectLock(VideoProjectLock&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

// The lock already held is released before the other is taken over. The self check matters, since
// assigning a guard to itself would otherwise give up its own lock.
VideoProjectLock& VideoProjectLock::operator=(VideoProjectLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void VideoProjectLock::release() {
  if (path_.empty()) return;
  // Moved aside in one step first, so a holder killed while releasing leaves no lock behind.
  const fs::path released = path_.parent_path() / (std::string(kVideoProjectLockName) + "." +
                                                   new_uuid_v4() + ".released");
  std::error_code ignored;
  // Once this rename succeeds the lock path is free for the next taker, even while the old folder
  // is still being deleted.
  if (::rename(path_.c_str(), released.c_str()) == 0) {
    fs::remove_all(released, ignored);
  } else {
    // When the move fails the lock is taken apart in place. The owner file has to go first,
    // because fs::remove deletes a directory only when it is empty.
    fs::remove(path_ / kVideoProjectLockOwnerName, ignored);
    fs::remove(path_, ignored);
  }
  // An empty path marks the guard as holding nothing, so the destructor after an explicit release
  // does not touch a lock that someone else has taken since.
  path_.clear();
}

Result<VideoProjectLock> lock_video_project_document(const fs::path& document_path) {
  NUVRA_TRY_LET(auto directory, video_project_directory(document_path));
  NUVRA_TRY(make_directories(directory));
  const fs::path lock_path = directory / kVideoProjectLockName;
  std::error_code ec;
  // With no lock there, this sets ec and the stale check is skipped.
  const auto modified = fs::last_write_time(lock_path, ec);
  if (!ec && lock_is_stale(lock_path, modified)) {
    fs::remove_all(lock_path, ec);
    if (ec) {
      return fail(fmt::format("recover stale Video Project lock failed ({}): {}",
                              lock_path.string(), ec.message()));
    }
  }
  // The lock appears with its owner file already inside: made under a private name and moved
  // to the lock path without replacing anything there, so a holder killed at any moment leaves
  // either no lock or one that names it.
  const fs::path staged =
      directory / (std::string(kVideoProjectLockName) + "." + new_uuid_v4() + ".tmp");
  if (::mkdir(staged.c_str(), 0777) != 0) {
    return fail(fmt::format("lock Video Project document failed ({}): {}", lock_path.string(),
                            std::error_code(errno, std::generic_category()).message()));
  }
  write_lock_owner(staged);
  // A plain rename may replace an empty directory, and a lock without its owner file is just that.
  // RENAME_NOREPLACE makes the move fail instead whenever the lock path is occupied.
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, lock_path.c_str(), RENAME_NOREPLACE) != 0) {
    // Saved at once, as the removal on the next line may change errno.
    const int error = errno;
    fs::remove_all(staged, ec);
    if (error == EEXIST || error == ENOTEMPTY) {
      return fail(std::string("video_project_commit_in_progress"));
    }
    return fail(fmt::format("lock Video Project document failed ({}): {}", lock_path.string(),
                            std::error_code(error, std::generic_category()).message()));
  }
  // Runs only after the lock is won. The staged folder already bears the lock's own name by then,
  // so the sweep cannot match it.
  sweep_lock_leftovers(directory);
  return VideoProjectLock(lock_path);
}

Status write_video_project_document(const fs::path& target, const bj::value& value) {
  if (!target.has_parent_path()) return fail(std::string("video_project_document_parent_missing"));
  const fs::path parent = target.parent_path();
  NUVRA_TRY(make_directories(parent));
  const std::string bytes = json::write(value, json::Style::kPretty);
  // The temporary file sits beside the target, so the final rename stays within one file system.
  // The fresh uuid keeps two writers from sharing a name.
  const fs::path temporary = parent / (".project.nuvra-video." + new_uuid_v4() + ".tmp");
  // Passed to the writer along with the data, and read after a failure to choose the message for
  // the stage that failed.
  storage::AtomicWriteStep step = storage::AtomicWriteStep::kCreateTemporary;
  auto written = storage::write_file_atomic_stepwise(temporary, target, bytes, step);
  if (written) return ok();
  switch (step) {
    case storage::AtomicWriteStep::kCreateTemporary:
      return fail("create temporary Video Project document failed: " + written.error().text());
    case storage::AtomicWriteStep::kWriteTemporary:
      return fail("write temporary Video Project document failed: " + written.error().text());
    case storage::AtomicWriteStep::kCommit:
      break;
  }
  return fail(fmt::format("commit Video Project document failed ({}): {}", target.string(),
                          written.error().text()));
}

Status write_component_source_once(const fs::path& target, std::string_view bytes) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and is never
  // written over.
  if (!fs::exists(fs::symlink_status(target, ec))) {
    if (!target.has_parent_path()) {
      return fail(std::string("video_project_document_parent_missing"));
    }
    const fs::path parent = target.parent_path();
    fs::create_directories(parent, ec);
    if (ec) return fail(std::string("video_rvml_component_source_write_failed"));
    const fs::path temporary = parent / (".nuvra-component." + new_uuid_v4() + ".tmp");
    storage::AtomicWriteStep step = storage::AtomicWriteStep::kCreateTemporary;
    if (!storage::write_file_atomic_stepwise(temporary, target, bytes, step)) {
      return fail(std::string("video_rvml_component_source_write_failed"));
    }
    return ok();
  }
  auto stored = read_utf8_file(target);
  if (!stored) {
    // Sources need not be UTF-8: compare raw bytes.
    std::ifstream in(target, std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reading through buffer iterators leaves the stream state alone, so a false stream here means
    // the open failed. Without that test an unreadable file would read as empty and match empty
    // bytes.
    if (in && raw == bytes) return ok();
    return fail(std::string("video_rvml_component_source_conflict"));
  }
  if (*stored == bytes) return ok();
  return fail(std::string("video_rvml_component_source_conflict"));
}

Result<fs::path> visual_critic_report_path(const ProjectWorkspace& workspace,
                                           std::string_view video_project_id,
                                           std::string_view revision_id,
                                           std::string_view report_id) {
  // The ids are checked before the root and used exactly as given, with no trimming.
  if (!is_critic_identifier(video_project_id) || !is_critic_identifier(revision_id) ||
      !is_critic_identifier(report_id)) {
    return fail(std::string("video_visual_critic_identifier_invalid"));
  }
  auto root = workspace_root(workspace);
  if (!root) return fail(std::string("video_project_workspace_root_missing"));
  const fs::path root_path(*root);
  if (!root_path.is_absolute()) return fail(std::string("video_project_workspace_root_invalid"));
  // Walks the parts below the root as text, without touching the disk: "/tmp/a/../b" is absolute
  // but is refused at "..".
  for (const auto& part : root_path.relative_path()) {
    if (part == "." || part == "..") return fail(std::string("video_project_workspace_root_invalid"));
  }
  return root_path / "Video" / std::string(video_project_id) / "revisions" /
         std::string(revision_id) / "visual-critic" / (std::string(report_id) + ".json");
}

Result<CurrentVideoProject> load_video_project_document(const ProjectWorkspace& workspace,
                                                        std::string_view video_project_id) {
  NUVRA_TRY_LET(auto path, video_project_document_path(workspace, video_project_id));
  CurrentVideoProject current;
  current.product_project_id = workspace.project_id;
  current.video_project_id = std::string(video_project_id);
  current.document_path = path;
  std::error_code ec;
  const auto status = fs::status(path, ec);
  // A project with no document yet is a success: exists stays false and document empty, but the
  // ids and the path are filled in for a first commit.
  if (ec || status.type() == fs::file_type::not_found) return current;
  auto text = read_utf8_file(path);
  if (!text) {
    return fail(fmt::format("read Video Project document failed ({}): {}", path.string(),
                            text.error().text()));
  }
  auto parsed = json::parse(*text);
  if (!parsed) {
    return fail(fmt::format("parse Video Project document failed ({}): {}", path.string(),
                            parsed.error().text()));
  }
  NUVRA_TRY(validate_video_project_document(*parsed, video_project_id));
  // Must come before the next line, which moves the parsed value away.
  current.revision = video_project_revision_ref(*parsed);
  current.document = std::move(*parsed);
  current.exists = true;
  return current;
}

}  // namespace nuvra::domain::video_editor::project_store
