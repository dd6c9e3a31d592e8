// The checks of committed code component source files.
#include "commands/video_editor/code_components.h"

#include <fstream>
#include <set>
#include <sstream>

#include <boost/json.hpp>

#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::commands::video_editor {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace ps = domain::video_editor::project_store;

namespace {

// Checks a batch of component source files and turns it into the list of targets and contents to
// write. Each file passes the same steps in turn: the shape of its path, the running size, its
// digest, a component in the document that claims it, links on the way to the target, and what
// already lies there. The split path from accepted_components feeds both the claim check and the
// link walk. The first failure ends the whole batch, so a caller gets a full list or an error.
constexpr std::size_t kMaxFiles = 4;
// This bounds the sum over the batch, not one file.
constexpr std::size_t kMaxBytes = 65'536;

Error code(const char* text) { return Error(std::string(text)); }

// Upper-case digits are refused because the folder name is later compared as plain text with the
// component's digest.
bool is_lower_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The "/"-separated components of an accepted path; none for any other.
std::optional<std::vector<std::string>> accepted_components(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos ||
      !is_valid_utf8(path)) {
    return std::nullopt;
  }
  if (path.size() >= 2 && path[1] == ':') return std::nullopt;  // a drive
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    std::string part(
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    // An empty part comes from a leading, doubled or trailing slash, and ".." would climb out of
    // the folder the earlier parts name.
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    parts.push_back(std::move(part));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 4 || parts[0] != "components" || !is_lower_hex64(parts[2]))
    return std::nullopt;
  const std::string& name = parts.back();
  // The match is on the end of the name and case-sensitive, so "a.jsx" and "a.JS" are both
  // refused.
  const bool script = name.ends_with(".js") || name.ends_with(".mjs") || name.ends_with(".cjs") ||
                      name.ends_with(".ts");
  if (!script) return std::nullopt;
  return parts;
}

// Null stands for a missing key and for a value that is no object; otherwise the pointer refers
// into v and lives no longer than it.
const bj::value* member(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

// A component claims a file when its id is the second path part, its digest the third, and the
// path lies under the folder of its sourcePath.
bool claims(const bj::value& component, const std::vector<std::string>& parts,
            std::string_view path, std::string_view digest) {
  if (!component.is_object()) return false;
  const bj::value* id = member(component, "id");
  const bj::value* source_digest = member(component, "sourceDigest");
  if (!id || !id->is_string() || id->get_string() != parts[1]) return false;
  if (!source_digest || !source_digest->is_string()) return false;
  const std::string_view sd = source_digest->get_string();
  if (!sd.starts_with("sha256:") || sd.substr(7) != parts[2]) return false;
  const bj::value* source_path = member(component, "sourcePath");
  std::string folder;
  if (source_path && source_path->is_string()) {
    const std::string_view sp = source_path->get_string();
    // The slash stays in the folder, so that ".../lib/" does not match a path under
    // ".../library/".
    if (const auto slash = sp.rfind('/'); slash != std::string_view::npos)
      folder = std::string(sp.substr(0, slash + 1));
  }
  if (!path.starts_with(folder)) return false;
  // Only the entry file must hash to sourceDigest. Siblings share the folder named after that
  // digest but have contents of their own.
  if (source_path && source_path->is_string() && source_path->get_string() == path &&
      sd != digest) {
    return false;
  }
  return true;
}

}  // namespace

Result<std::vector<std::pair<fs::path, std::string>>> prepare_component_source_files(
    const ps::ProjectWorkspace& workspace, std::string_view video_project_id,
    const bj::value& document, const std::vector<VideoProjectComponentFileInput>& files) {
  using Out = std::vector<std::pair<fs::path, std::string>>;
  if (files.size() > kMaxFiles)
    return std::unexpected(code("video_rvml_component_source_files_invalid"));
  // The stored project only supplies the directory; the components come from the document
  // argument.
  NUVRA_TRY_LET(ps::CurrentVideoProject current,
                ps::load_video_project_document(workspace, video_project_id));
  NUVRA_TRY_LET(fs::path project_dir, ps::video_project_directory(current.document_path));
  const bj::value* components = member(document, "components");
  // Without a "components" array the list is null, nothing can claim a file, and a non-empty batch
  // is refused.
  const bj::array* list = components ? components->if_array() : nullptr;
  Out out;
  std::set<std::string> seen;
  std::size_t total = 0;
  for (const VideoProjectComponentFileInput& file : files) {
    const std::string path(trim(file.relative_path));
    auto parts = accepted_components(path);
    if (!parts || !seen.insert(file.relative_path).second) {
      return std::unexpected(code("video_rvml_component_source_path_invalid"));
    }
    // The sum saturates at one past the limit instead of wrapping. With 60,000 bytes counted,
    // 5,536 are left, so a file of 10,000 sets the total to 65,537 and is refused; exactly 65,536
    // passes.
    total = file.content.size() > kMaxBytes - std::min(total, kMaxBytes)
                ? kMaxBytes + 1
                : total + file.content.size();
    if (total > kMaxBytes)
      return std::unexpected(code("video_rvml_component_source_files_invalid"));
    const std::string digest = "sha256:" + sha256_hex_of_bytes(file.content);
    if (digest != file.sha256)
      return std::unexpected(code("video_rvml_component_source_digest_mismatch"));
    bool claimed = false;
    if (list) {
      for (const bj::value& c : *list) {
        if (claims(c, *parts, path, digest)) {
          claimed = true;
          break;
        }
      }
    }
    if (!claimed) return std::unexpected(code("video_rvml_component_source_digest_mismatch"));
    // No link on the way may lead the write out of the project.
    fs::path walk = project_dir;
    for (const auto& part : *parts) {
      walk /= part;
      std::error_code ec;
      // symlink_status looks at the link itself, not at what it points to. Parts that do not exist
      // yet are no links and pass.
      if (fs::is_symlink(fs::symlink_status(walk, ec))) {
        return std::unexpected(code("video_rvml_component_source_path_invalid"));
      }
    }
    const fs::path target = project_dir / path;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec))) {
      std::ifstream in(target, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      // Reading through rdbuf leaves the state of the stream alone, so !in means the open failed.
      // An empty file on disk still compares equal to empty content.
      if (!in || bytes.str() != file.content) {
        return std::unexpected(code("video_rvml_component_source_conflict"));
      }
    }
    // A file already on disk with the same bytes is listed too.
    out.emplace_back(target, file.content);
  }
  return out;
}

}  // namespace nuvra::commands::video_editor
