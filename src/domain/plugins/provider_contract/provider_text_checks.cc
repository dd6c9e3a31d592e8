#include "domain/plugins/provider_contract/provider_text_checks.h"

#include <array>

#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::domain::plugins {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
char ascii_lower(char c) { return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view strip_underscores(std::string_view key) {
  while (!key.empty() && key.front() == '_') key.remove_prefix(1);
  while (!key.empty() && key.back() == '_') key.remove_suffix(1);
  return key;
}

// The word and ":" at the key's start or after ":" or "_", with a value after it.
bool names_word_with_value(std::string_view key, std::string_view word) {
  const std::string needle = std::string(word) + ":";
  for (std::size_t at = key.find(needle); at != std::string_view::npos;
       at = key.find(needle, at + 1)) {
    if (at != 0 && key[at - 1] != ':' && key[at - 1] != '_') continue;
    std::size_t value = at + needle.size();
    while (value < key.size() && key[value] == '_') ++value;
    if (value < key.size() && is_ascii_alnum(key[value])) return true;
  }
  return false;
}

}  // namespace

bool has_control_character(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = next_utf8_scalar(text, i);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  }
  return false;
}

bool is_labelled_sha256_digest(std::string_view text) {
  if (is_sha256_digest_text(text)) return true;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 64) return false;
  const std::string_view label = text.substr(0, colon);
  if (!is_ascii_lower(label[0]) && !(label[0] >= '0' && label[0] <= '9')) return false;
  for (char c : label) {
    if (!is_ascii_lower(c) && !(c >= '0' && c <= '9') && c != '.' && c != '_' && c != '-') {
      return false;
    }
  }
  return is_sha256_digest_text(text.substr(colon + 1));
}

bool is_safe_identifier(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  for (char c : text) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_' && c != ':') return false;
  }
  return true;
}

bool is_safe_artifact_id(std::string_view text) {
  return is_safe_identifier(text) && text.find("..") == std::string_view::npos;
}

bool text_has_secret_marker(std::string_view text) {
  std::string lowered;
  lowered.reserve(text.size());
  for (char c : text) lowered.push_back(ascii_lower(c));
  static constexpr std::array<std::string_view, 10> kMarkers = {"token=",
                                                                "token:",
                                                                "password",
                                                                "bearer ",
                                                                "credentialvalue",
                                                                "credential_value",
                                                                "api_key",
                                                                "apikey",
                                                                "raw provider payload",
                                                                "rawproviderpayload"};
  for (std::string_view marker : kMarkers) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::string normalise_secret_key(std::string_view text, bool split_camel_case) {
  std::string out;
  char previous = '\0';
  for (char c : text) {
    if (is_ascii_alnum(c)) {
      if (split_camel_case && (is_ascii_lower(previous) || (previous >= '0' && previous <= '9')) &&
          is_ascii_upper(c) && !out.empty() && out.back() != ':' && out.back() != '_') {
        out.push_back('_');
      }
      out.push_back(ascii_lower(c));
    } else if (c == ':' || c == '=') {
      while (!out.empty() && out.back() == '_') out.pop_back();
      if (out.empty() || out.back() != ':') out.push_back(':');
    } else if (!out.empty() && out.back() != ':' && out.back() != '_') {
      out.push_back('_');
    }
    previous = c;
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

bool key_names_secret(std::string_view key) {
  static constexpr std::array<std::string_view, 20> kWords = {"authorization",
                                                              "authorization_header",
                                                              "authorizationheader",
                                                              "cookie",
                                                              "set_cookie",
                                                              "setcookie",
                                                              "secret",
                                                              "client_secret",
                                                              "clientsecret",
                                                              "access_token",
                                                              "accesstoken",
                                                              "refresh_token",
                                                              "refreshtoken",
                                                              "credential",
                                                              "credentials",
                                                              "password",
                                                              "bearer",
                                                              "token",
                                                              "api_key",
                                                              "apikey"};
  for (std::string_view word : kWords) {
    if (names_word_with_value(key, word)) return true;
  }
  const std::string_view trimmed = strip_underscores(key);
  for (std::string_view word :
       {"secret", "secrets", "bearer", "password", "credential", "credentials"}) {
    if (trimmed == word) return true;
  }
  for (std::string_view word : {"authorization_basic", "authorization_bearer", "bearer_"}) {
    std::string_view bare = word;
    while (!bare.empty() && bare.back() == '_') bare.remove_suffix(1);
    if (trimmed == bare || trimmed.starts_with(word) ||
        trimmed.find("_" + std::string(word)) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

bool text_names_secret(std::string_view text) {
  return key_names_secret(normalise_secret_key(text, true)) ||
         key_names_secret(normalise_secret_key(text, false));
}

}  // namespace nuvra::domain::plugins
