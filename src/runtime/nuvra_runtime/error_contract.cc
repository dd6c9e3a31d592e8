// Reading the runtime error contract.
#include "runtime/nuvra_runtime/error_contract.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/nuvra_runtime/error_taxonomy.h"

namespace nuvra::runtime::nuvra_runtime {

namespace {

// Reads the error contract into its typed record and tests its text rules against messages. Both
// rule types share one matcher, in which an absent condition passes. Parsing a given text returns
// its faults to the caller, while the accessor for the bundled document ends the process on one.
bool rule_matches(const std::optional<std::string>& prefix,
                  const std::optional<std::vector<std::string>>& any,
                  const std::optional<std::vector<std::string>>& all, std::string_view text) {
  if (prefix && !text.starts_with(*prefix)) return false;
  // An empty list differs from an absent one: with nothing to find, `any` fails, while an empty
  // `all` below passes.
  if (any) {
    bool found = false;
    for (const std::string& a : *any) found = found || text.find(a) != std::string_view::npos;
    if (!found) return false;
  }
  if (all) {
    for (const std::string& a : *all) {
      if (text.find(a) == std::string_view::npos) return false;
    }
  }
  return true;
}

}  // namespace

bool TextRule::matches(std::string_view text) const { return rule_matches(prefix, any, all, text); }
bool LegacyRule::matches(std::string_view text) const {
  return rule_matches(prefix, any, all, text);
}

Result<ErrorContract> parse_error_contract(std::string_view text) {
  NUVRA_TRY_LET(ErrorContract contract, from_json_text<ErrorContract>(text));
  // Checked after the whole record is read, so a document with a missing field reports that field
  // first, whatever its version.
  if (contract.schema_version != 1) {
    return fail("unsupported runtime error contract schemaVersion {}", contract.schema_version);
  }
  return contract;
}

const ErrorContract& runtime_error_contract() {
  // The document is part of the program: one that does not read is a build defect.
  static const ErrorContract* const kParsed = [] {
    auto parsed = parse_error_contract(runtime_error_contract_text());
    if (!parsed) {
      std::fprintf(stderr, "bundled runtime error contract: %s\n", parsed.error().text().c_str());
      std::abort();
    }
    return new ErrorContract(std::move(*parsed));
  }();
  return *kParsed;
}

}  // namespace nuvra::runtime::nuvra_runtime
