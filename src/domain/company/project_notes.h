// A project's three fixed notes (brief, decision log, release notes): the accepted file names,
// the folder they live in and the reading of one note.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/company/records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::company {

struct ProjectNote {
  std::string id;
  std::string project_id;
  std::string kind;
  std::string title;
  std::string file_name;
  std::string relative_path;
  std::string absolute_path;
  std::string storage_mode;
  std::string content;
  std::string summary;
  std::optional<std::string> updated_at;
  bool exists = false;
  friend bool operator==(const ProjectNote&, const ProjectNote&) = default;
};
NUVRA_RECORD(ProjectNote, "ProjectNote", field("id", &T::id), field("projectId", &T::project_id),
             field("kind", &T::kind), field("title", &T::title), field("fileName", &T::file_name),
             field("relativePath", &T::relative_path), field("absolutePath", &T::absolute_path),
             field("storageMode", &T::storage_mode), field("content", &T::content),
             field("summary", &T::summary), field("updatedAt", &T::updated_at),
             field("exists", &T::exists))

// "project.md", "decisions.md" or "release.md" after trimming, case counting; else
// "不支持的项目笔记文件".
Result<std::string> validate_project_note_file_name(std::string_view file_name);

// An external project's notes stay out of the user's folder: "project-notes/<id>" in the data
// directory; any other project's are "Notes" in its workspace root.
Result<std::filesystem::path> project_notes_dir(const Project& project);

// The first non-blank line, trimmed, without its leading "#" characters, trimmed again.
std::string project_note_summary(std::string_view content);

// A missing file is a note without content, time or existence.
Result<ProjectNote> read_project_note(const Project& project, std::string_view file_name);

// Writes one of the three notes (replacing the file), creating the notes folder; the note as
// read back.
Result<ProjectNote> write_project_note(const Project& project, std::string_view file_name,
                                       std::string_view content);
// project.md, decisions.md and release.md in that order; nothing is created.
Result<std::vector<ProjectNote>> list_project_notes(const Project& project);

struct ProjectNoteDefaults {
  std::string project_id;
  std::vector<std::string> created;
  std::vector<ProjectNote> notes;
};
NUVRA_RECORD(ProjectNoteDefaults, "ProjectNoteDefaults", field("projectId", &T::project_id),
             field("created", &T::created), field("notes", &T::notes))

struct OpcProjectNoteSaveInput {
  std::string project_id;
  std::string file_name;
  std::string content;
};
NUVRA_RECORD(OpcProjectNoteSaveInput, "OpcProjectNoteSaveInput",
             field("projectId", &T::project_id), field("fileName", &T::file_name),
             field("content", &T::content))

// The starting text of each note, "" for another name.
std::string_view default_project_note_content(std::string_view file_name);
// Writes the notes that do not exist yet with their starting text; existing files stay as
// they are. The names written and the three notes after.
Result<ProjectNoteDefaults> ensure_default_project_notes(const Project& project);

// The active project by its trimmed id ("项目 ID 不能为空" when blank).
Result<Project> load_project_by_id_required(std::string_view project_id);
Result<std::vector<ProjectNote>> list_project_notes_by_id(std::string_view project_id);
Result<ProjectNote> save_project_note(const OpcProjectNoteSaveInput& input);
Result<ProjectNoteDefaults> ensure_default_project_notes_by_id(std::string_view project_id);
// The active project by its trimmed id, then read_project_note.
Result<ProjectNote> read_project_note_by_id(std::string_view project_id,
                                            std::string_view file_name);

}  // namespace nuvra::domain::company
