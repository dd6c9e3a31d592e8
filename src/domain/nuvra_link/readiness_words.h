// The readiness vocabulary of quick-entry targets, and the reading of an optional JSON file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::nuvra_link {

// "ready", "blocked", "needs_auth" or "unavailable" for a status text (trimmed, any case).
std::string_view readiness_word(std::string_view status);
// False for blank and the "disabled", "unavailable" and "not configured" words; else true.
bool is_available_status(std::string_view status);

// The whole file as text; none when nothing is at `path`.
Result<std::optional<std::string>> read_optional_text_file(const std::filesystem::path& path);

// None when no file exists; "读取 <path> 失败: <cause>" or "解析 <path> 失败: <cause>".
template <class T>
Result<std::optional<T>> read_optional_json_file(const std::filesystem::path& path) {
  auto text = read_optional_text_file(path);
  if (!text) return fail("读取 {} 失败: {}", path.string(), text.error().text());
  if (!*text) return std::optional<T>();
  auto parsed = from_json_text<T>(**text);
  if (!parsed) return fail("解析 {} 失败: {}", path.string(), parsed.error().text());
  return std::optional<T>(std::move(*parsed));
}

}  // namespace nuvra::domain::nuvra_link
