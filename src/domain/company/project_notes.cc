// Project notes.
#include "domain/company/project_notes.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "domain/company/companies_projects.h"
#include "domain/company/company_audit.h"
#include "storage/atomic_file.h"
#include "storage_plane/data_dir.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::company {
namespace fs = std::filesystem;

namespace {

// Maps a project to its notes folder and reads, writes, lists and seeds three fixed Markdown files
// there. The functions taking a project id load the active project first and hand it to the
// function that takes a Project, so the rules live in the latter. Names are checked against one
// table before they become part of a path. Writes go through an atomic file write, and the
// returned note is read back from disk, which is also where its summary and time come from. No
// state is kept between calls.
struct NoteKind {
  std::string_view file_name;
  std::string_view kind;
  std::string_view title;
};
// The loops in ensure_default_project_notes and list_project_notes spell these names again, and
// default_project_note_content has a text for each, so a change to a name has to be made in all of
// them.
constexpr NoteKind kNoteKinds[] = {
    {"project.md", "project", "Project Brief"},
    {"decisions.md", "decisions", "Decisions"},
    {"release.md", "release", "Release Notes"},
};

// Any other mode, an empty one included, is handled as a project with its notes in the workspace.
bool is_external(const Project& project) { return trim(project.workspace_mode) == "external"; }

}  // namespace

Result<std::string> validate_project_note_file_name(std::string_view file_name) {
  const std::string_view name = trim(file_name);
  for (const NoteKind& kind : kNoteKinds) {
    // The whole name has to match, so "../project.md" is refused and a caller cannot steer the
    // path out of the notes folder.
    if (name == kind.file_name) return std::string(kind.file_name);
  }
  return fail("不支持的项目笔记文件");
}

Result<fs::path> project_notes_dir(const Project& project) {
  // Decided before the root is looked at, because an external project needs no workspace root for
  // its notes.
  if (is_external(project)) {
    return storage_plane::data_dir() / "project-notes" / std::string(trim(project.id));
  }
  if (!project.workspace_root || is_blank(*project.workspace_root)) {
    return fail("项目缺少 workspaceRoot，无法保存项目笔记");
  }
  return fs::path(std::string(trim(*project.workspace_root))) / "Notes";
}

std::string project_note_summary(std::string_view content) {
  std::size_t start = 0;
  // start may equal the size, where substr still gives an empty view. Without a final line break
  // end becomes the size, so start moves one past it and the loop stops before substr could throw.
  while (start <= content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = trim(content.substr(start, end - start));
    if (!line.empty()) {
      while (!line.empty() && line.front() == '#') line.remove_prefix(1);
      // Just the leading marks go: "##  Use SQLite ##" gives "Use SQLite ##". A line of "#"
      // characters alone ends the search as well, so "###\nText" gives an empty summary.
      return std::string(trim(line));
    }
    start = end + 1;
  }
  return "";
}

Result<ProjectNote> read_project_note(const Project& project, std::string_view file_name) {
  NUVRA_TRY_LET(std::string name, validate_project_note_file_name(file_name));
  NUVRA_TRY_LET(fs::path folder, project_notes_dir(project));
  // Cannot stay null past the loop, since name was returned from this same table.
  const NoteKind* kind = nullptr;
  for (const NoteKind& k : kNoteKinds) {
    if (k.file_name == name) kind = &k;
  }
  const bool external = is_external(project);
  const fs::path path = folder / name;
  // Filled before the disk is touched, so a missing file still yields the id, title and paths, for
  // example "p-1:decisions.md" as the id.
  ProjectNote note{
      .id = project.id + ":" + name,
      .project_id = project.id,
      .kind = std::string(kind->kind),
      .title = std::string(kind->title),
      .file_name = name,
      .relative_path = external ? "project-notes/" + project.id + "/" + name : "Notes/" + name,
      .absolute_path = path.string(),
      .storage_mode = external ? "internal_projection" : "nuvra_managed",
      .content = "",
      .summary = "",
      .updated_at = std::nullopt,
      .exists = false};
  std::error_code ec;
  const bool present = fs::exists(path, ec);
  // A file that is not there leaves ec clear; an error here means the lookup itself failed, so it
  // is not passed off as a missing note.
  if (ec) return fail("读取项目笔记失败: {}", ec.message());
  if (!present) return note;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) return fail("读取项目笔记失败: {}", std::strerror(errno));
  const fs::file_time_type modified = fs::last_write_time(path, ec);
  if (ec) return fail("读取项目笔记失败: {}", ec.message());
  note.content = std::move(text).str();
  note.summary = project_note_summary(note.content);
  // The file clock has its own epoch, so the time is converted to the system clock before it is
  // formatted.
  note.updated_at = format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::file_clock::to_sys(modified)));
  note.exists = true;
  return note;
}

