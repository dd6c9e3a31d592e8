// Small conversions other subsystems call while they build their answers: command output
// chunks as timeline attachments, notice copy items, skill health rows, the git install
// selection of a skill, and the one-line summaries of data reset steps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::shared_helpers {

struct CommandOutputChunk {
  bool from_stderr = false;
  std::string text;
  std::uint64_t sequence = 0;
  bool truncated = false;
};
struct TimelineAttachment {
  std::string kind = "timeline_attachment";
  std::string stream;  // "command_stdout" or "command_stderr"
  std::string text;
  std::uint64_t sequence = 0;
  bool truncated = false;
};
std::vector<TimelineAttachment> command_output_timeline_attachments(
    const std::vector<CommandOutputChunk>& chunks);

struct NoticeCopyItem {
  std::optional<std::string> icon;
  std::string title;
  std::optional<std::string> text;
  friend bool operator==(const NoticeCopyItem&, const NoticeCopyItem&) = default;
};
NUVRA_RECORD(NoticeCopyItem, "NoticeCopyItem", field("icon", &T::icon), field("title", &T::title),
             field("text", &T::text))
// Titles cleaned to 32 characters (an item without one is dropped), icons outside the thirteen
// replaced by "sparkles", texts cleaned to 100; stops after `max_count` items.
std::vector<NoticeCopyItem> normalize_notice_copy_items(const std::vector<NoticeCopyItem>& items,
                                                        std::size_t max_count);

struct SkillEntry {
  std::string id, name, path;
  bool enabled = false;
  bool has_skill_md = false;
};
struct SkillHealthRow {
  std::string id, name, path;
  bool enabled = false;
  bool has_skill_md = false;
  std::string message;
};
std::vector<SkillHealthRow> skill_component_health_rows(const std::vector<SkillEntry>& entries);

struct SkillGitInstallSelection {
  std::string repo_subdir;
  std::string skill_id;
};
NUVRA_RECORD(SkillGitInstallSelection, "SkillGitInstallSelection",
             field("repoSubdir", &T::repo_subdir), field("skillId", &T::skill_id))
// From JSON text, so a repeated key is seen and refused as the reader's duplicate field.
Result<SkillGitInstallSelection> read_skill_git_install_selection(std::string_view json_text);

struct DataResetStepResult {
  std::string name;
  bool ok = false;
  std::uint64_t rows = 0, bytes = 0;
  std::optional<std::string> error;
};
// "{name}:ok(rows={rows},bytes={bytes})" or "{name}:err({error or ?})".
std::vector<std::string> data_reset_step_summaries(const std::vector<DataResetStepResult>& steps);

}  // namespace nuvra::domain::shared_helpers
