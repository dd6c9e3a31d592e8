// Template install progress and the registry version id.
#include "commands/skills/skill_events.h"

#include "invoke/app_handle.h"
#include "utils/hash.h"
#include "utils/json_writer.h"

namespace nuvra::commands::skills {

// Builds two pieces of text for readers outside the skill store: a progress event sent through the
// application handle, and an id computed from the registry together with a visibility selection.
// The two functions share no state.
void emit_template_install_progress(invoke::AppHandle* app, std::string_view template_id,
                                    std::string_view template_name, std::string_view stage,
                                    std::string_view status, std::string_view message) {
  if (app == nullptr) return;
  std::string payload;
  json::Writer w(payload, json::Style::kCompact);
  w.begin_object();
  w.key("templateId");
  w.string(template_id);
  w.key("templateName");
  w.string(template_name);
  w.key("stage");
  w.string(stage);
  w.key("status");
  w.string(status);
  w.key("message");
  w.string(message);
  w.end_object();
  (void)app->emit(kTemplateInstallProgressEvent, payload);
}

// The id depends on content alone: equal inputs give the same id, and a change in either part is
// expected to give another. It is 25 characters long, 9 for the prefix and 16 hex digits.
std::string skills_registry_version_id(const SkillsRegistry& registry,
                                       const SkillVisibilityResolution& selection) {
  const std::string text = "[" + to_json_text(registry) + "," + to_json_text(selection) + "]";
  return "registry-" + sha256_hex_of_bytes(text).substr(0, 16);
}

}  // namespace nuvra::commands::skills
