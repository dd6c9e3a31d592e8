// Readings of the user: one-sentence interpretations the agent proposes with the user's own
// quoted words, refused, strengthened or noted, later judged right or wrong by the user.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/context_memory/memory_inputs.h"
#include "utils/error.h"
#include "utils/time.h"

namespace nuvra::domain::context_memory {

// Each ground's quote as its words joined by single blanks, at most 160 characters; the
// message and day kept, the order and length unchanged.
std::vector<ReadingGround> summarize_readings(std::vector<ReadingGround> grounds);
Result<ReadingNoteResult> note_user_reading(const ContextMemoryStore& store,
                                            const NuvraReadingInput& input,
                                            std::vector<ReadingGround> grounds);
// False for an id no reading carries; "a reading is judged right or wrong" for another verdict.
Result<bool> judge_user_reading(const ContextMemoryStore& store, std::string_view id,
                                std::string_view verdict);
Result<NuvraContextMemoryRecord> store_reading(const ContextMemoryStore& store,
                                               std::optional<std::string> id, std::string_view text,
                                               const std::vector<ReadingGround>& grounds,
                                               std::string_view status,
                                               const boost::json::object* extra);
Result<std::vector<NuvraContextMemoryRecord>> list_user_readings(const ContextMemoryStore& store);

std::string reading_status(const NuvraContextMemoryRecord& record);
std::vector<ReadingGround> reading_grounds(const NuvraContextMemoryRecord& record);
std::size_t distinct_ground_days(const std::vector<ReadingGround>& grounds);
// The number of distinct entries of the reading's "grounds" (0 when absent or unreadable).
std::size_t reading_distinct_grounds_count(const NuvraContextMemoryRecord& record);
// Weakest first: not "confirmed" before confirmed, then fewer distinct grounds, then the
// smaller "lastSupportedAt" text (absent counts as empty).
std::strong_ordering reading_order(const NuvraContextMemoryRecord& a,
                                   const NuvraContextMemoryRecord& b);
bool readings_similar(std::string_view a, std::string_view b);
bool reading_is_current(const NuvraContextMemoryRecord& record, Timestamp now);

// The quotes as a note takes them: trimmed, blank ones dropped, the first six.
std::vector<std::string> reading_quotes(const std::vector<std::string>& quotes);

}  // namespace nuvra::domain::context_memory