Result<Project> load_project_by_id_required(std::string_view project_id) {
  const std::string_view id = trim(project_id);
  if (id.empty()) return fail("项目 ID 不能为空");
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  return get_active_project(repository.connection, id);
}

Result<ProjectNote> read_project_note_by_id(std::string_view project_id,
                                            std::string_view file_name) {
  NUVRA_TRY_LET(Project project, load_project_by_id_required(project_id));
  return read_project_note(project, file_name);
}

Result<std::vector<ProjectNote>> list_project_notes_by_id(std::string_view project_id) {
  NUVRA_TRY_LET(Project project, load_project_by_id_required(project_id));
  return list_project_notes(project);
}

Result<ProjectNote> save_project_note(const OpcProjectNoteSaveInput& input) {
  NUVRA_TRY_LET(Project project, load_project_by_id_required(input.project_id));
  return write_project_note(project, input.file_name, input.content);
}

Result<ProjectNoteDefaults> ensure_default_project_notes_by_id(std::string_view project_id) {
  NUVRA_TRY_LET(Project project, load_project_by_id_required(project_id));
  return ensure_default_project_notes(project);
}

Result<ProjectNote> write_project_note(const Project& project, std::string_view file_name,
                                       std::string_view content) {
  // Name and folder are both settled before create_directories, so a refused name or a missing
  // root leaves nothing on disk.
  NUVRA_TRY_LET(std::string name, validate_project_note_file_name(file_name));
  NUVRA_TRY_LET(fs::path folder, project_notes_dir(project));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("创建项目笔记目录失败: " + ec.message());
  if (Status written = storage::write_file_atomic(folder / name, content); !written) {
    return fail("保存项目笔记失败: " + written.error().text());
  }
  // An error from this read is returned even though the file has already been saved.
  return read_project_note(project, name);
}

// Compares the name as given, without trimming. The views point at string literals, so they stay
// valid for the whole run.
std::string_view default_project_note_content(std::string_view file_name) {
  if (file_name == "project.md") {
    return "# Project Brief\n\n## Goal\n\nDescribe what this project is trying to deliver.\n\n"
           "## Current Context\n\n- Main audience:\n- Active constraints:\n- Important paths or "
           "systems:\n\n## Working Rules\n\n- Keep changes scoped to this project.\n- Prefer "
           "verified local context before external search.\n";
  }
  if (file_name == "decisions.md") {
    return "# Decisions\n\n## Active Decisions\n\n- Decision:\n  - Date:\n  - Reason:\n  - "
           "Tradeoff:\n\n## Revisit Later\n\n- Topic:\n  - Trigger:\n  - Owner:\n";
  }
  if (file_name == "release.md") {
    return "# Release Notes\n\n## Preflight\n\n- Build:\n- Tests:\n- Packaging:\n- Known "
           "risks:\n\n## Release Decision\n\n- Status:\n- Blockers:\n- Follow-up:\n";
  }
  return "";
}

Result<ProjectNoteDefaults> ensure_default_project_notes(const Project& project) {
  NUVRA_TRY_LET(fs::path folder, project_notes_dir(project));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("创建项目笔记目录失败: " + ec.message());
  ProjectNoteDefaults out;
  out.project_id = project.id;
  for (std::string_view name : {"project.md", "decisions.md", "release.md"}) {
    const fs::path file = folder / std::string(name);
    if (fs::exists(file, ec)) continue;
    if (Status written = storage::write_file_atomic(file, default_project_note_content(name));
        !written) {
      return fail("写入默认项目笔记失败: " + written.error().text());
    }
    // Added after the write succeeds. If a later note fails, the earlier files remain and the next
    // call skips them.
    out.created.emplace_back(name);
  }
  NUVRA_TRY_ASSIGN(out.notes, list_project_notes(project));
  return out;
}

Result<std::vector<ProjectNote>> list_project_notes(const Project& project) {
  NUVRA_TRY(project_notes_dir(project));
  std::vector<ProjectNote> notes;
  for (std::string_view name : {"project.md", "decisions.md", "release.md"}) {
    NUVRA_TRY_LET(ProjectNote note, read_project_note(project, name));
    notes.push_back(std::move(note));
  }
  return notes;
}

}  // namespace nuvra::domain::company
