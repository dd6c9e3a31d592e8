// The records of practices: how a kind of work is done, proposed by agents from the evidence
// of chat turns and kept by the user. A practice belongs to a personal-agent role or a project.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utils/record.h"

namespace nuvra::commands::skills::practices {

enum class PracticeScopeKind { kRole, kProject };
NUVRA_STRING_ENUM(PracticeScopeKind, "PracticeScopeKind", value(PracticeScopeKind::kRole, "role"),
                  value(PracticeScopeKind::kProject, "project"));

struct PracticeScope {
  PracticeScopeKind kind = PracticeScopeKind::kRole;
  std::string id;
  friend bool operator==(const PracticeScope&, const PracticeScope&) = default;
};
// Read as the tag "kind" beside its content "id": a value of another type is refused as
// missing such a choice, not a struct.
[[maybe_unused]] inline const ::nuvra::record::RecordTable& nuvra_record_table(PracticeScope*) {
  using T = PracticeScope;
  using namespace ::nuvra::record;
  static const RecordTable table = [] {
    RecordTable t =
        make_record_table<T>("PracticeScope", field("kind", &T::kind), field("id", &T::id));
    t.expecting = "adjacently tagged enum PracticeScope";
    return t;
  }();
  return table;
}

// "role:<id>" or "project:<id>".
std::string practice_scope_key(const PracticeScope& scope);

enum class PracticeOrigin { kChat, kReview };
NUVRA_STRING_ENUM(PracticeOrigin, "PracticeOrigin", value(PracticeOrigin::kReview, "review"),
                  value(PracticeOrigin::kChat, "chat"));

// A practice as an agent or the user writes it, before validation. Its array form may stop
// after the title and the when text: the lists read empty and revises as absent.
struct PracticeDraftInput {
  std::string title;
  std::string when;
  std::vector<std::string> steps;
  std::vector<std::string> checks;
  std::vector<std::string> evidence;
  std::optional<std::string> revises;
  friend bool operator==(const PracticeDraftInput&, const PracticeDraftInput&) = default;
};
NUVRA_RECORD(PracticeDraftInput, "PracticeDraftInput", field("title", &T::title),
             field("when", &T::when), field("steps", &T::steps).defaulted(),
             field("checks", &T::checks).defaulted(), field("evidence", &T::evidence).defaulted(),
             field("revises", &T::revises), optional_tail());

// The validated practice.
struct PracticeFields {
  std::string title;
  std::string when;
  std::vector<std::string> steps;
  std::vector<std::string> checks;
  std::vector<std::string> evidence;
  std::optional<std::string> revises;
  friend bool operator==(const PracticeFields&, const PracticeFields&) = default;
};

// A stored draft: the body keys stand beside its own, and read as the draft input reads them, so
// a draft written before days of evidence were kept still lists.
struct PracticeDraft {
  std::string id;
  PracticeScope scope;
  PracticeOrigin origin = PracticeOrigin::kChat;
  std::string session_id;
  std::string turn_id;
  std::string title;
  std::string when;
  std::vector<std::string> steps;
  std::vector<std::string> checks;
  std::vector<std::string> evidence;
  std::optional<std::string> revises;
  std::vector<std::string> evidence_days;
  std::string created_at;
  friend bool operator==(const PracticeDraft&, const PracticeDraft&) = default;
};
NUVRA_RECORD(PracticeDraft, "PracticeDraft", field("id", &T::id), field("scope", &T::scope),
             field("origin", &T::origin), field("sessionId", &T::session_id),
             field("turnId", &T::turn_id), field("title", &T::title), field("when", &T::when),
             field("steps", &T::steps).defaulted(), field("checks", &T::checks).defaulted(),
             field("evidence", &T::evidence).defaulted(), field("revises", &T::revises),
             field("evidenceDays", &T::evidence_days).defaulted(),
             field("createdAt", &T::created_at));

// A confirmed practice as its file holds it: the content's keys stand beside the record's own,
// and only the object form is read.
struct PublishedPractice {
  std::string skill_id;
  PracticeScope scope;
  PracticeDraftInput content;
  std::vector<std::string> evidence_days;
  std::string published_at;
  std::string revision_ref;
  friend bool operator==(const PublishedPractice&, const PublishedPractice&) = default;
};
NUVRA_RECORD(PublishedPractice, "PublishedPractice", field("skillId", &T::skill_id),
             field("scope", &T::scope), field("content", &T::content).flatten(),
             field("evidenceDays", &T::evidence_days).defaulted(),
             field("publishedAt", &T::published_at), field("revisionRef", &T::revision_ref));

}  // namespace nuvra::commands::skills::practices
