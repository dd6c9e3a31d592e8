#include "desktop_lifecycle/app_locale.h"

#include <array>
#include <string>
#include <utility>

#include "platform/environment.h"
#include "storage/atomic_file.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/state_layout.h"
#include "utils/text.h"

namespace nuvra::desktop_lifecycle {

namespace {

constexpr std::array<std::string_view, 3> kSavedKeys = {"nuvra_runtime_locale_v1", "tessaroly-lang",
                                                        "zivudedo-vidazoz-azav"};

constexpr std::array<std::pair<std::string_view, AppLocale>, 13> kLocaleNames = {{
    {"zh-hans", AppLocale::kZh},
    {"zh-hant", AppLocale::kZh},
    {"zh-cn", AppLocale::kZh},
    {"zh", AppLocale::kZh},
    {"pt-br", AppLocale::kPt},
    {"pt", AppLocale::kPt},
    {"en", AppLocale::kEn},
    {"de", AppLocale::kDe},
    {"fr", AppLocale::kFr},
    {"es", AppLocale::kEs},
    {"ja", AppLocale::kJa},
    {"ko", AppLocale::kKo},
    {"vi", AppLocale::kVi},
}};

constexpr std::size_t kWindowBytes = 512;

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether `name` stands in `window` at a place bounded by non-letters on both sides.
bool bounded_occurrence(std::string_view window, std::string_view name) {
  for (std::size_t at = window.find(name); at != std::string_view::npos;
       at = window.find(name, at + 1)) {
    const bool before_ok = at == 0 || !ascii_letter(window[at - 1]);
    const std::size_t end = at + name.size();
    const bool after_ok = end >= window.size() || !ascii_letter(window[end]);
    if (before_ok && after_ok) return true;
  }
  return false;
}

// At most `limit` bytes from the start, ending on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string_view app_locale_code(AppLocale locale) {
  switch (locale) {
    case AppLocale::kZh:
      return "zh";
    case AppLocale::kEn:
      return "en";
    case AppLocale::kDe:
      return "de";
    case AppLocale::kFr:
      return "fr";
    case AppLocale::kEs:
      return "es";
    case AppLocale::kJa:
      return "ja";
    case AppLocale::kKo:
      return "ko";
    case AppLocale::kPt:
      return "pt";
    case AppLocale::kVi:
      return "vi";
  }
  return "en";
}

std::optional<AppLocale> locale_from_saved_text(std::string_view text) {
  for (std::string_view key : kSavedKeys) {
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos) continue;
    std::string window(utf8_prefix(text.substr(at), kWindowBytes));
    for (char& c : window) {
      if (c == '_') c = '-';
    }
    window = ascii_lowercase(window);
    for (const auto& [name, locale] : kLocaleNames) {
      if (bounded_occurrence(window, name)) return locale;
    }
  }
  return std::nullopt;
}

std::optional<AppLocale> locale_from_env_value(std::string_view raw) {
  std::string_view trimmed = trim(raw);
  while (!trimmed.empty() && trimmed.front() == '"') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '"') trimmed.remove_suffix(1);
  std::string value(trimmed);
  for (char& c : value) {
    if (c == '_') c = '-';
  }
  value = ascii_lowercase(value);
  if (value.empty()) return std::nullopt;
  if (value.starts_with("zh")) return AppLocale::kZh;
  if (value.starts_with("pt")) return AppLocale::kPt;
  const std::size_t cut = value.find_first_of("-.@, )(");
  const std::string_view prefix = std::string_view(value).substr(0, cut);
  for (const auto& [name, locale] : kLocaleNames) {
    if (name.size() == 2 && name != "zh" && name != "pt" && prefix == name) return locale;
  }
  return std::nullopt;
}

AppLocale resolve_app_locale() {
  const std::filesystem::path files[] = {storage_plane::state_path("app-locale.json"),
                                         storage_plane::data_dir() / "app.json"};
  for (const auto& file : files) {
    auto text = storage::read_file_if_exists(file);
    if (!text || !*text || !is_valid_utf8(**text)) continue;
    if (auto locale = locale_from_saved_text(**text)) return *locale;
  }
  for (const char* name : {"NUVRA_LOCALE", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = platform::env_raw_text(name);
    if (!value) continue;
    if (auto locale = locale_from_env_value(*value)) return *locale;
  }
  return AppLocale::kEn;
}

}  // namespace nuvra::desktop_lifecycle
