// The practice store: the rules every practice text must pass, the scope check against the
// company tables, and the two folders of JSON files under <state>/practices (drafts, and
// published practices, which are listed only while the skills registry holds an active scope
// revision of theirs).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/skills/practices/practice_records.h"
#include "commands/skills/skill_records.h"
#include "utils/error.h"
#include "utils/json_writer.h"
#include "utils/record.h"

namespace nuvra::commands::skills::practices {

inline constexpr std::string_view kPracticesLogTarget = "nuvra::commands::skills::practices";
inline constexpr std::string_view kPracticeStoreUnavailable = "practice_store_unavailable";

inline constexpr std::size_t kPracticeTextMaxChars = 4000;
inline constexpr std::size_t kEvidenceIdMaxBytes = 160;
inline constexpr std::size_t kScopeIdMaxBytes = 180;
inline constexpr std::size_t kDraftIdMaxBytes = 120;

// Every run of white space made one space, none at either end.
std::string normalize_practice_text(std::string_view text);

// The limits in their order, then code, boundary, secret and personal checks; the first
// failure is the answer.
Result<PracticeFields> validate_practice_draft(const PracticeDraftInput& input);

// The id trimmed for the check: 1 to 180 bytes of ASCII letters, digits and "-./:@_"
// ("practice_scope_invalid"); a live project, or a live personal-agent role
// ("practice_scope_unavailable", also when app.db cannot be read). The scope comes back as
// it was given.
Result<PracticeScope> check_practice_scope(const PracticeScope& scope);

std::filesystem::path practices_dir();
std::filesystem::path practice_drafts_dir();
std::filesystem::path published_practices_dir();

// 1 to 120 bytes of ASCII letters, digits, "-" and "_", untrimmed; else "practice_not_found".
Result<std::string> check_practice_draft_id(std::string_view id);

// The text of a whole state file, or nothing when it is missing or unreadable.
std::optional<std::string> read_state_file_text(const std::filesystem::path& path);
// Creates the missing folders, then writes through a temporary file renamed over the target,
// so the old file stays whole on any failure; every failure is "practice_store_unavailable".
Status write_practice_store_text(const std::filesystem::path& path, std::string_view text);

// One JSON record file; nothing on any failure (missing, unreadable, not JSON, a key missing).
template <class Record>
std::optional<Record> read_json_state_file(const std::filesystem::path& path) {
  std::optional<std::string> text = read_state_file_text(path);
  if (!text) return std::nullopt;
  auto record = from_json_text<Record>(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// A practice document as JSON indented by two spaces.
template <class Record>
Status write_practice_store_json(const std::filesystem::path& path, const Record& document) {
  return write_practice_store_text(path, to_json_text(document, json::Style::kPretty));
}

// Nothing on any failure (missing, unreadable, not JSON, a key missing).
std::optional<PracticeDraft> read_practice_draft(const std::filesystem::path& path);
std::optional<PublishedPractice> read_published_practice(const std::filesystem::path& path);
// Pretty JSON through a temporary file renamed over the target; "practice_store_unavailable".
Status write_practice_draft(const std::filesystem::path& path, const PracticeDraft& draft);
Status write_published_practice(const std::filesystem::path& path,
                                const PublishedPractice& practice);

// Every readable draft, newest first; a missing folder gives none.
std::vector<PracticeDraft> list_practice_drafts();
std::vector<PracticeDraft> list_scope_drafts(const PracticeScope& scope);
// A missing file is no error; "practice_not_found" for a bad id, else the store failure.
Status delete_practice_draft(std::string_view id);

// The refs of the skill's revisions published for exactly this scope and not revoked, in
// registry order.
std::vector<std::string> active_scope_revision_refs(const SkillsRegistry& registry,
                                                    std::string_view skill_id,
                                                    const PracticeScope& scope);

// The scope's published practices whose skill has an active scope revision, each carrying the
// last such revision's reference, newest first; the registry's error when it cannot be loaded.
Result<std::vector<PublishedPractice>> list_published_practices(const PracticeScope& scope);

// The project of every kept practice (a practice skill listed for its project scope), once per
// practice; the registry's error when it cannot be loaded.
Result<std::vector<std::string>> list_kept_practice_project_ids();

}  // namespace nuvra::commands::skills::practices
