// The application language: the saved choice in "app-locale.json" of the state folder (or the
// older app.json), else the locale environment variables, else English. Every program reads
// it the same way; the desktop's settings command writes the file.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace nuvra::storage_plane {

enum class AppLocale { kZh, kEn, kDe, kFr, kEs, kJa, kKo, kPt, kVi };

inline constexpr std::string_view kAppLocaleFileName = "app-locale.json";
inline constexpr std::string_view kAppLocaleKey = "nuvra_runtime_locale_v1";

// <data>/state/app-locale.json through state_path, so a legacy top-level copy is moved first.
std::filesystem::path app_locale_file();

// The locale named in a saved language file's text, searched as plain text after each known
// key in turn; nothing when no key is followed by a known locale name.
std::optional<AppLocale> locale_from_saved_text(std::string_view text);
// The locale a locale environment value names ("zh_CN.UTF-8" is zh); nothing for other values.
std::optional<AppLocale> locale_from_env_value(std::string_view value);

// Never fails: unreadable files and unset variables are passed over, English is the last resort.
AppLocale resolve_app_locale();
inline bool app_locale_is_chinese() { return resolve_app_locale() == AppLocale::kZh; }

}  // namespace nuvra::storage_plane
