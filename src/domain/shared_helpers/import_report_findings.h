// The two lists of a profile bundle import report that the importer fills as it goes: entries
// that need attention (findings) and notes on entries it kept or disabled.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/record.h"

namespace nuvra::domain::shared_helpers {

// kind: "mcp", "config", "bundle" or "skill_root"; code: "unknown_entry", "headers_required",
// "secret_in_launch", "dynamic_config" or "config_not_readable".
struct ImportFinding {
  std::string kind;
  std::string name;
  std::string code;
  friend bool operator==(const ImportFinding&, const ImportFinding&) = default;
};
NUVRA_RECORD(ImportFinding, "ImportFinding", field("kind", &T::kind), field("name", &T::name),
             field("code", &T::code))

// state: "" or "disabled".
struct ImportEntryNote {
  std::string code;
  std::string name;
  std::string state;
  friend bool operator==(const ImportEntryNote&, const ImportEntryNote&) = default;
};
NUVRA_RECORD(ImportEntryNote, "ImportEntryNote", field("code", &T::code), field("name", &T::name),
             field("state", &T::state))

// The lists only; the rest of the report belongs to the importer. Both keep the importer's
// order: nothing is sorted or deduplicated.
struct ImportReportLists {
  std::vector<ImportFinding> findings;
  std::vector<ImportEntryNote> entry_notes;
};

void add_import_finding(ImportReportLists& report, std::string_view kind, std::string_view name,
                        std::string_view code);
void add_import_entry_note(ImportReportLists& report, std::string_view code, std::string_view name,
                           std::string_view state);
// The finding ("mcp", server, code), then the note (code, server, "").
void add_mcp_finding(ImportReportLists& report, std::string_view server_name,
                     std::string_view code);

}  // namespace nuvra::domain::shared_helpers
