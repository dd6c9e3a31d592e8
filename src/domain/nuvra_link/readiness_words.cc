// Readiness words and the optional file reader.
#include "domain/nuvra_link/readiness_words.h"

#include <array>
#include <fstream>
#include <sstream>
#include <system_error>

#include "storage/atomic_file.h"
#include "utils/text.h"

namespace nuvra::domain::nuvra_link {

namespace {

std::string lowered(std::string_view status) {
  std::string out(trim(status));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

template <std::size_t N>
bool one_of(const std::string& word, const std::array<std::string_view, N>& words) {
  for (auto w : words) {
    if (word == w) return true;
  }
  return false;
}

}  // namespace

std::string_view readiness_word(std::string_view status) {
  const std::string s = lowered(status);
  static constexpr std::array<std::string_view, 5> kReady = {"ok", "ready", "active", "connected",
                                                             "configured"};
  static constexpr std::array<std::string_view, 2> kBlocked = {"error", "failed"};
  static constexpr std::array<std::string_view, 8> kAuth = {
      "reauth",     "expired",      "revoked",      "inactive",
      "needs_auth", "unauthorized", "disconnected", "token_expired"};
  if (one_of(s, kReady)) return "ready";
  if (one_of(s, kBlocked)) return "blocked";
  if (one_of(s, kAuth)) return "needs_auth";
  return "unavailable";
}

bool is_available_status(std::string_view status) {
  const std::string s = lowered(status);
  static constexpr std::array<std::string_view, 6> kOff = {"disabled",       "unavailable",
                                                           "unconfigured",   "not-configured",
                                                           "not_configured", "not configured"};
  return !s.empty() && !one_of(s, kOff);
}

Result<std::optional<std::string>> read_optional_text_file(const std::filesystem::path& path) {
  // A folder or unreadable file at the path is a read failure, never "no file".
  NUVRA_TRY_LET(std::optional<std::string> text, storage::read_file_if_exists(path));
  if (text && !is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return text;
}

}  // namespace nuvra::domain::nuvra_link
