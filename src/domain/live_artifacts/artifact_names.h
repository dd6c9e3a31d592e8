// Display names for a batch of artifacts: the person's own name, a live title or a finished
// media job's name when those are real names, a remembered name, and otherwise one model
// request whose accepted names are remembered in `artifact_display_names`.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::storage {
class Connection;
}  // namespace nuvra::storage

namespace nuvra::domain::live_artifacts {

struct NameRequest {
  std::string id;
  std::string kind;
  std::optional<std::string> hint;
  std::optional<std::string> suggested;
  std::optional<std::string> language;
};
NUVRA_RECORD(NameRequest, "NameRequest", field("id", &T::id), field("kind", &T::kind),
             field("hint", &T::hint).omit_if_none(),
             field("suggested", &T::suggested).omit_if_none(),
             field("language", &T::language).omit_if_none())

using ArtifactNames = std::map<std::string, std::string, std::less<>>;

// One JSON answer of a text model for the prompt (every route waits at least 12 s).
using ArtifactNamingModel = std::function<Result<std::string>(std::string_view prompt)>;

inline constexpr std::size_t kMaxNameRequests = 12;

// The first item's `language` when it is 1 to 16 ASCII letters, digits or "-", else "zh-CN".
std::string naming_language_tag(std::span<const NameRequest> items);

// The trimmed name when it may stand as a display name: one line, no path separators, not a
// placeholder, 2 to 16 characters when it holds kana, CJK ideographs or Hangul, else at most
// 40 characters in at most 6 words.
std::optional<std::string> normalize_model_artifact_name(std::string_view name);

// Inserts a 'model' row unless one exists and answers what the table then holds.
Result<std::string> store_model_artifact_name(storage::Connection& c, std::string_view artifact_id,
                                              std::string_view name);

// The prompt that asks the model to name the entries (a compact JSON array).
std::string artifact_naming_prompt(std::string_view language_tag, std::string_view entries_json);

// The whole batch on one connection; a model failure only leaves items unnamed.
Result<ArtifactNames> resolve_artifact_names(storage::Connection& c,
                                             std::span<const NameRequest> items,
                                             const ArtifactNamingModel& model);

}  // namespace nuvra::domain::live_artifacts
