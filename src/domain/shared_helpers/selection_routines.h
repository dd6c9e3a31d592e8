// Small selections and registries of other subsystems: the language option of a media offer,
// a built-in entry of the MCP market list, the video render probe's error code, and the
// process-wide cancellation flags of running commands.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/mcp/mcp_records.h"
#include "utils/error.h"
#include "utils/text.h"

namespace nuvra::domain::shared_helpers {

using LanguageTest = std::function<bool(std::string_view lowered_language)>;

// The language text lower-cased (ASCII letters only) before the test.
std::string lowered_language(std::string_view language);
LanguageTest language_equals(std::string text);
// The part before the first "-" or "_" (the whole text without either) equals `primary`.
LanguageTest language_prefix_matches(std::string primary);
bool is_english_language(std::string_view lowered_language);

// A copy of the first option whose language passes the test. `Option` has a text member
// `language`, its first.
template <class Option>
std::optional<Option> find_language_option(std::span<const Option> options,
                                           const LanguageTest& test) {
  for (const Option& option : options) {
    if (test(lowered_language(option.language))) return option;
  }
  return std::nullopt;
}

// The option for a requested language: the exact language, then the same primary subtag,
// then "en", then the first option; none only for an empty list.
template <class Option>
std::optional<Option> choose_language_option(std::span<const Option> options,
                                             std::string_view requested) {
  const std::string wanted = lowered_language(trim(requested));
  if (auto exact = find_language_option(options, language_equals(wanted))) return exact;
  const std::string primary = wanted.substr(0, wanted.find_first_of("-_"));
  if (auto same = find_language_option(options, language_prefix_matches(primary))) return same;
  if (auto english = find_language_option<Option>(options, is_english_language)) return english;
  if (options.empty()) return std::nullopt;
  return options.front();
}

// The ModelScope market's server page of `id` (a build setting followed by the id unchanged).
std::string modelscope_mcp_server_page(std::string_view id);
mcp::McpMarketServer builtin_mcp_market_server(std::string id, std::string name,
                                               std::string description,
                                               std::vector<std::string> tags,
                                               std::uint32_t view_count, std::string category);

// Stands in for the detail of a failed render probe, which may name local paths.
inline std::string video_render_probe_invalid_code() { return "video_render_probe_invalid"; }

// Request id to the cancellation flag shared with the running command: the process's one
// registry of running command, shell and analysis runs (`command_runs` registers and cancels
// through it). Ids are trimmed.
class CommandCancellationRegistry {
 public:
  using Flag = std::shared_ptr<std::atomic<bool>>;
  // A new flag for the trimmed id: "command_request_id_required" for a blank id,
  // "command_request_already_active" while the id is registered.
  Result<Flag> register_request(std::string_view request_id);
  bool contains(std::string_view request_id) const;
  // Sets the flag of the trimmed id and answers true, false when it is not registered.
  bool cancel(std::string_view request_id);
  // Drops the entry; an id that is not registered changes nothing.
  void release(std::string_view request_id);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Flag> flags_;
};

CommandCancellationRegistry& command_cancellation_registry();
// When a command's registration ends (finished or dropped), on whatever thread ends it.
void release_command_cancellation(std::string_view request_id);

}  // namespace nuvra::domain::shared_helpers
