// Skill stages of a chat plan: the installed skill is loaded and checked, and a live document
// with its name and an excerpt of its SKILL.md is published for the run. The skill's code is
// never executed here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/runtime_layer/stage_results.h"
#include "utils/error.h"

namespace nuvra::domain::runtime_layer {

struct SkillEntry {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> tags;
  std::filesystem::path folder;
  bool enabled = true;
};

// The installed skill catalog, as far as skill stages need it.
class SkillCatalog {
 public:
  virtual ~SkillCatalog() = default;
  virtual std::string normalize_skill_id(std::string_view id) = 0;
  // The built-in skill an office alias stands for.
  virtual std::optional<std::string> office_skill_for_extension(std::string_view id) = 0;
  // "技能 ID 无效", "技能不存在" or a catalog error.
  virtual Result<SkillEntry> resolve_skill_entry(std::string_view normalized_id) = 0;
  virtual Result<std::vector<std::string>> list_skill_version_folders(
      const std::filesystem::path& skill_folder) = 0;
};

struct NewLiveArtifact {
  std::string kind;
  std::string title;
  std::string artifact_id;
  std::string workspace;
  std::optional<std::string> project_id;
  std::optional<std::string> session_id;
  std::string run_id;
  std::optional<std::string> turn_id;
  std::string template_kind;
  std::string template_text;
  std::string preview_html;
  boost::json::value data;
  boost::json::value sources;
  boost::json::value actions;
  boost::json::value provenance;
  boost::json::value metadata;
};

struct CreatedLiveArtifact {
  std::string artifact_id;
  // Empty when the store keeps no such file.
  std::filesystem::path preview_path;
  std::filesystem::path manifest_path;
  std::string title;
  std::string kind;
};

class LiveArtifactStore {
 public:
  virtual ~LiveArtifactStore() = default;
  // "live artifact already exists" for an id that is taken.
  virtual Result<CreatedLiveArtifact> create_new_live_artifact(const NewLiveArtifact& artifact) = 0;
};

struct SkillPackageInspection {
  SkillEntry skill;
  std::vector<std::string> issues;
  std::vector<std::string> version_folders;
  std::optional<std::string> skill_md;
};

// Fails only when the skill cannot be found; file problems are issues.
Result<SkillPackageInspection> inspect_skill_package(SkillCatalog& catalog,
                                                     std::string_view skill_id);

// Never fails as a call: every problem is a "failed" stage result.
RuntimeLayerStageResult run_chat_skill(SkillCatalog& catalog, LiveArtifactStore& artifacts,
                                       std::string_view step_id, std::string_view executor_contract,
                                       const boost::json::value& step,
                                       const boost::json::value& run_envelope);

// The fixed template of a skill artifact and its preview page.
std::string skill_artifact_template();
std::string skill_preview_html(std::string_view skill_name, std::string_view excerpt);

}  // namespace nuvra::domain::runtime_layer
