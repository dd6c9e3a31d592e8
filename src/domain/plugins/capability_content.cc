// Plugin capability content read.
#include "domain/plugins/capability_content.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "domain/plugins/installed_projections.h"
#include "domain/plugins/managed_packages.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "platform/override.h"
#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::domain::plugins {
namespace {

namespace fs = std::filesystem;

// Reads the text behind a plugin capability for use as chat context. The request's ids are looked
// up among the installed plugins, the plugin's source reference is turned into a folder, and the
// capability's relative path is resolved inside that folder before the file is opened. The file is
// read whole so that the digest covers all of it, and the text is cut to the limit afterwards.
// Where plugins and folders come from sits behind virtual methods, which lets a replacement stand
// in for the lockfile and caches.
bool readable_kind(std::string_view kind) {
  return kind == "skill" || kind == "agent" || kind == "documentation";
}

std::string system_text(const std::error_code& ec) { return ec.message(); }

Result<fs::path> content_folder(const PluginContentSources& sources, std::string_view ref) {
  if (ref.starts_with("codex-plugin://"))
    return sources.codex_plugin_cache_dir(ref.substr(std::string_view("codex-plugin://").size()));
  if (ref.starts_with("claude-plugin://"))
    return sources.claude_plugin_cache_dir(ref.substr(std::string_view("claude-plugin://").size()));
  if (ref.starts_with("nuvra-package://")) return sources.managed_package_dir(ref);
  std::error_code ec;
  const fs::path folder(ref);
  // The error_code overload reports an unreadable path as false instead of throwing, so it ends in
  // the same refusal as a missing folder.
  if (ref.empty() || !fs::is_directory(folder, ec))
    return fail("plugin runtime capability content source is not readable");
  return folder;
}

}  // namespace

// Copies the lockfile's loosely typed records into plain structs. Missing text members become
// empty strings and capabilities that are not objects are skipped, but a lockfile that fails to
// load is an error and not an empty list.
Result<std::vector<PluginContentRecord>> PluginContentSources::installed_plugins() const {
  NUVRA_TRY_LET(StrictPluginLockfile lockfile, load_strict_plugin_lockfile());
  std::vector<PluginContentRecord> out;
  for (const auto& [id, record] : lockfile.plugins) {
    PluginContentRecord plugin{id, std::string(text_member(record, "source").value_or("")), {}};
    const boost::json::value* capabilities = record.if_contains("runtimeCapabilities");
    if (capabilities != nullptr && capabilities->is_array()) {
      for (const boost::json::value& item : capabilities->get_array()) {
        if (!item.is_object()) continue;
        const boost::json::object& c = item.get_object();
        PluginContentCapability capability;
        capability.id = std::string(text_member(c, "capabilityId").value_or(""));
        capability.kind = std::string(text_member(c, "capabilityKind").value_or(""));
        capability.display_name = std::string(text_member(c, "displayName").value_or(""));
        // Left unset when the member is missing, which the reader reports as having no readable
        // source path.
        if (auto path = text_member(c, "sourcePath")) capability.source_path = std::string(*path);
        if (const boost::json::value* metadata = c.if_contains("metadataJson")) {
          capability.metadata = *metadata;
        }
        plugin.runtime_capabilities.push_back(std::move(capability));
      }
    }
    out.push_back(std::move(plugin));
  }
  return out;
}

Result<fs::path> PluginContentSources::codex_plugin_cache_dir(std::string_view key) const {
  NUVRA_TRY_LET(LoadedPluginSource bundle, load_codex_plugin_source(key));
  return bundle.folder;
}

Result<fs::path> PluginContentSources::claude_plugin_cache_dir(std::string_view key) const {
  NUVRA_TRY_LET(LoadedPluginSource bundle, load_claude_plugin_source(key));
  return bundle.folder;
}

Result<fs::path> PluginContentSources::managed_package_dir(std::string_view reference) const {
  NUVRA_TRY_LET(std::optional<fs::path> folder, resolve_managed_package_url(reference));
  // An empty optional means the lookup worked but found no package; lookup errors have already
  // been returned with their own text.
  if (!folder) return fail("plugin_package_unavailable");
  return *folder;
}

const PluginContentSources& plugin_content_sources() {
  // A function-local static, so the returned reference stays valid when no replacement is
  // installed.
  static const PluginContentSources builtin;
  return platform::current_or(builtin);
}

