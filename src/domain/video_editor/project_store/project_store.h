// The video project folder in a product project's workspace: where the document and its side
// files live, what makes a document acceptable, its content hash and revision reference, the
// commit lock directory and the one atomic writer every JSON file of the folder goes through.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::video_editor::project_store {

inline constexpr std::string_view kVideoProjectSchema = "nuvra.video.project.v0";
inline constexpr std::string_view kVideoProjectDocumentName = "project.nuvra-video.json";
inline constexpr std::string_view kVideoProjectLockName = ".project.nuvra-video.lock";
// Inside the lock directory: the holder's process id and start time.
inline constexpr std::string_view kVideoProjectLockOwnerName = "owner.json";

// Locates a product project: its id and its workspace folder (blank counts as absent).
struct ProjectWorkspace {
  std::string project_id;
  std::optional<std::string> workspace_root;
};

struct VideoProjectRevisionRef {
  std::optional<std::string> revision_id;
  std::optional<std::string> content_hash;
};

// What the loader finds: no document (exists false) for a project never committed.
struct CurrentVideoProject {
  std::string product_project_id;
  std::string video_project_id;
  std::filesystem::path document_path;
  std::optional<boost::json::value> document;
  VideoProjectRevisionRef revision;
  bool exists = false;
};

// The trimmed id: 1 to 160 ASCII letters, digits, "-" or "_"; else "video_project_id_invalid".
Result<std::string> validate_video_project_id(std::string_view video_project_id);

// root / "Video" / id / "project.nuvra-video.json". Errors: "video_project_workspace_root_missing",
// "video_project_id_invalid".
Result<std::filesystem::path> video_project_document_path(const ProjectWorkspace& workspace,
                                                          std::string_view video_project_id);

// The project directory of a document path; "video_project_document_parent_missing" without one.
Result<std::filesystem::path> video_project_directory(const std::filesystem::path& document_path);

// The document checks in order: object, schema, project id, then the stored content hash when
// a "revision" object is there.
Status validate_video_project_document(const boost::json::value& document,
                                       std::string_view video_project_id);

// SHA-256 (lower-case hex) of the compact key-sorted text without top-level "revision" and
// "updatedAt".
Result<std::string> video_project_content_hash(const boost::json::value& document);

VideoProjectRevisionRef video_project_revision_ref(const boost::json::value& document);

// The commit lock: the directory exists while the guard lives.
class VideoProjectLock {
 public:
  VideoProjectLock() = default;
  explicit VideoProjectLock(std::filesystem::path path) : path_(std::move(path)) {}
  VideoProjectLock(VideoProjectLock&& other) noexcept;
  VideoProjectLock& operator=(VideoProjectLock&& other) noexcept;
  VideoProjectLock(const VideoProjectLock&) = delete;
  VideoProjectLock& operator=(const VideoProjectLock&) = delete;
  ~VideoProjectLock() { release(); }

  const std::filesystem::path& path() const { return path_; }
  void release();

 private:
  std::filesystem::path path_;
};

// Takes the lock without waiting; "video_project_commit_in_progress" while another holder has
// it. A lock whose owner file names a process that is gone is taken over at once; one without
// an owner file only when it is more than 60 s old.
Result<VideoProjectLock> lock_video_project_document(const std::filesystem::path& document_path);

// Pretty, key-sorted JSON written to ".project.nuvra-video.<uuid>.tmp", flushed and renamed
// over `target`.
Status write_video_project_document(const std::filesystem::path& target,
                                    const boost::json::value& value);

// A written-once file: identical bytes succeed without a write, different bytes fail with
// "video_rvml_component_source_conflict".
Status write_component_source_once(const std::filesystem::path& target, std::string_view bytes);

Result<std::filesystem::path> visual_critic_report_path(const ProjectWorkspace& workspace,
                                                        std::string_view video_project_id,
                                                        std::string_view revision_id,
                                                        std::string_view report_id);

std::optional<std::string> non_blank(std::optional<std::string_view> text);

// Reads the current document without a lock. Errors: the path's, "read Video Project document
// failed (<path>): ...", "parse Video Project document failed (<path>): ...", the checks' codes.
Result<CurrentVideoProject> load_video_project_document(const ProjectWorkspace& workspace,
                                                        std::string_view video_project_id);

// A whole file read as UTF-8 text; the error is the system's text.
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// Object member lookups that treat a missing member and a member of another type alike.
const boost::json::value* member(const boost::json::value& value, std::string_view key);
std::optional<std::string> string_member(const boost::json::value& value, std::string_view key);
const boost::json::object* object_member(const boost::json::value& value, std::string_view key);
// An unsigned integer value (a non-negative int64 or a uint64; never a float).
std::optional<std::uint64_t> unsigned_value(const boost::json::value* value);

}  // namespace nuvra::domain::video_editor::project_store
