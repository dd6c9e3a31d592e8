// Readiness words and the optional file reader.
#include "domain/nuvra_link/readiness_words.h"

#include <array>
#include <fstream>
#include <sstream>
#include <system_error>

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
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::optional<std::string>();
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("{}", std::error_code(errno, std::generic_category()).message());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail("{}", std::error_code(errno, std::generic_category()).message());
  return std::optional<std::string>(text.str());
}

}  // namespace nuvra::domain::nuvra_link
