#include "commands/notes/note_projection.h"

#include <system_error>

#include "commands/notes/note_attachments.h"
#include "domain/company/company_service.h"
#include "domain/company/project_workspace.h"
#include "storage/atomic_file.h"
#include "utils/hash.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::notes {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "nuvra::commands::nuvra_note_projection";
constexpr std::string_view kAttachmentScheme = "nuvra-attachment://";

std::string marker(std::string_view id) { return "<!-- nuvra-note:" + std::string(id) + " -->"; }

void warn(std::string_view detail) {
  NUVRA_LOG_WARN(kLogTarget, "[NuvraNotes] visible copy failed: {}", detail);
}

bool plain_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

bool exists_at_all(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

bool remove_if_ours(const fs::path& path, std::string_view id) {
  if (!is_note_visible_copy(path, id)) return true;
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) {
    warn(ec.message());
    return false;
  }
  return true;
}

// Copies the attachments the body links into <workspace>/Notes/Attachments; never overwrites.
bool copy_attachments(const NuvraNote& note, const fs::path& workspace) {
  std::string_view body = note.body;
  std::size_t at = body.find(kAttachmentScheme);
  while (at != std::string_view::npos) {
    const std::size_t start = at + kAttachmentScheme.size();
    const std::size_t next = body.find(kAttachmentScheme, start);
    auto reference = parse_attachment_reference(body.substr(start, next - start));
    at = next;
    if (!reference) continue;
    auto root = note_attachment_root(reference->first);
    if (!root) continue;
    const fs::path source = *root / reference->first / reference->second;
    const fs::path target_dir = workspace / "Notes" / "Attachments" / reference->first;
    const fs::path target = target_dir / reference->second;
    if (!plain_file(source) || exists_at_all(target)) continue;
    std::error_code ec;
    fs::create_directories(target_dir, ec);
    if (!ec) fs::copy_file(source, target, ec);
    if (ec) {
      warn(ec.message());
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<fs::path> managed_project_workspace_root(
    const std::optional<std::string>& project_id) {
  if (!project_id) return std::nullopt;
  std::string_view id = trim(*project_id);
  if (id.empty()) return std::nullopt;
  auto project = domain::company::get_active_project(id);
  if (!project) return std::nullopt;
  if (trim(project->workspace_mode) == "external") return std::nullopt;
  auto entry = domain::company::project_workspace_root(*project);
  if (!entry) return std::nullopt;
  return entry->workspace_root;
}

std::string note_visible_copy_name(std::string_view title, std::string_view id) {
  std::string slug;
  bool gap = false;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < title.size() && chars < 48;) {
    const std::size_t start = i;
    const char32_t c = next_utf8_scalar(title, i);
    if (!is_unicode_alphanumeric(c)) {
      gap = true;
      continue;
    }
    if (gap && !slug.empty()) {
      slug += '-';
      ++chars;
      if (chars == 48) break;
    }
    gap = false;
    slug.append(title.substr(start, i - start));
    ++chars;
  }
  if (slug.empty()) slug = "note";
  return slug + "-" + sha256_hex_of_bytes(id).substr(0, 8) + ".md";
}

std::string note_visible_copy_text(const NuvraNote& note) {
  std::string body = note.body;
  replace_all(body, kAttachmentScheme, "../Attachments/");
  std::string out = marker(note.id) + "\n";
  if (!trim_start(body).starts_with("# ")) out += "# " + note.title + "\n\n";
  out += body;
  out += "\n";
  return out;
}

std::optional<fs::path> note_visible_copy_path(const NuvraNote& note) {
  auto root = managed_project_workspace_root(note.project_id);
  if (!root) return std::nullopt;
  return *root / "Notes" / "Collected" / note_visible_copy_name(note.title, note.id);
}

bool is_note_visible_copy(const fs::path& path, std::string_view note_id) {
  auto text = storage::read_file_if_exists(path);
  if (!text || !*text) return false;
  if (!is_valid_utf8(**text)) return false;
  return (*text)->starts_with(marker(note_id));
}

std::optional<std::pair<std::string, std::string>> parse_attachment_reference(
    std::string_view text) {
  const std::size_t end = text.find_first_of("\n \")>");
  text = text.substr(0, end);
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view folder = text.substr(0, slash), file = text.substr(slash + 1);
  auto bad = [](std::string_view part) {
    return part.empty() || part == ".." || part.find_first_of("/\\") != std::string_view::npos;
  };
  if (bad(folder) || bad(file)) return std::nullopt;
  return std::pair{std::string(folder), std::string(file)};
}

void sync_note_visible_copy(const std::optional<NuvraNote>& previous, const NuvraNote& note) {
  const auto path = note_visible_copy_path(note);
  if (previous) {
    if (auto old = note_visible_copy_path(*previous); old && (!path || *old != *path)) {
      if (!remove_if_ours(*old, note.id)) return;
    }
  }
  if (note.archived_at) {
    if (path) (void)remove_if_ours(*path, note.id);
    return;
  }
  if (!path) return;
  if (exists_at_all(*path) && !is_note_visible_copy(*path, note.id)) return;
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return warn(ec.message());
  const fs::path workspace = path->parent_path().parent_path().parent_path();
  if (!copy_attachments(note, workspace)) return;
  if (auto written = storage::write_file_atomic(*path, note_visible_copy_text(note)); !written) {
    warn(written.error().text());
  }
}

void remove_note_visible_copy(const NuvraNote& note) {
  auto path = note_visible_copy_path(note);
  if (!path || !is_note_visible_copy(*path, note.id)) return;
  std::error_code ec;
  fs::remove(*path, ec);
  if (ec) {
    NUVRA_LOG_WARN(kLogTarget, "[NuvraNotes] visible copy removal failed: {}", ec.message());
  }
}

}  // namespace nuvra::commands::notes
