// The practice commands of the page: an agent proposes a practice as a draft, the user lists a
// scope's drafts and published practices, confirms a draft (publishing it as a skill),
// dismisses one, or archives a published practice. Proposing, confirming and archiving hold the
// scope's lock file, so the limits hold against proposals of other threads and programs.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "commands/skills/practices/practice_records.h"
#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::skills::practices::publish {

struct PracticeListing {
  std::vector<PracticeDraft> drafts;
  std::vector<PublishedPractice> published;
};
NUVRA_RECORD(PracticeListing, "PracticeListing", field("drafts", &T::drafts),
             field("published", &T::published))

struct PracticeProposeRequest {
  PracticeScope scope;
  PracticeOrigin origin = PracticeOrigin::kChat;
  std::string session_id;
  std::string turn_id;
  PracticeDraftInput draft;
};
NUVRA_RECORD(PracticeProposeRequest, "PracticeProposeRequest", field("scope", &T::scope),
             field("origin", &T::origin), field("sessionId", &T::session_id),
             field("turnId", &T::turn_id), field("draft", &T::draft))

// The scope checked, then its drafts and published practices, each newest first.
Result<PracticeListing> list_practices(const PracticeScope& scope);

// True also when no draft of that id exists; "practice_not_found" for an id of the wrong form.
Result<bool> dismiss_practice_draft(std::string_view draft_id);

Result<PracticeDraft> propose_practice(const PracticeProposeRequest& request);
Result<PublishedPractice> confirm_practice(std::string_view draft_id,
                                           const std::optional<PracticeDraftInput>& edited);
// True when something was archived.
Result<bool> archive_practice(const PracticeScope& scope, std::string_view skill_id);

// "<state>/practices/.scope-<16 hex of the scope key>.lock".
std::filesystem::path practice_scope_lock_path(const PracticeScope& scope);

Status register_practice_commands(invoke::CommandTable& table);
invoke::CommandFamily practice_command_family();

}  // namespace nuvra::commands::skills::practices::publish
