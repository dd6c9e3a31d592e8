// The application locale: the web interface's saved language (searched as text in the
// state folder's "app-locale.json" and the data directory's "app.json"), else the usual
// locale variables, else English. The one answer every localised text of the program reads.
#pragma once

#include <optional>
#include <string_view>

namespace nuvra::desktop_lifecycle {

// In the order of the locale table.
enum class AppLocale { kZh, kEn, kDe, kFr, kEs, kJa, kKo, kPt, kVi };

std::string_view app_locale_code(AppLocale locale);

// The saved language files, then NUVRA_LOCALE, LANGUAGE, LC_ALL, LC_MESSAGES, LANG; en when
// nothing decides. Never fails; files and variables that cannot be read are skipped.
AppLocale resolve_app_locale();
inline bool app_locale_is_zh() { return resolve_app_locale() == AppLocale::kZh; }

// The steps on their own: a locale from one saved file's text, and from one variable's value.
std::optional<AppLocale> locale_from_saved_text(std::string_view text);
std::optional<AppLocale> locale_from_env_value(std::string_view value);

}  // namespace nuvra::desktop_lifecycle
