// Memory tidy proposals: per namespace, the records that look like duplicates and could be
// merged and those expired or gone unused that could be removed, kept as small files in
// "digests" beside the store, listed to the user, applied item by item or dismissed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/context_memory/memory_inputs.h"
#include "utils/error.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::domain::context_memory {

struct NuvraMemoryTidyItem {
  std::string item_id;
  std::string action;
  std::string reason;
  std::optional<std::string> keep_id;
  std::vector<NuvraContextMemoryRecord> records;
  friend bool operator==(const NuvraMemoryTidyItem&, const NuvraMemoryTidyItem&) = default;
};
NUVRA_RECORD(NuvraMemoryTidyItem, "NuvraMemoryTidyItem", field("itemId", &T::item_id),
             field("action", &T::action), field("reason", &T::reason),
             field("keepId", &T::keep_id).omit_if_none(), field("records", &T::records))

struct NuvraMemoryTidyProposal {
  std::string proposal_id;
  std::string ns;
  std::string generated_at;
  std::string status;
  std::vector<NuvraMemoryTidyItem> items;
  friend bool operator==(const NuvraMemoryTidyProposal&, const NuvraMemoryTidyProposal&) = default;
};
NUVRA_RECORD(NuvraMemoryTidyProposal, "NuvraMemoryTidyProposal",
             field("proposalId", &T::proposal_id), field("namespace", &T::ns),
             field("generatedAt", &T::generated_at), field("status", &T::status),
             field("items", &T::items))

struct NuvraMemoryTidyApplyInput {
  std::string ns;
  std::string proposal_id;
  std::vector<std::string> item_ids;
};
NUVRA_RECORD(NuvraMemoryTidyApplyInput, "NuvraMemoryTidyApplyInput", field("namespace", &T::ns),
             field("proposalId", &T::proposal_id), field("itemIds", &T::item_ids).defaulted(),
             optional_tail())

struct MemoryTidyApplyResult {
  std::string proposal_id;
  std::string ns;
  std::uint64_t applied = 0;
  std::uint64_t skipped = 0;
  std::vector<std::string> removed_ids;
};
NUVRA_RECORD(MemoryTidyApplyResult, "MemoryTidyApplyResult", field("proposalId", &T::proposal_id),
             field("namespace", &T::ns), field("applied", &T::applied),
             field("skipped", &T::skipped), field("removedIds", &T::removed_ids))

inline constexpr std::size_t kMaxTidyItems = 30;

// djb2 over the bytes, as 16 lower-case hex digits.
std::string tidy_string_hash(std::string_view text);
// The hash of the handle's user scope, or "shared".
std::string tidy_scope_key(const ContextMemoryStore& store);
std::filesystem::path tidy_proposal_path(const ContextMemoryStore& store, std::string_view ns);

std::vector<NuvraMemoryTidyItem> build_tidy_items(
    const std::vector<NuvraContextMemoryRecord>& visible, std::string_view ns, Timestamp now);
// None for a missing, unreadable or unparsable file.
std::optional<NuvraMemoryTidyProposal> load_tidy_proposal(const ContextMemoryStore& store,
                                                          std::string_view ns);
Status save_tidy_proposal(const ContextMemoryStore& store, const NuvraMemoryTidyProposal& p);

// The namespace's proposal: the stored one while younger than 7 days, else a new one.
Result<NuvraMemoryTidyProposal> refresh_tidy_proposal(const ContextMemoryStore& store,
                                                      std::string_view ns);
// The distinct primary namespaces of the visible records, ascending.
Result<std::vector<std::string>> list_record_namespaces(const ContextMemoryStore& store);
// The pending proposals with only their still current items.
Result<std::vector<NuvraMemoryTidyProposal>> list_tidy_proposals(
    const ContextMemoryStore& store, const std::vector<std::string>& namespaces);
Result<MemoryTidyApplyResult> apply_memory_tidy_proposal(const ContextMemoryStore& store,
                                                         const NuvraMemoryTidyApplyInput& input);
Status dismiss_tidy_proposal(const ContextMemoryStore& store, std::string_view ns,
                             std::string_view proposal_id);

}  // namespace nuvra::domain::context_memory
