// Restores the semantic script of a video project's current revision from an earlier revision,
// only across finishing transactions that cannot have changed what the video says.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/video_editor/project_store/project_store.h"
#include "utils/error.h"

namespace nuvra::domain::video_editor::project_store {

// The walk back gives up after this many transactions.
inline constexpr std::size_t kRecoveryStepLimit = 128;

struct SemanticScriptRecovery {
  std::string product_project_id;
  std::string video_project_id;
  std::string revision_id;
  std::string content_hash;
  // "already_current" or "recovered".
  std::string status;
  std::string source_revision_id;
  std::filesystem::path script_path;
};

Result<SemanticScriptRecovery> recover_current_semantic_script(const ProjectWorkspace& workspace,
                                                               std::string_view video_project_id);

boost::json::value to_json_value(const SemanticScriptRecovery& recovery);

}  // namespace nuvra::domain::video_editor::project_store
