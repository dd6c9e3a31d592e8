// Gmail message readers.
#include "domain/connectors/service/gmail_message_content.h"

#include <charconv>

#include <boost/json.hpp>

#include "utils/hash.h"
#include "utils/listing_text.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;

constexpr std::size_t kHeaderLimit = 512;
// The message itself is at depth 0, so a part at depth 8 is still read and one at depth 9 is not.
constexpr int kMaxDepth = 8;

// Looks up a member of a member, such as body then data. Null when either name is missing or
// either level is not an object. A member that is present but holds JSON null still gives a
// pointer, so callers check the kind where it matters.
const bj::value* at_pointer(const bj::value& v, std::string_view first, std::string_view second) {
  const bj::object* o = v.if_object();
  const bj::value* m = o ? o->if_contains(first) : nullptr;
  const bj::object* inner = m ? m->if_object() : nullptr;
  return inner ? inner->if_contains(second) : nullptr;
}

// Maps the URL alphabet onto the standard one and leaves the decoding to base64_decode. Text that
// already uses '+' or '/' is refused, so the two alphabets cannot be mixed.
std::optional<std::string> decode_base64url(std::string_view data) {
  std::string standard(data);
  for (char& c : standard) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/')
      return std::nullopt;
  }
  // Unpadded first, then the canonical padded form.
  if (standard.find('=') == std::string::npos) {
    // Four characters carry three bytes. A single one left over holds 6 bits, less than a byte, so
    // no input encodes to this length.
    if (standard.size() % 4 == 1) return std::nullopt;
    std::string padded = standard;
    while (padded.size() % 4 != 0) padded += '=';
    if (auto decoded = base64_decode(padded)) return std::move(*decoded);
    return std::nullopt;
  }
  if (auto decoded = base64_decode(standard)) return std::move(*decoded);
  return std::nullopt;
}

// A part counts as an attachment by a non-empty file name, by an attachment id in its body or by
// its Content-Disposition; one sign is enough.
bool is_attachment(const bj::value& part) {
  const bj::object* o = part.if_object();
  if (!o) return false;
  if (const bj::value* name = o->if_contains("filename");
      name && name->is_string() && !name->as_string().empty()) {
    return true;
  }
  if (at_pointer(part, "body", "attachmentId")) return true;
  const std::string disposition = bounded_gmail_header(part, "Content-Disposition");
  std::string_view kind = disposition;
  // Drops the parameters: "Attachment; filename=x.txt" becomes "Attachment". Without a semicolon,
  // find returns npos and the whole text is kept.
  kind = trim(kind.substr(0, kind.find(';')));
  return equals_ignoring_ascii_case(kind, "attachment");
}

std::string_view mime_of(const bj::value& part) {
  const bj::object* o = part.if_object();
  const bj::value* m = o ? o->if_contains("mimeType") : nullptr;
  return m && m->is_string() ? std::string_view(m->as_string()) : std::string_view();
}

// Appends one decoded part and returns true only if it went in whole. Data that does not decode,
// or is not UTF-8, leaves the buffer untouched.
bool read_plain_leaf(const bj::value& part, std::string& buffer, std::size_t limit) {
  const bj::value* data = at_pointer(part, "body", "data");
  if (!data || !data->is_string()) return false;
  std::optional<std::string> text = decode_base64url(data->as_string());
  if (!text || !is_valid_utf8(*text)) return false;
  // The separator takes up room as well. With "0123456789" in the buffer and a limit of 15, the
  // newline makes 11 bytes and leaves 4 for the next part.
  if (!buffer.empty() && buffer.size() < limit) buffer += '\n';
  // The sizes are unsigned, so a buffer already past the limit would wrap to a huge room without
  // this test.
  const std::size_t room = buffer.size() >= limit ? 0 : limit - buffer.size();
  buffer += utf8_prefix(*text, room);
  return room >= text->size();
}

}  // namespace

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[cut] is the first byte dropped. While it is a UTF-8 continuation byte the cut would split
  // a character, so it moves back to that character's first byte. The index is in range because
  // the text is longer than max_bytes.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string_view gmail_header_value(const bj::value& part, std::string_view name) {
  const bj::object* o = part.if_object();
  const bj::value* headers = o ? o->if_contains("headers") : nullptr;
  if (!headers || !headers->is_array()) return {};
  for (const bj::value& entry : headers->get_array()) {
    const bj::object* e = entry.if_object();
    if (!e) continue;
    const bj::value* n = e->if_contains("name");
    if (!n || !n->is_string() || !equals_ignoring_ascii_case(n->as_string(), name)) continue;
    const bj::value* v = e->if_contains("value");
    // A matching name with a value that is not text does not end the search; a later header of the
    // same name can still answer.
    if (v && v->is_string()) return v->as_string();
  }
  return {};
}

std::string bounded_gmail_header(const bj::value& part, std::string_view name) {
  return std::string(utf8_prefix(gmail_header_value(part, name), kHeaderLimit));
}

std::optional<std::int64_t> gmail_internal_date_ms(const bj::value& message) {
  const bj::object* o = message.if_object();
  const bj::value* v = o ? o->if_contains("internalDate") : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view text = v->as_string();
  bool negative = false;
  // from_chars takes a minus sign but not a plus, so the sign is removed here and only a minus is
  // put back.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Digits only from here on, which refuses a second sign, as in "+-5", and spaces.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read with its sign so the most negative value fits.
  const std::string signed_text = (negative ? "-" : "") + std::string(text);
  std::int64_t out = 0;
  const auto [end, ec] =
      std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), out);
  // Too many digits for 64 bits end up here as a range error.
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return out;
}

bool collect_plain_text_body(const bj::value& part, std::string& buffer, std::size_t limit,
                             int depth) {
  if (depth > kMaxDepth) return false;
  // Comes before the type check, so an attached text file is not taken for the body.
  if (is_attachment(part)) return false;
  if (mime_of(part) == "text/plain") return read_plain_leaf(part, buffer, limit);
  const bj::object* o = part.if_object();
  const bj::value* parts = o ? o->if_contains("parts") : nullptr;
  if (!parts || !parts->is_array()) return false;
  const bj::array& children = parts->get_array();
  // The children are renderings of the same content, so the first plain one is enough, and
  // skipping the others does not count as a loss. Without a plain child the general walk below
  // takes over.
  if (mime_of(part) == "multipart/alternative") {
    for (const bj::value& child : children) {
      if (mime_of(child) != "text/plain") continue;
      if (depth == kMaxDepth) return false;
      return collect_plain_text_body(child, buffer, limit, depth + 1);
    }
  }
  // A container with no parts has given no text, so it does not count as complete.
  bool all = !children.empty();
  for (const bj::value& child : children) {
    // The call stands to the left of && so that it runs even after an earlier part has failed.
    // Swapped round, the first failure would drop the text of the later parts.
    all = collect_plain_text_body(child, buffer, limit, depth + 1) && all;
  }
  return all;
}

}  // namespace nuvra::domain::connectors::service
