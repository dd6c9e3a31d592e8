// The argument and answer records of the context memory commands: query, put input,
// retrieval projection, chat preparation, candidate review, remember, conflicts and readings.
// Arguments skip unknown keys, refuse duplicates, and may come as arrays of their values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/context_memory/memory_records.h"
#include "utils/record.h"

namespace nuvra::domain::context_memory {

// Holds plain data for the context memory commands, with little behaviour beyond default values
// and comparison. Each struct is paired with a NUVRA_RECORD list that ties its members to
// camelCase keys, so a new member needs an entry there as well. Some records nest others: chat
// preparation joins a query with a retrieval request, and its answer joins the two matching
// results. In a candidate review, the review input leads to put inputs for the store and ends in a
// review result.
struct NuvraContextMemoryQuery {
  std::vector<std::string> namespaces;
  std::vector<std::string> record_kinds;
  std::optional<std::string> text;
  std::optional<NuvraContextMemorySourceRefs> source_refs;
  bool include_expired = false;
  bool include_unsearchable = false;
  // Unset is distinct from zero here, while the limit in ContextMemoryQueryResult is a plain
  // number and so has a value even when the query gave none.
  std::optional<std::uint64_t> limit;
  std::uint64_t offset = 0;
  friend bool operator==(const NuvraContextMemoryQuery&, const NuvraContextMemoryQuery&) = default;
};
// Keys are spelled out by hand, so renaming a member does not change its key. As arguments may
// also arrive as arrays of values, treat the order of this list as part of the format.
NUVRA_RECORD(NuvraContextMemoryQuery, "NuvraContextMemoryQuery",
             field("namespaces", &T::namespaces).defaulted(),
             field("recordKinds", &T::record_kinds).defaulted(), field("text", &T::text),
             field("sourceRefs", &T::source_refs),
             field("includeExpired", &T::include_expired).defaulted(),
             field("includeUnsearchable", &T::include_unsearchable).defaulted(),
             field("limit", &T::limit), field("offset", &T::offset).defaulted(), optional_tail())

struct NuvraContextMemoryPutInput {
  // Candidate review sets this in each put it builds: the existing id to rewrite a candidate or a
  // merge target, a new or original id for a confirmed memory.
  std::optional<std::string> id;
  std::string primary_namespace;
  // May repeat the primary namespace: confirming a candidate lists it here again beside a
  // "memory:" entry for the kind.
  std::vector<std::string> namespaces;
  // Free text as far as the type goes. Review passes snake case values such as "memory_candidate".
  std::string record_kind;
  std::string title;
  std::string summary;
  std::vector<std::string> keywords;
  std::optional<NuvraContextMemorySourceRefs> source_refs;
  // A default-constructed JSON value is null, not an empty object, so code that adds keys must
  // make it an object first.
  boost::json::value metadata;
  // Has three states: unset, true and false. Review always sets it: false for a candidate, true
  // for a confirmed memory, and the target's own value on a merge.
  std::optional<bool> searchable;
  friend bool operator==(const NuvraContextMemoryPutInput&,
                         const NuvraContextMemoryPutInput&) = default;
};
NUVRA_RECORD(NuvraContextMemoryPutInput, "NuvraContextMemoryPutInput", field("id", &T::id),
             field("primaryNamespace", &T::primary_namespace),
             field("namespaces", &T::namespaces).defaulted(), field("recordKind", &T::record_kind),
             field("title", &T::title), field("summary", &T::summary),
             field("keywords", &T::keywords).defaulted(), field("sourceRefs", &T::source_refs),
             field("metadata", &T::metadata).defaulted(), field("searchable", &T::searchable),
             optional_tail())

struct NuvraMemoryRetrievalProjectionInput {
  std::optional<std::string> active_namespace;
  std::vector<std::string> fallback_namespaces;
  std::optional<std::string> query;
  // Off unless requested, so a plain retrieval request does not ask for records to be marked as
  // used.
  bool mark_used = false;
  std::vector<std::string> record_kinds;
  bool layered = false;
  friend bool operator==(const NuvraMemoryRetrievalProjectionInput&,
                         const NuvraMemoryRetrievalProjectionInput&) = default;
};
NUVRA_RECORD(NuvraMemoryRetrievalProjectionInput, "NuvraMemoryRetrievalProjectionInput",
             field("activeNamespace", &T::active_namespace),
             field("fallbackNamespaces", &T::fallback_namespaces).defaulted(),
             field("query", &T::query), field("markUsed", &T::mark_used).defaulted(),
             field("recordKinds", &T::record_kinds).defaulted(),
             field("layered", &T::layered).defaulted(), optional_tail())

struct NuvraContextMemoryChatPreparationInput {
  // The two halves are independent requests with their own namespaces and kinds, so a filter set
  // on one does not carry over to the other.
  NuvraContextMemoryQuery summary_query;
  NuvraMemoryRetrievalProjectionInput retrieval_input;
  friend bool operator==(const NuvraContextMemoryChatPreparationInput&,
                         const NuvraContextMemoryChatPreparationInput&) = default;
};
NUVRA_RECORD(NuvraContextMemoryChatPreparationInput, "NuvraContextMemoryChatPreparationInput",
             field("summaryQuery", &T::summary_query), field("retrievalInput", &T::retrieval_input))

struct NuvraMemoryCandidateReviewInput {
  // Needed for every action, even a forget that names another record, because the candidate is
  // looked up before the action is examined.
  std::string candidate_id;
  // Compared after trimming and lowercasing with confirm, merge, promote, ignore and forget; other
  // values are refused.
  std::string action;
  // Required by merge, where it names the memory to extend. For forget it selects the record to
  // delete in place of the candidate, and the remaining actions do not read it.
  std::optional<std::string> target_record_id;
  // Read only by confirm, and it takes precedence over the kind stored in the candidate's
  // metadata.
  std::optional<std::string> target_record_kind;
  // Read by confirm and promote. On confirm its mere presence matters too, since only then is the
  // kind adjusted to suit a user or role scope.
  std::optional<std::string> target_scope;
  // Read only by confirm. Blank text counts as unset; otherwise the scope must be "role" and the
  // id must pass the character and length check.
  std::optional<std::string> target_role_id;
  friend bool operator==(const NuvraMemoryCandidateReviewInput&,
                         const NuvraMemoryCandidateReviewInput&) = default;
};
NUVRA_RECORD(NuvraMemoryCandidateReviewInput, "NuvraMemoryCandidateReviewInput",
             field("candidateId", &T::candidate_id), field("action", &T::action),
             field("targetRecordId", &T::target_record_id),
             field("targetRecordKind", &T::target_record_kind),
             field("targetScope", &T::target_scope), field("targetRoleId", &T::target_role_id),
             optional_tail())

struct ContextMemoryQueryResult {
  std::vector<NuvraContextMemoryRecord> records;
  // Carried separately from the records, so a reader should not take the length of the list for
  // the match count.
  std::uint64_t matched_count = 0;
  std::uint64_t limit = 0;
  friend bool operator==(const ContextMemoryQueryResult&,
                         const ContextMemoryQueryResult&) = default;
};
NUVRA_RECORD(ContextMemoryQueryResult, "ContextMemoryQueryResult", field("records", &T::records),
             field("matchedCount", &T::matched_count), field("limit", &T::limit))

struct MemoryRetrievalEntry {
  std::string id;
  std::string record_kind;
  std::string title;
  std::string summary;
  NuvraContextMemorySourceRefs source_refs;
  std::string selection_reason;
  std::string freshness;
  bool conflict = false;
  ToolOutputRedactionReport redaction_report;
  // This and the next two members are optional and marked omit_if_none, so a reader of the entry
  // must cope with their keys being absent.
  std::optional<std::string> said_on;
  std::optional<std::string> happened_on;
  std::optional<std::string> earlier;
  friend bool operator==(const MemoryRetrievalEntry&, const MemoryRetrievalEntry&) = default;
};
NUVRA_RECORD(MemoryRetrievalEntry, "MemoryRetrievalEntry", field("id", &T::id),
             field("recordKind", &T::record_kind), field("title", &T::title),
             field("summary", &T::summary), field("sourceRefs", &T::source_refs),
             field("selectionReason", &T::selection_reason), field("freshness", &T::freshness),
             field("conflict", &T::conflict), field("redactionReport", &T::redaction_report),
             field("saidOn", &T::said_on).omit_if_none(),
             field("happenedOn", &T::happened_on).omit_if_none(),
             field("earlier", &T::earlier).omit_if_none())

struct MemoryRetrievalProjection {
  std::vector<MemoryRetrievalEntry> entries;
  // Sits beside the entries so that a shortened projection can still say how much was left out.
  std::uint64_t omitted_count = 0;
  friend bool operator==(const MemoryRetrievalProjection&,
                         const MemoryRetrievalProjection&) = default;
};
NUVRA_RECORD(MemoryRetrievalProjection, "MemoryRetrievalProjection", field("entries", &T::entries),
             field("omittedCount", &T::omitted_count))

struct ContextMemoryChatPreparation {
  // Unlike its two parts, this pair declares no operator==, so compare the summary and the
  // retrieval separately.
  ContextMemoryQueryResult summary;
  MemoryRetrievalProjection retrieval;
};
NUVRA_RECORD(ContextMemoryChatPreparation, "ContextMemoryChatPreparation",
             field("summary", &T::summary), field("retrieval", &T::retrieval))

struct NuvraMemoryRememberInput {
  std::string about;
  std::string title;
  std::string summary;
  // Starts false, so attributing a memory to the user takes an explicit true.
  bool user_said = false;
  std::optional<std::string> kind;
  // Shortened because namespace is a C++ keyword; the key is still "namespace".
  std::optional<std::string> ns;
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  std::optional<std::string> replaces_id;
  std::optional<std::string> session_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> happened_on;
};
NUVRA_RECORD(NuvraMemoryRememberInput, "NuvraMemoryRememberInput", field("about", &T::about),
             field("title", &T::title), field("summary", &T::summary),
             field("userSaid", &T::user_said).defaulted(), field("kind", &T::kind),
             field("namespace", &T::ns), field("projectId", &T::project_id),
             field("roleId", &T::role_id), field("replacesId", &T::replaces_id),
             field("sessionId", &T::session_id), field("turnId", &T::turn_id),
             field("happenedOn", &T::happened_on), optional_tail())

struct MemoryRememberResult {
  // The three members carry no optional marker, so code that fills this result has to supply a
  // status, a record and an undo token.
  std::string status;
  NuvraContextMemoryRecord record;
  std::string undo_token;
};
NUVRA_RECORD(MemoryRememberResult, "MemoryRememberResult", field("status", &T::status),
             field("record", &T::record), field("undoToken", &T::undo_token))

struct NuvraMemoryConflictQuery {
  // An empty list is a valid value here, since the field is marked defaulted.
  std::vector<std::string> namespaces;
};
NUVRA_RECORD(NuvraMemoryConflictQuery, "NuvraMemoryConflictQuery",
             field("namespaces", &T::namespaces).defaulted())

struct NuvraMemoryConflictResolveInput {
  std::string action;
  std::string keep_id;
  std::string other_id;
  // The only optional argument of a resolution; the action and both record ids are plain required
  // strings.
  std::optional<std::string> summary;
};
NUVRA_RECORD(NuvraMemoryConflictResolveInput, "NuvraMemoryConflictResolveInput",
             field("action", &T::action), field("keepId", &T::keep_id),
             field("otherId", &T::other_id), field("summary", &T::summary), optional_tail())

struct MemoryConflictPair {
  // Both members have the same type, so swapping older and newer compiles without complaint; code
  // that fills the pair must keep the order right.
  NuvraContextMemoryRecord older;
  NuvraContextMemoryRecord newer;
};
NUVRA_RECORD(MemoryConflictPair, "MemoryConflictPair", field("older", &T::older),
             field("newer", &T::newer))

struct MemoryConflictResolution {
  NuvraContextMemoryRecord kept;
  // Empty when the resolution removed nothing, and the key is then left out, while the kept record
  // is always part of the answer.
  std::optional<std::string> removed_id;
};
NUVRA_RECORD(MemoryConflictResolution, "MemoryConflictResolution", field("kept", &T::kept),
             field("removedId", &T::removed_id).omit_if_none())

struct NuvraReadingInput {
  std::string reading;
  // Marked defaulted, so a reading without quotes still parses as an empty list.
  std::vector<std::string> quotes;
  std::optional<std::string> supports_id;
};
NUVRA_RECORD(NuvraReadingInput, "NuvraReadingInput", field("reading", &T::reading),
             field("quotes", &T::quotes).defaulted(), field("supportsId", &T::supports_id),
             optional_tail())

struct ReadingGround {
  std::string quote;
  std::string message_id;
  std::string day;
  friend bool operator==(const ReadingGround&, const ReadingGround&) = default;
};
NUVRA_RECORD(ReadingGround, "ReadingGround", field("quote", &T::quote),
             field("messageId", &T::message_id), field("day", &T::day))

struct ReadingNoteResult {
  std::string status;
  // Reason and record are separately optional, and the type does not enforce that exactly one is
  // set. Test each before use.
  std::optional<std::string> reason;
  std::optional<NuvraContextMemoryRecord> record;
};
NUVRA_RECORD(ReadingNoteResult, "ReadingNoteResult", field("status", &T::status),
             field("reason", &T::reason).omit_if_none(), field("record", &T::record).omit_if_none())

struct MemoryCandidateReviewResult {
  std::string action;
  // Taken from the stored candidate, not from the request text, and filled in for forget as well.
  std::string candidate_id;
  // Set by confirm and merge only. Promote and ignore return just the rewritten candidate, and
  // forget returns neither record.
  std::optional<NuvraContextMemoryRecord> memory;
  std::optional<NuvraContextMemoryRecord> candidate;
  // Fixed text for each action, such as "Memory candidate merged"; branch on the action instead of
  // this wording.
  std::string message;
};
NUVRA_RECORD(MemoryCandidateReviewResult, "MemoryCandidateReviewResult",
             field("action", &T::action), field("candidateId", &T::candidate_id),
             field("memory", &T::memory).omit_if_none(),
             field("candidate", &T::candidate).omit_if_none(), field("message", &T::message))

}  // namespace nuvra::domain::context_memory
