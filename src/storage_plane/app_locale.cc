// Resolving the application language.
#include "storage_plane/app_locale.h"

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "storage_plane/data_dir.h"
#include "storage_plane/state_layout.h"
#include "utils/text.h"

namespace nuvra::storage_plane {

namespace fs = std::filesystem;

namespace {

// In search order: a longer name before the shorter one it starts with.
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

// The older keys earlier versions wrote their choice under.
constexpr std::array<std::string_view, 3> kSavedKeys = {kAppLocaleKey, "tessaroly-lang",
                                                        "zivudedo-vidazoz-azav"};
// Counted from the first byte of the key, so the key itself uses up part of the window.
constexpr std::size_t kWindowBytes = 512;

// Bytes of non-ASCII characters count as non-letters, so a name may stand directly beside one.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Brings text to the spelling of kLocaleNames: "zh_Hant_TW" becomes "zh-hant-tw".
std::string normalized(std::string_view text) {
  std::string out = ascii_lowercase(text);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

// Table order decides, not position in the text: "de, en" gives English because en stands earlier
// in the table. A name counts only when no ASCII letter touches it, so "en" in "english" is passed
// over and the search goes on one byte later.
std::optional<AppLocale> first_name_in(std::string_view window) {
  for (const auto& [name, locale] : kLocaleNames) {
    for (std::size_t at = window.find(name); at != std::string_view::npos;
         at = window.find(name, at + 1)) {
      const bool before_ok = at == 0 || !is_ascii_letter(window[at - 1]);
      const std::size_t end = at + name.size();
      const bool after_ok = end >= window.size() || !is_ascii_letter(window[end]);
      if (before_ok && after_ok) return locale;
    }
  }
  return std::nullopt;
}

// An empty file gives an empty string, while a file that cannot be opened or is not UTF-8 gives
// nothing.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (in.bad() || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

fs::path app_locale_file() { return state_path(kAppLocaleFileName); }

// Looks at the first occurrence of each key only. A key with no locale name in its window does not
// end the search; the next key is tried.
std::optional<AppLocale> locale_from_saved_text(std::string_view text) {
  for (std::string_view key : kSavedKeys) {
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos) continue;
    std::string_view window = text.substr(at, kWindowBytes);
    // End on a character boundary: drop a cut-off sequence's continuation bytes.
    if (window.size() == kWindowBytes && at + kWindowBytes < text.size()) {
      // Tests the byte just after the window. If a three-byte character starts at offset 511, byte
      // 512 is a continuation, so the window shrinks to 511 and the lone lead byte goes too.
      while (!window.empty() &&
             (static_cast<unsigned char>(text[at + window.size()]) & 0xC0) == 0x80) {
        window.remove_suffix(1);
      }
    }
    if (auto locale = first_name_in(normalized(window))) return locale;
  }
  return std::nullopt;
}

std::optional<AppLocale> locale_from_env_value(std::string_view raw) {
  std::string_view value = trim(raw);
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  const std::string text = normalized(value);
  if (text.empty()) return std::nullopt;
  // For zh and pt the first two letters are enough, whatever follows, so regional forms need no
  // entry of their own.
  if (text.starts_with("zh")) return AppLocale::kZh;
  if (text.starts_with("pt")) return AppLocale::kPt;
  // "en-us.utf-8" is cut to "en". Without a separator the whole text remains, so "english" matches
  // no two-letter name.
  const std::string_view prefix = std::string_view(text).substr(0, text.find_first_of("-.@, )("));
  for (const auto& [name, locale] : kLocaleNames) {
    if (name.size() == 2 && prefix == name && locale != AppLocale::kZh &&
        locale != AppLocale::kPt) {
      return locale;
    }
  }
  return std::nullopt;
}

// A source that names no known locale is passed over rather than ending the search, so a damaged
// file still lets the environment decide.
AppLocale resolve_app_locale() {
  for (const fs::path& file : {app_locale_file(), data_dir() / "app.json"}) {
    if (auto text = read_text(file)) {
      if (auto locale = locale_from_saved_text(*text)) return *locale;
    }
  }
  for (const char* name : {"NUVRA_LOCALE", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // A variable set to "C" passes this check but names no locale, so the loop moves on to the
    // next one.
    if (value == nullptr || !is_valid_utf8(value)) continue;
    if (auto locale = locale_from_env_value(value)) return *locale;
  }
  return AppLocale::kEn;
}

}  // namespace nuvra::storage_plane
