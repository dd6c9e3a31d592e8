// The runtime error contract as a typed record: the error kinds with their category,
// retryability and interface code, and the tables that map statuses, prefixes and message
// texts to kinds. One document is compiled into every program; it is read once per process.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::runtime::nuvra_runtime {

struct ErrorDefinition {
  std::string category;
  bool retryable = false;
  std::string ui_code;
};
NUVRA_RECORD(ErrorDefinition, "ErrorDefinition", field("category", &T::category),
             field("retryable", &T::retryable), field("uiCode", &T::ui_code))

// A condition on a message text; every condition given must hold (none: any text matches).
struct TextRule {
  std::optional<std::string> prefix;
  std::optional<std::vector<std::string>> any;
  std::optional<std::vector<std::string>> all;
  bool matches(std::string_view text) const;
};
NUVRA_RECORD(TextRule, "TextRule", field("prefix", &T::prefix), field("any", &T::any),
             field("all", &T::all))

// A text rule that gives an unstructured failure message its kind.
struct LegacyRule {
  std::string kind;
  std::optional<std::string> prefix;
  std::optional<std::vector<std::string>> any;
  std::optional<std::vector<std::string>> all;
  bool matches(std::string_view text) const;
};
NUVRA_RECORD(LegacyRule, "LegacyRule", field("kind", &T::kind), field("prefix", &T::prefix),
             field("any", &T::any), field("all", &T::all))

struct ErrorContract {
  std::uint32_t schema_version = 0;
  std::vector<std::string> safe_provider_error_codes;
  std::map<std::string, std::string, std::less<>> response_validation_reasons;
  std::string failure_prefix;
  std::vector<std::string> failure_stages;
  std::map<std::string, ErrorDefinition, std::less<>> errors;
  std::map<std::string, std::string, std::less<>> http_statuses;
  std::string server_error_kind;
  std::vector<LegacyRule> legacy_rules;
  std::vector<TextRule> legacy_retry_rules;
  TextRule http400_retry_rule;
  std::map<std::string, std::string, std::less<>> prefix_errors;
};
NUVRA_RECORD(ErrorContract, "ErrorContract", field("schemaVersion", &T::schema_version),
             field("safeProviderErrorCodes", &T::safe_provider_error_codes),
             field("responseValidationReasons", &T::response_validation_reasons),
             field("failurePrefix", &T::failure_prefix), field("failureStages", &T::failure_stages),
             field("errors", &T::errors), field("httpStatuses", &T::http_statuses),
             field("serverErrorKind", &T::server_error_kind),
             field("legacyRules", &T::legacy_rules),
             field("legacyRetryRules", &T::legacy_retry_rules),
             field("http400RetryRule", &T::http400_retry_rule),
             field("prefixErrors", &T::prefix_errors))

// The reader's errors as they are; a schema version other than 1 is
// "unsupported runtime error contract schemaVersion <n>".
Result<ErrorContract> parse_error_contract(std::string_view text);

// The compiled-in document, parsed on first use and kept for the process.
const ErrorContract& runtime_error_contract();

}  // namespace nuvra::runtime::nuvra_runtime