// Works in two stages: the path's spelling is checked first, then the real location after links
// are followed. Both are needed, since a plain name such as "skills/link.md" can still be a link
// that leads elsewhere.
Result<fs::path> resolve_plugin_relative_path(const fs::path& folder, std::string_view relative) {
  const fs::path rel(relative);
  // Any ".." is refused, even in "skills/../skills/guide.md", which would end up inside the
  // folder.
  const bool parent_step =
      std::any_of(rel.begin(), rel.end(), [](const fs::path& part) { return part == ".."; });
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory() || parent_step)
    return fail("Foreign projected skill path is not a safe relative path");
  std::error_code ec;
  // canonical resolves links and requires the path to exist. The root goes through it too, or a
  // folder reached through a link would never match its own files.
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return fail("resolve foreign plugin cache path failed: {}", system_text(ec));
  const fs::path file = fs::canonical(root / rel, ec);
  if (ec) return fail("resolve foreign projected skill path failed: {}", system_text(ec));
  // Component-wise: "/cache/a" is not inside "/cache/ab".
  auto f = file.begin();
  // Each component of root must match the start of file. With root "/p/root" and file "/p/x.md",
  // "/" and "p" match, then "root" meets "x.md" and the path is refused. A path equal to root
  // passes and is left to the caller's directory check.
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (f == file.end() || *f != *r)
      return fail("Foreign projected skill path escapes the plugin cache");
  }
  return file;
}

Result<PluginRuntimeCapabilityContent> read_plugin_runtime_capability_content(
    const PluginContentSources& sources, const PluginRuntimeCapabilityContentInput& input) {
  const std::string plugin_id(trim(input.plugin_id));
  const std::string capability_id(trim(input.capability_id));
  if (plugin_id.empty() || capability_id.empty())
    return fail("plugin id and capability id are required");
  NUVRA_TRY_LET(std::vector<PluginContentRecord> plugins, sources.installed_plugins());
  auto plugin = std::find_if(plugins.begin(), plugins.end(),
                             [&](const PluginContentRecord& p) { return p.id == plugin_id; });
  if (plugin == plugins.end()) return fail("plugin is not installed");
  auto capability =
      std::find_if(plugin->runtime_capabilities.begin(), plugin->runtime_capabilities.end(),
                   [&](const PluginContentCapability& c) { return c.id == capability_id; });
  if (capability == plugin->runtime_capabilities.end())
    return fail("plugin runtime capability was not found");
  // The kind is checked before the path, so a capability of another kind is refused as such even
  // when it names an existing file.
  if (!readable_kind(capability->kind))
    return fail("runtime capability {} does not expose readable chat context", capability_id);
  if (!capability->source_path)
    return fail("plugin runtime capability has no readable source path");
  NUVRA_TRY_LET(fs::path folder, content_folder(sources, plugin->install_source_ref));
  NUVRA_TRY_LET(fs::path file, resolve_plugin_relative_path(folder, *capability->source_path));

  std::error_code kind_ec;
  // Some platforms let a directory be opened as a stream and fail only on reading, so it is
  // refused here with a fixed error.
  if (fs::is_directory(file, kind_ec)) {
    return fail("read plugin runtime capability content failed: {}",
                std::make_error_code(std::errc::is_a_directory).message());
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  // Copying an empty file sets the fail bit on bytes, not on in, so an empty file is read as empty
  // text and not as an error.
  if (in) bytes << in.rdbuf();
  if (!in || in.bad()) {
    return fail("read plugin runtime capability content failed: {}",
                std::error_code(errno, std::generic_category()).message());
  }
  const std::string content = std::move(bytes).str();
  // An absent limit gives 65536, 0 is raised to 1, and 1000000 is lowered to 262144.
  const std::uint64_t limit = std::clamp<std::uint64_t>(
      input.max_bytes.value_or(kDefaultContentLimit), 1, kLargestContentLimit);

  PluginRuntimeCapabilityContent out;
  out.plugin_id = plugin->id;
  out.capability_id = capability->id;
  out.capability_kind = capability->kind;
  out.display_name = capability->display_name;
  out.source_path = capability->source_path;
  // Taken over the raw bytes before the cut, so the digest is the same whatever limit the caller
  // asks for.
  out.digest = "sha256:" + sha256_hex_of_bytes(content);
  // Strictly greater: a file of exactly limit bytes is complete.
  out.truncated = content.size() > limit;
  // The cut counts bytes and may split a character, whose remains become a replacement character.
  // The result can thus be longer than the limit: "a" plus half of a two-byte character is 2 bytes
  // in and 4 bytes out.
  out.content_markdown = utf8_lossy(
      std::string_view(content).substr(0, std::min<std::uint64_t>(content.size(), limit)));
  out.metadata_json = capability->metadata;
  return out;
}

}  // namespace nuvra::domain::plugins
