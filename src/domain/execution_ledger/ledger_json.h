// The gate every JSON text of the ledger passes before it is stored: secret-looking values are
// refused (never redacted) and texts are capped; free-text summaries have their own cap.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "utils/error.h"

namespace nuvra::domain::execution_ledger {

inline constexpr std::size_t kLedgerJsonBudgetBytes = 65536;
inline constexpr std::size_t kLedgerSummaryBudgetBytes = 4096;

// The compact text of `value` (keys in byte order), or the label's refusal.
Result<std::string> admit_ledger_json(std::string_view label, const boost::json::value& value);

bool contains_forbidden_secret(const boost::json::value& value);

// "parse admitted execution JSON: <reader message>" on bad text.
Result<boost::json::value> parse_admitted_json(std::string_view text);

// Trimmed text, absent when blank; refuses more than 4096 bytes after trimming.
Result<std::optional<std::string>> check_summary_budget(std::string_view label,
                                                        std::optional<std::string_view> text);

}  // namespace nuvra::domain::execution_ledger
