// The practice commands of the page: the listing of a scope's drafts and published practices,
// dismissing a draft, and the proposal, confirmation and archiving of practices, which wait for
// the practice skill publisher and answer the store as unavailable until it is there.
#pragma once

#include <vector>

#include "commands/skills/practices/practice_records.h"
#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::skills::practices {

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

Status register_practice_commands(invoke::CommandTable& table);
invoke::CommandFamily practice_command_family();

}  // namespace nuvra::commands::skills::practices
