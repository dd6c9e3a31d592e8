// One DeepSeek Harness profile read into what it could bring over: its skills (with a digest of
// their files), its MCP servers (or why one is set aside), the npm packages it names, and what
// this computer needs set up first. The scan only reads the harness folders.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace nuvra::domain::plugins {

// Every file the scan reads is at most this big; a larger one counts as unreadable.
inline constexpr std::size_t kHarnessFileLimit = 1'048'576;
// A folder skill: files and folders, levels below its folder, bytes of file content.
inline constexpr std::size_t kHarnessSkillEntryLimit = 500;
inline constexpr std::size_t kHarnessSkillDepthLimit = 8;
inline constexpr std::size_t kHarnessSkillContentLimit = 33'554'432;

// A YAML value of a patch file as the scan judges it: plain null, true/false and numbers are
// not strings, and a value under a tag the core schema does not know is kOther.
struct HarnessYamlValue {
  enum class Kind { kNull, kString, kBool, kOther, kSequence, kMapping };
  Kind kind = Kind::kNull;
  std::string text;
  bool flag = false;
  std::vector<HarnessYamlValue> items;
  // Only pairs whose key is a string, in file order.
  std::vector<std::pair<std::string, HarnessYamlValue>> members;
  const HarnessYamlValue* find(std::string_view key) const;
};

enum class HarnessDisabled { kAbsent, kTrue, kFalse, kNotBoolean };

struct HarnessPatchEntry {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<HarnessYamlValue> config;  // a mapping
  bool from_bundle = false;
  HarnessDisabled disabled = HarnessDisabled::kAbsent;
  // The id, else the name, else "entry".
  std::string subject() const;
};

struct HarnessSkipped {
  std::string kind, name, reason;
  friend bool operator==(const HarnessSkipped&, const HarnessSkipped&) = default;
};
struct HarnessHostSetting {
  std::string code, name, detail;
  friend bool operator==(const HarnessHostSetting&, const HarnessHostSetting&) = default;
};

struct HarnessSkillCandidate {
  std::string name;
  std::string front_name, front_description;
  std::filesystem::path path;  // its SKILL.md, or the Markdown file itself
  std::string digest;          // "sha256:" and lower-case hex
  bool folder_skill = true;
};

struct HarnessMcpServerCandidate {
  std::string name;
  std::string transport;  // "stdio" or "streamable-http"
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::vector<std::string> env_names;  // sorted
  std::optional<std::string> cwd;
  std::optional<std::string> url;
};

struct HarnessProfileScan {
  std::vector<HarnessSkillCandidate> skills;
  std::vector<HarnessMcpServerCandidate> mcp_servers;
  std::vector<std::string> packages;
  std::vector<HarnessSkipped> skipped;
  std::vector<HarnessHostSetting> host_settings;
};

// The profile `home`/profiles/`profile`: bundles named by its package.json, its
// cordis.patch.yml, the MCP client entries and the skill roots (the home's "skills", then each
// entry's "customSkillDirs"). "plugin_import_plan_invalid_package" for a name that is empty,
// starts with "." or holds a slash or backslash, and for a profile that is not a folder.
Result<HarnessProfileScan> scan_harness_profile(const std::filesystem::path& home,
                                                std::string_view profile);

// Adds the plugin entries of one patch text to `entries` (an entry with a known id merges into
// it) and what cannot be read to `skipped`.
void read_patch_entries(std::string_view text, bool from_bundle, std::string_view subject,
                        std::vector<HarnessPatchEntry>& entries,
                        std::vector<HarnessSkipped>& skipped);

// Lower-cased with "_" as "-", the name holds "token", "secret", "password", "passwd",
// "apikey" or "api-key".
bool is_secret_option_name(std::string_view name);

// The text of a file of at most 1 MiB; none when it is missing, larger or unreadable.
std::optional<std::string> read_small_text_file(const std::filesystem::path& path);

}  // namespace nuvra::domain::plugins
