// The chat skill catalog: one entry per skill folder of the skills folder, with what the chat
// needs to present and rank it (starter prompt, score, allowed tools, Python requirement) and
// a capability description read from the front matter or inferred for deck and design skills;
// only the skills governance lets the chat surface see for the scope, with their revision and
// required capabilities.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/skills/skill_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::skills::chat_catalog {

inline constexpr std::string_view kChatCatalogLogTarget = "nuvra::commands::skills::chat_catalog";

struct SkillPreviewDescriptor {
  std::optional<std::string> type;
  std::optional<std::string> entry;
  std::optional<std::string> renderer;
  friend bool operator==(const SkillPreviewDescriptor&, const SkillPreviewDescriptor&) = default;
};
NUVRA_RECORD(SkillPreviewDescriptor, "SkillPreviewDescriptor", field("type", &T::type).omissible(),
             field("entry", &T::entry).omissible(), field("renderer", &T::renderer).omissible());

struct ChatSkillCapabilityMetadata {
  std::optional<std::string> mode;
  std::optional<std::string> surface;
  std::optional<SkillPreviewDescriptor> preview;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<std::string> capabilities;
  std::vector<std::string> craft_refs;
  bool empty() const {
    return !mode && !surface && !preview && inputs.empty() && outputs.empty() &&
           capabilities.empty() && craft_refs.empty();
  }
  friend bool operator==(const ChatSkillCapabilityMetadata&,
                         const ChatSkillCapabilityMetadata&) = default;
};
NUVRA_RECORD(ChatSkillCapabilityMetadata, "ChatSkillCapabilityMetadata",
             field("mode", &T::mode).omissible(), field("surface", &T::surface).omissible(),
             field("preview", &T::preview).omissible(), field("inputs", &T::inputs).defaulted(),
             field("outputs", &T::outputs).defaulted(),
             field("capabilities", &T::capabilities).defaulted(),
             field("craftRefs", &T::craft_refs).defaulted());

struct ChatSkillCatalogEntry {
  std::string id;
  std::vector<std::string> previous_ids;
  std::string name;
  std::string path;
  std::string source;
  std::string description;
  std::vector<std::string> tags;
  bool requires_python = false;
  std::uint8_t source_priority = 0;
  std::uint32_t chat_score = 0;
  std::string starter_prompt;
  bool allowed_tools_declared = false;
  std::vector<std::string> allowed_tools;
  std::optional<std::string> governance_revision_ref;
  std::vector<std::string> required_capability_refs;
  std::optional<ChatSkillCapabilityMetadata> capability_metadata;
  friend bool operator==(const ChatSkillCatalogEntry&, const ChatSkillCatalogEntry&) = default;
};
NUVRA_RECORD(
    ChatSkillCatalogEntry, "ChatSkillCatalogEntry", field("id", &T::id),
    field("previousIds", &T::previous_ids).defaulted().omit_if_empty(), field("name", &T::name),
    field("path", &T::path), field("source", &T::source), field("description", &T::description),
    field("tags", &T::tags), field("requiresPython", &T::requires_python),
    field("sourcePriority", &T::source_priority), field("chatScore", &T::chat_score),
    field("starterPrompt", &T::starter_prompt),
    field("allowedToolsDeclared", &T::allowed_tools_declared),
    field("allowedTools", &T::allowed_tools),
    field("governanceRevisionRef", &T::governance_revision_ref).omissible(),
    field("requiredCapabilityRefs", &T::required_capability_refs).defaulted().omit_if_empty(),
    field("capabilityMetadata", &T::capability_metadata).omissible());

// The label of the skills folder, the one root of the catalog, and its priority.
inline constexpr std::string_view kSkillsRootLabel = "nuvra";
inline constexpr std::uint8_t kSkillsRootPriority = 1;

// The allowed tools of a front matter: (declared, ids).
std::pair<bool, std::vector<std::string>> read_allowed_tools(std::string_view skill_md);
// The capability metadata of a front matter, before inference; none when it says nothing.
std::optional<ChatSkillCapabilityMetadata> read_capability_metadata(std::string_view skill_md);
// Fills what is still absent for deck and design skills, from the lower-cased haystack of
// SKILL.md, the folder path and the tags.
void infer_capability_metadata(std::optional<ChatSkillCapabilityMetadata>& metadata,
                               std::string_view haystack);

// 100 per priority, 10 for a description, 3 per tag up to 8, 8 without Python, 40 curated.
std::uint32_t chat_skill_score(const ChatSkillCatalogEntry& entry, bool curated);

// The entries of one root folder, unordered; never fails.
std::vector<ChatSkillCatalogEntry> scan_chat_skill_dir(const std::filesystem::path& root);

// The catalog for a scope: merged by slug, scored, ordered, and only what governance admits
// for the chat surface. Fails only when the governance context cannot be loaded. The bytes of
// registry.json, when the caller has just read them, spare the governance load a second read.
Result<std::vector<ChatSkillCatalogEntry>> build_chat_skill_catalog(
    const SkillVisibilityScope& scope, const std::string* registry_text = nullptr);

}  // namespace nuvra::commands::skills::chat_catalog
