// The link rewrite of a staged skill's SKILL.md and the package path rules it uses.
#include "commands/plugin_import_plan/skill_links.h"

#include <string>
#include <system_error>

#include <re2/re2.h>

#include "storage/atomic_file.h"

namespace nuvra::commands::plugin_import_plan {

namespace fs = std::filesystem;

namespace {

// Component-wise, so "/pkg/ab" is not inside "/pkg/a".
bool lies_under(const fs::path& root, const fs::path& path) {
  // The walk is driven by the root, so a path equal to the root counts as under it. It only
  // compares names, so both paths must already be canonical; a ".." or a symlink left in either
  // would make the answer meaningless.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A path that runs out before the root does, such as "/pkg" against "/pkg/a", is above it.
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// The package file a link names, copied under the staged folder; none leaves the link as it is.
std::optional<fs::path> bring_linked_file(const fs::path& root, const fs::path& base,
                                          std::string_view target, const fs::path& staged_dir) {
  std::optional<fs::path> relative = normalize_package_relative_path(base, target);
  // An empty result is the package root itself, as "../" gives from "commands", and that is no
  // file to copy.
  if (!relative || relative->empty()) return std::nullopt;
  std::error_code ec;
  // The entry itself must be a plain file, not a link to one.
  if (!fs::is_regular_file(fs::symlink_status(root / *relative, ec))) return std::nullopt;
  // The check above looks at the last component only. Resolving the whole path also follows
  // symlinked parent folders, so the containment test judges where the file really is.
  const fs::path source = fs::canonical(root / *relative, ec);
  if (ec || !lies_under(root, source) || !fs::is_regular_file(source, ec)) return std::nullopt;
  const std::uintmax_t size = fs::file_size(source, ec);
  // The limit is inclusive: a file of exactly 1048576 bytes is still copied.
  if (ec || size > kSkillLinkedFileMaxBytes) return std::nullopt;
  // Keeping the package-relative path under "package" stops files of the same name from different
  // folders from overwriting each other.
  const fs::path copy = staged_dir / "package" / *relative;
  fs::create_directories(copy.parent_path(), ec);
  if (ec) return std::nullopt;
  // The same file may be linked more than once. Without overwriting, the second copy would fail
  // and that link would stay unrewritten.
  fs::copy_file(source, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::nullopt;
  return relative;
}

// Markdown link targets that climb out of the skill's folder: "](../...)".
std::string rewrite_links(const std::string& text, const fs::path& root, const fs::path& base,
                          const fs::path& staged_dir) {
  constexpr std::string_view kOpen = "](../";
  std::string out;
  std::size_t from = 0;
  int rewritten = 0;
  for (;;) {
    const std::size_t open = text.find(kOpen, from);
    if (open == std::string::npos) break;
    // Skips only the "](", so the target starts at its "../". In "[g](../docs/guide.md#setup)" the
    // match is at 2, the target starts at 4 and, from "commands", becomes
    // "package/docs/guide.md#setup".
    const std::size_t start = open + 2;
    const std::size_t close = text.find(')', start);
    // An unclosed link ends the scan, and the append after the loop keeps the rest of the text.
    if (close == std::string::npos) break;
    out.append(text, from, start - from);
    const std::string_view target(text.data() + start, close - start);
    std::optional<fs::path> brought;
    // Only successful rewrites count towards the limit; links that stay as written use none of it.
    if (rewritten < kSkillLinksRewrittenMax) {
      const std::size_t hash = target.find('#');
      const std::string_view path = target.substr(0, hash);
      const std::string_view fragment =
          hash == std::string_view::npos ? std::string_view() : target.substr(hash);
      brought = bring_linked_file(root, base, path, staged_dir);
      if (brought) {
        out += "package/" + brought->string();
        out += fragment;
        ++rewritten;
      }
    }
    if (!brought) out += target;
    // The closing bracket is not copied yet; it goes out with the next stretch of text.
    from = close;
  }
  out.append(text, from, std::string::npos);
  return out;
}

// Bare "../" paths of package files in the text: "${PLUGIN_ROOT}/" paths, a sentence's full
// stop kept after them. No file is copied.
std::string rewrite_bare_paths(const std::string& text, const fs::path& root,
                               const fs::path& base) {
  // A name must follow the last "../", so a lone "../" never matches. The class includes ".",
  // which is why a sentence's full stop ends up in the match.
  static const re2::RE2 kBarePath("((?:\\.\\./)+[A-Za-z0-9_][A-Za-z0-9_./-]*)");
  std::string out;
  re2::StringPiece rest(text);
  re2::StringPiece match;
  std::size_t copied = 0;
  while (re2::RE2::FindAndConsume(&rest, kBarePath, &match)) {
    // The match is a view into the text, not a copy, so the pointer difference is its offset.
    const std::size_t at = static_cast<std::size_t>(match.data() - text.data());
    out.append(text, copied, at - copied);
    std::string_view path(match.data(), match.size());
    std::size_t dots = 0;
    while (dots < path.size() && path[path.size() - 1 - dots] == '.') ++dots;
    const std::string_view stripped = path.substr(0, path.size() - dots);
    std::optional<fs::path> relative = normalize_package_relative_path(base, stripped);
    std::error_code ec;
    // Resolving fails for a path that does not exist, so only existing files and folders are
    // rewritten. When there is no relative path the error code stays clear, so the condition below
    // has to test both.
    const fs::path resolved = relative ? fs::canonical(root / *relative, ec) : fs::path();
    if (relative && !ec && lies_under(root, resolved)) {
      out += "${PLUGIN_ROOT}/" + relative->string() + std::string(dots, '.');
    } else {
      out += path;
    }
    copied = at + match.size();
  }
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace

// Works on the names alone and never looks at the disk, so callers must still resolve symlinks
// themselves. "skills/jot" with "../../x/./y.md" builds "skills/jot", falls back to empty, then
// ends as "x/y.md".
std::optional<fs::path> normalize_package_relative_path(const fs::path& base,
                                                        std::string_view link) {
  fs::path out;
  for (const fs::path& part : base / fs::path(std::string(link))) {
    // Joining an absolute link replaces the base, so its root shows up here as the first
    // component.
    if (part.has_root_name() || part.has_root_directory()) return std::nullopt;
    // A trailing slash yields an empty last component.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (out.empty()) return std::nullopt;
      out = out.parent_path();
      continue;
    }
    out /= part;
  }
  return out;
}

Status import_plugin_skill_files(const fs::path& package_root, const fs::path& relative_path,
                                 const fs::path& staged_dir) {
  const fs::path skill_md = staged_dir / "SKILL.md";
  NUVRA_TRY_LET(std::optional<std::string> read, storage::read_file_if_exists(skill_md));
  if (!read) return fail("read staged SKILL.md failed: {}", skill_md.string());
  const fs::path base = relative_path.parent_path();
  // A skill at the top of the package has nothing of the package above its folder, so there is
  // nothing to rewrite and the root need not even resolve.
  if (base.empty()) return ok();
  std::error_code ec;
  // Link sources are made canonical before the containment test, so a root reached through a
  // symlink must be canonical too, or every file would seem to lie outside it.
  const fs::path root = fs::canonical(package_root, ec);
  if (ec) return fail("resolve plugin package root failed: {}", ec.message());
  // Links must go first. The bare pass would turn their "../" targets into "${PLUGIN_ROOT}/"
  // paths, and no file would be brought along.
  const std::string linked = rewrite_links(*read, root, base, staged_dir);
  const std::string text = rewrite_bare_paths(linked, root, base);
  if (text == *read) return ok();
  return storage::write_file_atomic(skill_md, text);
}

}  // namespace nuvra::commands::plugin_import_plan
