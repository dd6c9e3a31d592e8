// The contributions a Codex or Claude Code plugin package's files project to: agent profiles,
// skills, command shortcuts, brand assets and documentation. Each kind is a lazy sequence over
// the installer's file list (never copied, read once, front to back); a record depends only on
// its own file, and the package projection for assets.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "domain/plugins/package_validation.h"

namespace nuvra::domain::plugins {

// False for a ".tmpl" file whose rendered twin (the path less ".tmpl") is in the package.
bool keep_unless_tmp_sibling(const std::vector<BundleFile>& files, std::string_view path);
bool is_claude_agent_file(std::string_view path, const std::vector<BundleFile>& files);
bool is_claude_command_file(std::string_view path, const std::vector<BundleFile>& files);

// A position in the file list; once at the end it stays there.
struct BundleFileCursor {
  explicit BundleFileCursor(const std::vector<BundleFile>& bundle) : files(&bundle) {}
  const std::vector<BundleFile>* files;
  std::size_t position = 0;
};

// Each gives the next record of its kind, or none at the end of the list.
std::optional<boost::json::object> next_codex_agent_projection(BundleFileCursor& cursor);
std::optional<boost::json::object> next_claude_agent_projection(BundleFileCursor& cursor);
std::optional<boost::json::object> next_codex_skill_projection(BundleFileCursor& cursor);
std::optional<boost::json::object> next_claude_skill_projection(BundleFileCursor& cursor);
std::optional<boost::json::object> next_codex_command_projection(BundleFileCursor& cursor);
std::optional<boost::json::object> next_claude_command_projection(BundleFileCursor& cursor);
// `package` is the package projection, whose "composerIcon" and "logo" name the asset kinds.
std::optional<boost::json::object> next_plugin_asset_projection(BundleFileCursor& cursor,
                                                                const boost::json::object& package);
std::optional<boost::json::object> next_plugin_documentation_projection(BundleFileCursor& cursor);

}  // namespace nuvra::domain::plugins
