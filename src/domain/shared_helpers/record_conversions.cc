// Small record conversions for other subsystems.
#include "domain/shared_helpers/record_conversions.h"

#include <algorithm>
#include <array>

#include "utils/listing_text.h"

namespace nuvra::domain::shared_helpers {

// Builds the plain rows and strings other subsystems put into their answers. Apart from the reader
// of JSON text, each function walks its input once and returns a new list in input order. The
// notice copy items alone can come out shorter than their input; the other lists hold one result
// per element.
std::vector<TimelineAttachment> command_output_timeline_attachments(
    const std::vector<CommandOutputChunk>& chunks) {
  std::vector<TimelineAttachment> out;
  out.reserve(chunks.size());
  for (const CommandOutputChunk& c : chunks) {
    // The fields are filled by position, so a new order in TimelineAttachment could swap the two
    // texts here and still compile.
    out.push_back(TimelineAttachment{"timeline_attachment",
                                     c.from_stderr ? "command_stderr" : "command_stdout", c.text,
                                     c.sequence, c.truncated});
  }
  return out;
}

std::vector<NoticeCopyItem> normalize_notice_copy_items(const std::vector<NoticeCopyItem>& items,
                                                        std::size_t max_count) {
  static constexpr std::array<std::string_view, 13> kIcons = {
      "sparkles", "network",  "nodes",     "box",    "image", "video", "audio",
      "chat",     "workflow", "assistant", "shield", "zap",   "gift"};
  std::vector<NoticeCopyItem> out;
  for (const NoticeCopyItem& item : items) {
    // Tested before each item, so a `max_count` of 0 gives an empty list, and an item dropped for
    // its title does not use up a place.
    if (out.size() >= max_count) break;
    std::optional<std::string> title = collapse_whitespace_and_truncate(item.title, 32);
    if (!title) continue;
    NoticeCopyItem clean;
    clean.title = std::move(*title);
    // The match is exact, letter case included; a missing icon and an unknown one both end as
    // "sparkles".
    clean.icon = item.icon && std::find(kIcons.begin(), kIcons.end(), *item.icon) != kIcons.end()
                     ? *item.icon
                     : std::string("sparkles");
    // When the cleaning gives no text, the item stays and just has none; a title with that outcome
    // drops the item.
    if (item.text) clean.text = collapse_whitespace_and_truncate(*item.text, 100);
    out.push_back(std::move(clean));
  }
  return out;
}

std::vector<SkillHealthRow> skill_component_health_rows(const std::vector<SkillEntry>& entries) {
  std::vector<SkillHealthRow> out;
  out.reserve(entries.size());
  for (const SkillEntry& e : entries) {
    // `enabled` picks the pair and `has_skill_md` the text in it: an enabled entry without the
    // file is reported as enabled but lacking Skill.md.
    std::string message =
        e.enabled ? (e.has_skill_md ? "已启用，具备 Skill.md" : "已启用，但缺少 Skill.md")
                  : (e.has_skill_md ? "已安装但当前未启用" : "已发现条目，但结构不完整");
    out.push_back(
        SkillHealthRow{e.id, e.name, e.path, e.enabled, e.has_skill_md, std::move(message)});
  }
  return out;
}

Result<SkillGitInstallSelection> read_skill_git_install_selection(std::string_view json_text) {
  return from_json_text<SkillGitInstallSelection>(json_text);
}

std::vector<std::string> data_reset_step_summaries(const std::vector<DataResetStepResult>& steps) {
  std::vector<std::string> out;
  out.reserve(steps.size());
  for (const DataResetStepResult& s : steps) {
    // A step "cache" with 3 rows and 120 bytes gives "cache:ok(rows=3,bytes=120)"; when it failed
    // without an error text it gives "cache:err(?)", and its counts are left out.
    out.push_back(s.ok ? s.name + ":ok(rows=" + std::to_string(s.rows) +
                             ",bytes=" + std::to_string(s.bytes) + ")"
                       : s.name + ":err(" + s.error.value_or("?") + ")");
  }
  return out;
}

}  // namespace nuvra::domain::shared_helpers
