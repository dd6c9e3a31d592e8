// Reading a stored source intelligence index through the command.
#include "commands/video_editor/cache/source_intelligence_commands.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "commands/video_editor/cache/ingest_cache.h"
#include "invoke/handler_frame.h"

namespace nuvra::commands::video_editor::cache {

namespace fs = std::filesystem;
using domain::video_records::LoadedSourceIntelligenceIndex;

Result<LoadedSourceIntelligenceIndex> read_governed_source_intelligence_index(
    std::string_view manifest_path) {
  std::error_code ec;
  const fs::path root = fs::canonical(ingest_root(), ec);
  if (ec) return fail("source intelligence cache is unavailable: {}", ec.message());
  const fs::path manifest = fs::canonical(fs::path(std::string(manifest_path)), ec);
  if (ec) return fail("source intelligence manifest is unavailable: {}", ec.message());
  // Compared by components, so that a sibling folder sharing the root's name as a prefix
  // does not pass, and links were already resolved by the canonical form.
  const auto [in_root, in_manifest] =
      std::mismatch(root.begin(), root.end(), manifest.begin(), manifest.end());
  if (in_root != root.end() || in_manifest == manifest.end()) {
    return fail("source intelligence manifest must be inside the governed ingest cache");
  }
  return domain::video_records::load_source_intelligence_index(manifest);
}

Status register_source_intelligence_commands(invoke::CommandTable& table) {
  return invoke::add_blocking_command(
      table, "video_editor_read_source_intelligence_index",
      "video_editor_read_source_intelligence_index",
      [](std::string manifest_path) {
        return read_governed_source_intelligence_index(manifest_path);
      },
      invoke::json_arg<std::string>("manifestPath"));
}

invoke::CommandFamily source_intelligence_command_family() {
  return invoke::CommandFamily{.name = "video_source_intelligence",
                               .register_commands = register_source_intelligence_commands};
}

}  // namespace nuvra::commands::video_editor::cache
