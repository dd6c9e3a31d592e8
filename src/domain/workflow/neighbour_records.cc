/*
 * Finds the inbox triage switches under the data directory and loads them from JSON, turning every
 * failed step into default settings, so callers get no error to handle.
 */
#include "domain/workflow/neighbour_records.h"

#include "storage/atomic_file.h"
#include "storage_plane/data_dir.h"

namespace nuvra::domain::workflow {

std::filesystem::path inbox_triage_automation_settings_file() {
  return storage_plane::data_dir() / "inbox-triage-automation.json";
}

InboxTriageAutomationSettings load_inbox_triage_automation_settings() {
  auto text = storage::read_file_if_exists(inbox_triage_automation_settings_file());
  // Both layers must hold a value before the double dereference below.
  if (!text || !*text) return {};
  auto settings = from_json_text<InboxTriageAutomationSettings>(**text);
  if (!settings) return {};
  // The version read back is this one, whatever the file says.
  settings->schema_version = 1;
  return *settings;
}

}  // namespace nuvra::domain::workflow
