// Compaction of the support traces assistant messages carry in their metadata
// ("$.nuvra.supportTrace"): after a while only the summary form is kept, with the event count
// and without the bulky diagnostic sections.
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::chat_store {

inline constexpr std::size_t kSupportTraceBatch = 200;

// Every full trace (an object without "storedForm") becomes its summary, 200 rows a
// transaction; a failed batch is rolled back, earlier ones stay. The number compacted.
Result<std::uint64_t> compact_support_traces(storage::Connection& c);

}  // namespace nuvra::domain::chat_store
