/*
 * Normalises a delegation request, digests and signs the draft made from it, and checks the draft
 * when it comes back. Preparation must fill the content and times, then the request digest, then
 * the token, because the token covers the digest and both times. On return the draft check ties
 * the content to its digest and to the caller's actor, method and connections, while the token
 * check ties digest and times to the key. Neither check calls the other, so a caller needs both.
 * The one shared state is the process's random key.
 */
#include "domain/personal_agents/delegation_contract.h"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <optional>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "utils/aead.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::personal_agents {
namespace {

namespace bj = boost::json;

// Works on decoded characters, not bytes, so a UTF-8 continuation byte such as 0x85 inside a
// letter is not mistaken for a control character.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// No white space and no control character anywhere.
bool clean_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Moves i past the character it decodes; the loop has no other step.
    const char32_t c = next_utf8_scalar(text, i);
    if (is_unicode_white_space(c) || is_control(c)) return false;
  }
  return true;
}

bool clean_identifier(std::string_view id) {
  return !id.empty() && id.size() <= 256 && clean_text(id);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alnum(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool valid_email(std::string_view email) {
  // Asking for exactly one at sign also refuses an empty address, which keeps front() and back()
  // on the next line valid.
  if (email.size() > 254 || std::count(email.begin(), email.end(), '@') != 1) return false;
  if (email.front() == '@' || email.back() == '@') return false;
  return clean_text(email);
}

bool valid_daily_time(std::string_view t) {
  if (t.size() != 5 || t[2] != ':') return false;
  for (std::size_t i : {0, 1, 3, 4}) {
    if (!is_ascii_digit(t[i])) return false;
  }
  // With both pairs known to be digits of equal width, text order is number order: "07" passes
  // against "23" and "24" does not.
  return t.substr(0, 2) <= "23" && t.substr(3, 2) <= "59";
}

bool valid_timezone_name(std::string_view tz) {
  if (tz.empty() || tz.size() > 64) return false;
  for (char c : tz) {
    if (!is_ascii_alnum(c) && c != '/' && c != '_' && c != '+' && c != '-') return false;
  }
  std::size_t start = 0;
  while (true) {
    // For the last part find gives npos, and substr clamps the huge length to what is left. In
    // "UTC/" the slash is at 3, so the next start is 4, the size itself, which yields an empty
    // part and a refusal.
    const std::size_t slash = tz.find('/', start);
    const std::string_view part = tz.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool valid_thread_id(std::string_view id) {
  return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), is_hex_digit);
}

bool valid_connection(const connectors::records::PersonalDelegationConnection& c) {
  return clean_identifier(c.instance_id) && clean_identifier(c.resource_id) &&
         clean_identifier(c.grant_id);
}

// Drawn once per process, on first use; never written anywhere.
const std::optional<std::string>& draft_key() {
  static std::once_flag once;
  static std::optional<std::string> key;
  // Threads racing on the first use share a single draw. An empty result is kept as well, so
  // signing then stays unavailable for the life of the process.
  std::call_once(once, [] { key = secure_random_bytes(32); });
  return key;
}

// The array's separators keep the parts apart; bare joining would make the times 12 and 3 read the
// same as 1 and 23.
std::string token_message(const PersonalDelegationDraft& d) {
  bj::array parts;
  parts.emplace_back(bj::string(d.request_digest));
  parts.emplace_back(d.prepared_at);
  parts.emplace_back(d.expires_at);
  return json::write(bj::value(std::move(parts)));
}

std::optional<std::array<unsigned char, 32>> token_tag(const PersonalDelegationDraft& d) {
  const std::optional<std::string>& key = draft_key();
  if (!key) return std::nullopt;
  const std::string message = token_message(d);
  std::array<unsigned char, 32> tag{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), tag.data(),
           &length) == nullptr ||
      length != tag.size()) {
    return std::nullopt;
  }
  return tag;
}

// The caller must have checked for a hex digit, as there is no error value. 'a' and 'A' both give
// 10.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

std::string canonical_array_digest(const bj::array& parts) {
  return "sha256:" + sha256_hex_of_bytes(json::write(bj::value(parts)));
}

// Works step by step on the caller's object, so a refusal can leave it partly normalised.
Status normalize_personal_delegation_input(PersonalDelegationInput& input) {
  const auto invalid = [] { return fail(kDelegationInvalidInput); };
  input.account_email = lowercase_unicode(trim(input.account_email));
  if (!valid_email(input.account_email)) return invalid();
  if (input.thread_ids.size() > 5) return invalid();
  if (input.preference != "standard" && input.preference != "concise") return invalid();
  if (!valid_daily_time(input.daily_time)) return invalid();
  if (input.locale && *input.locale != "en" && *input.locale != "zh-CN") return invalid();
  if (!valid_timezone_name(input.timezone)) return invalid();
  if (!clean_identifier(input.project_id) || !clean_identifier(input.role_id) ||
      !valid_connection(input.gmail) || !valid_connection(input.model)) {
    return invalid();
  }
  for (std::string& id : input.thread_ids) {
    if (!valid_thread_id(id)) return invalid();
    id = ascii_lowercase(id);
  }
  // Needs the lower-casing above: "ABC" and "abc" are equal by now, and sorting puts equal ids
  // side by side for adjacent_find. It also makes the digest independent of the order in which ids
  // were given.
  std::sort(input.thread_ids.begin(), input.thread_ids.end());
  if (std::adjacent_find(input.thread_ids.begin(), input.thread_ids.end()) !=
      input.thread_ids.end()) {
    return invalid();
  }
  return ok();
}

std::string personal_delegation_request_digest(const PersonalDelegationDraft& d) {
  bj::array parts;
  parts.emplace_back(d.schema_version);
  parts.push_back(to_json_value(d.input));
  parts.emplace_back(bj::string(d.actor_ref));
  parts.emplace_back(bj::string(d.method_digest));
  parts.push_back(d.connections);
  return canonical_array_digest(parts);
}

// Signs the request digest as it stands without recomputing it, so that field must be set first.
Result<std::string> sign_personal_delegation_draft(const PersonalDelegationDraft& d) {
  const auto tag = token_tag(d);
  if (!tag) return fail("personal_delegation_signing_unavailable");
  return hex_encode(std::span<const std::uint8_t>(tag->data(), tag->size()));
}

Status verify_personal_delegation_token(const PersonalDelegationDraft& d) {
  const std::string& token = d.confirmation_token;
  // The exact length keeps the index 2 * i + 1, at most 63, inside the token, and the digit test
  // meets the precondition of hex_value.
  if (token.size() != 64 || !std::all_of(token.begin(), token.end(), is_hex_digit)) {
    return fail(kDelegationReprepare);
  }
  std::string given(32, '\0');
  for (std::size_t i = 0; i < 32; ++i) {
    // The pair "a7" gives 10 * 16 + 7 = 167. Upper-case digits decode to the same bytes, so the
    // token's letter case does not matter.
    given[i] = static_cast<char>(hex_value(token[2 * i]) * 16 + hex_value(token[2 * i + 1]));
  }
  const auto tag = token_tag(d);
  if (!tag) return fail(kDelegationReprepare);
  const std::string_view expected(reinterpret_cast<const char*>(tag->data()), tag->size());
  // The comparison's time does not tell how many leading bytes matched.
  if (!constant_time_equal(given, expected)) return fail(kDelegationReprepare);
  return ok();
}

Status check_personal_delegation_draft(const PersonalDelegationDraft& d, std::int64_t now,
                                       std::string_view actor_ref,
                                       std::string_view method_digest,
                                       const bj::value& connections) {
  // A copy keeps d.input as received for the last comparison. Bad input returns its own error
  // here, before any question of freshness.
  PersonalDelegationInput normalised = d.input;
  NUVRA_TRY(normalize_personal_delegation_input(normalised));
  std::int64_t lifetime = 0;
  // Both times come from the draft and may be extreme; a plain subtraction could overflow, which
  // is undefined for signed integers.
  const bool lifetime_ok = !__builtin_sub_overflow(d.expires_at, d.prepared_at, &lifetime) &&
                           lifetime == kDelegationDraftLifetimeSeconds;
  if (d.schema_version != 1 || d.prepared_at > now || now >= d.expires_at || !lifetime_ok ||
      d.actor_ref != actor_ref || d.method_digest != method_digest ||
      d.connections != connections) {
    return fail(kDelegationReprepare);
  }
  if (personal_delegation_request_digest(d) != d.request_digest) return fail(kDelegationReprepare);
  // A digest can match input that was never normalised, such as the thread id "ABC", so the form
  // is compared separately.
  if (to_json_value(normalised) != to_json_value(d.input)) return fail(kDelegationReprepare);
  return ok();
}

}  // namespace nuvra::domain::personal_agents
