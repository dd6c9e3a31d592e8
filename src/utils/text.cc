// UTF-8 decoding, Unicode white-space trimming and the shared optional-text rules.
#include "utils/text.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <locale.h>
#include <wctype.h>
#include <vector>

#include "utils/markup.h"

namespace nuvra {
namespace {

// Decodes UTF-8 that may be ill-formed and builds on it trimming, counting, case mapping and
// conversion, beside byte-level quoting, escaping, form coding and version comparison. One decoder
// reports code point, length and validity, and consumes at least one byte of a non-empty text, so
// scanning loops always advance. Its callers treat invalid bytes differently: trimming stops,
// counting takes one character, UTF-16 conversion refuses, lossy copying substitutes U+FFFD.
// Functions returning views point into the caller's text, which must outlive them. Case mapping
// beyond ASCII shares one locale, created on first use.
struct Decoded {
  char32_t code_point;
  // Bytes consumed: the whole sequence when valid, else the maximal invalid subpart (>= 1).
  std::size_t length;
  // Needed beside the code point, because a genuine U+FFFD in the text decodes to the same value
  // as an ill-formed sequence does.
  bool valid;
};

// Decodes one sequence at the start of `s` (not empty), following the Unicode rule of
// replacing each maximal subpart of an ill-formed sequence.
Decoded decode_one(std::string_view s) {
  const Utf8Sequence seq = utf8_sequence_at(s);
  if (!seq.valid) return {0xFFFD, seq.length, false};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (seq.length == 1) return {b0, 1, true};
  // The lead byte keeps 7 - length bits; each continuation byte adds six.
  char32_t cp = b0 & (0x7Fu >> seq.length);
  // For E2 82 AC the lead byte leaves 2, the next byte makes 0x82 and the last 0x20AC, the euro
  // sign. The sequence was already found valid, so the continuation bytes are there to read.
  for (std::size_t i = 1; i < seq.length; ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  }
  return {cp, seq.length, true};
}

// Length of the white-space sequence that ends `s`, or 0. Every white-space code point is at
// most three bytes and starts with a lead byte, so a valid suffix decodes the same way as the
// forward scan would see it.
std::size_t white_space_suffix(std::string_view s) {
  for (std::size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    const auto lead = static_cast<unsigned char>(s[s.size() - k]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const Decoded d = decode_one(s.substr(s.size() - k));
    // The length must equal k, or stray bytes would be taken along: in a space followed by a lone
    // 0x80 the lead found is the space, which decodes to one byte of the two, so nothing is
    // trimmed.
    return d.valid && d.length == k && is_unicode_white_space(d.code_point) ? k : 0;
  }
  return 0;
}

}  // namespace

// Picks the length by range and stores six bits in each continuation byte. Surrogates and values
// above U+10FFFF are not filtered here, so passing a Unicode scalar value is the caller's part.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The index must lie inside the text, since the decoder needs at least one byte. An ill-formed
// sequence yields U+FFFD and moves the index past its bytes.
char32_t next_utf8_scalar(std::string_view text, std::size_t& i) {
  const Decoded d = decode_one(text.substr(i));
  i += d.length;
  return d.code_point;
}

// The largest member, U+3000, takes three bytes, and the backward scan for trailing white space
// relies on that limit. The zero-width space U+200B falls just outside the range below and does
// not count.
bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view text) {
  while (!text.empty()) {
    const Decoded d = decode_one(text);
    // An ill-formed byte counts as text, so trimming stops in front of it rather than dropping it.
    if (!d.valid || !is_unicode_white_space(d.code_point)) break;
    text.remove_prefix(d.length);
  }
  return text;
}

std::string_view trim_end(std::string_view text) {
  while (std::size_t k = white_space_suffix(text)) text.remove_suffix(k);
  return text;
}

std::string_view trim(std::string_view text) {
  // A text whose two ends are printable ASCII has no white space to remove: nothing to decode.
  auto printable = [](char c) { return c > 0x20 && c < 0x7f; };
  // Bytes from 0x80 up fail the test whether char is signed (negative) or unsigned (above 0x7e),
  // so a text with a non-ASCII end takes the decoding path.
  if (!text.empty() && printable(text.front()) && printable(text.back())) return text;
  return trim_end(trim_start(text));
}

// Accepts digits only: no sign, no spaces. `4294967295` is read, `4294967296` is refused, and
// `000` gives 0 because the zero stripping leaves the last digit in place.
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Leading zeros add no value: only the significant digits are bounded by the length check.
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  // Ten digits suffice for every 32-bit value, and the largest ten-digit number fits easily in 64
  // bits, so the sum below cannot overflow before the final range check.
  if (text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xffffffffu) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

bool is_blank(std::string_view text) { return trim_start(text).empty(); }

std::optional<std::string> trimmed_non_blank_owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Here a blank text gives an empty string and only an absent one gives no value; the function
// above gives no value for both.
std::optional<std::string> trimmed_owned_string(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(trim(*text));
}

// Blankness decides only whether there is a result. The text itself comes back with its
// surrounding white space intact.
std::optional<std::string> non_blank_string(std::optional<std::string_view> text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return std::string(*text);
}

std::optional<std::string> first_non_blank_item(std::string_view text) {
  while (true) {
    const std::size_t end = text.find('\n');
    const std::string_view piece = trim(text.substr(0, end));
    if (!piece.empty()) return std::string(piece);
    // Must be tested before the prefix is removed: npos + 1 wraps to 0, so a blank last line would
    // be read again without end.
    if (end == std::string_view::npos) return std::nullopt;
    text.remove_prefix(end + 1);
  }
}

// The marker has to start at the first byte, so callers trim the line beforehand. A line that is a
// marker with nothing after it gives an empty item, not an absent one.
std::optional<std::string_view> strip_list_marker(std::string_view line) {
  static constexpr std::array<std::string_view, 8> kMarkers = {
      "- [ ] ", "* [ ] ", "- [x] ", "- [X] ", "* [x] ", "* [X] ", "- ", "* "};
  // The checkbox forms come before the plain bullets; otherwise `- [x] done` would match `- `
  // first and keep `[x]` in the item.
  for (std::string_view marker : kMarkers) {
    if (line.starts_with(marker)) return trim(line.substr(marker.size()));
  }
  std::size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  // For `12. Buy` the two digits are followed by the dot and space, leaving `Buy`. A number such
  // as `1.5` is no marker, because the space is missing.
  if (digits == 0 || line.substr(digits, 2) != ". ") return std::nullopt;
  return trim(line.substr(digits + 2));
}

std::optional<std::string> first_list_item(std::string_view text) {
  std::size_t start = 0;
  // A final line without a newline sets `end` to the size and `start` one past it, which ends the
  // loop. Equality is allowed so that the empty line after a last newline is still visited.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (auto item = strip_list_marker(trim(text.substr(start, end - start))))
      return std::string(*item);
    start = end + 1;
  }
  return std::nullopt;
}

std::string format_with_owned_detail(std::string_view code, std::string_view message) {
  std::string out;
  out.reserve(code.size() + message.size() + 3);
  out.push_back('[');
  out.append(code);
  out.append("] ");
  out.append(message);
  return out;
}

std::string quote_sql_identifier(std::string_view identifier) {
  std::string out;
  out.reserve(identifier.size() + 2);
  out.push_back('"');
  for (char c : identifier) {
    // A quote inside the name is doubled, the SQL way of writing it within a quoted identifier:
    // a"b becomes "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string shell_single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A POSIX shell has no escape inside single quotes, so the quoting is closed, an escaped
      // quote added and the quoting opened again: it's becomes 'it'\''s'. An empty text still
      // yields a pair of quotes, hence an empty argument rather than none.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

ThreeStrings three_strings_record(std::string_view first, std::string_view second,
                                  std::string_view third) {
  return ThreeStrings{std::string(first), std::string(second), std::string(third)};
}

// Counts code points, not bytes or what a reader sees as one character: a letter followed by a
// combining accent counts as two, and an ill-formed subpart as one.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    text.remove_prefix(decode_one(text).length);
    ++count;
  }
  return count;
}

// Advances by whole sequences, so the cut never splits one: two characters of `héllo` take three
// bytes. A text shorter than the limit comes back whole.
std::string_view truncate_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) {
    pos += decode_one(text.substr(pos)).length;
  }
  return text.substr(0, pos);
}

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
  std::u16string out;
  // The byte count is an upper bound for the units: sequences of one to three bytes give one unit
  // and those of four bytes give two.
  out.reserve(text.size());
  while (!text.empty()) {
    const Decoded d = decode_one(text);
    if (!d.valid) return std::nullopt;
    char32_t cp = d.code_point;
    if (cp >= 0x10000) {
      // U+1F600 becomes 0xF600, whose upper ten bits give 0xD83D and lower ten bits 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    text.remove_prefix(d.length);
  }
  return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // The bound is tested first, so a high surrogate at the very end is refused without reading
      // past it. Each high surrogate needs a low one right behind it.
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
        return std::nullopt;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::nullopt;
    }
    append_utf8(out, cp);
  }
  return out;
}

namespace {

bool is_valid_utf8_scalar(std::string_view text) {
  while (!text.empty()) {
    // Runs of ASCII, eight bytes at a time, need no decoding.
    while (text.size() >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data(), 8);
      // Any high bit among the eight bytes ends the run; byte order does not matter to this test.
      // One sequence is then decoded before the eight-byte steps resume.
      if ((word & 0x8080808080808080ULL) != 0) break;
      text.remove_prefix(8);
    }
    if (text.empty()) break;
    const Decoded d = decode_one(text);
    if (!d.valid) return false;
    text.remove_prefix(d.length);
  }
  return true;
}

#if defined(__x86_64__)
// Thirty-two bytes at a time by table lookups (the method of Keiser and Lemire, "Validating
// UTF-8 in less than one instruction per byte"): each byte and the one before it index three
// tables whose common bits name an error; the bytes two and three back say where a continuation
// must come. Every input answers as the scalar rule does.
constexpr char kTooShort = 1 << 0;  // a lead byte not followed by a continuation
constexpr char kTooLong = 1 << 1;   // a continuation after ASCII
constexpr char kOverlong3 = 1 << 2;
constexpr char kTooLarge = 1 << 3;
constexpr char kSurrogate = 1 << 4;
constexpr char kOverlong2 = 1 << 5;
constexpr char kTooLarge1000 = 1 << 6;
// Can share a bit with the constant above: both need a lead of high nibble F before a byte of high
// nibble 8, and differ only in the lead's low nibble. Only the fact of an error is kept, not its
// kind.
constexpr char kOverlong4 = 1 << 6;
// Not an error in itself, since third and fourth bytes of a sequence look like this. It sits in
// the top bit so that it lines up with the mask of places where a continuation is due.
constexpr char kTwoConts = static_cast<char>(1 << 7);  // a continuation after a continuation
// These three do not depend on the low nibble of the first byte, so every entry of that table
// carries them; leaving one out would hide the error for that nibble.
constexpr char kCarry = kTooShort | kTooLong | kTwoConts;

// What the blocks seen so far leave: the last block and every error bit found. An ASCII block
// takes the same steps: a branch on it would be guessed wrong all along mixed text.
struct Utf8Blocks {
  __m256i previous;
  __m256i error;
};

// The block that begins `back` bytes before `input`, reaching into the previous one.
#define NUVRA_UTF8_BACK(input, previous, back) \
  _mm256_alignr_epi8(input, _mm256_permute2x128_si256(previous, input, 0x21), 16 - (back))

// Uses AVX2 instructions, so it may run only after the processor check. Errors are gathered and
// never cleared, which lets the caller test once at the end.
__attribute__((target("avx2"))) inline void check_utf8_block(Utf8Blocks& b, __m256i input) {
  // The tables index one 16-byte lane each, so each lane holds the whole table.
  const __m256i first_high = _mm256_broadcastsi128_si256(_mm_setr_epi8(
      kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts,
      kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
      kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4));
  const __m256i first_low = _mm256_broadcastsi128_si256(_mm_setr_epi8(
      kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
      kCarry | kTooLarge, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000 | kSurrogate, kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000));
  const __m256i second_high = _mm256_broadcastsi128_si256(_mm_setr_epi8(
      kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
      kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
      kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge, kTooShort, kTooShort, kTooShort,
      kTooShort));
  const __m256i low_nibble = _mm256_set1_epi8(0x0F);
  // Each position holds the byte before it, the first one taken from the previous block, so
  // sequences crossing a block border are checked too. The byte-align instruction works within
  // 16-byte lanes, which is why the macro first pairs the previous upper lane with the current
  // lower one.
  const __m256i prev1 = NUVRA_UTF8_BACK(input, b.previous, 1);
  // The shift works on 16-bit units and drags in bits of the neighbouring byte, hence the masks. A
  // bit survives only when all three tables have it: for C0 80 that leaves the two-byte overlong
  // bit alone.
  const __m256i special = _mm256_and_si256(
      _mm256_and_si256(_mm256_shuffle_epi8(
                           first_high, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low_nibble)),
                       _mm256_shuffle_epi8(first_low, _mm256_and_si256(prev1, low_nibble))),
      _mm256_shuffle_epi8(second_high, _mm256_and_si256(_mm256_srli_epi16(input, 4), low_nibble)));
  // Subtraction that stops at zero leaves the top bit set only for bytes from 0xE0 up: 0xE0 less
  // 0x60 is 0x80, 0xDF gives 0x7F. The next step does the same for leads from 0xF0 up, three bytes
  // back.
  const __m256i third = _mm256_subs_epu8(NUVRA_UTF8_BACK(input, b.previous, 2),
                                         _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m256i fourth = _mm256_subs_epu8(NUVRA_UTF8_BACK(input, b.previous, 3),
                                          _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m256i must_continue =
      _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  // An expected continuation has the top bit on both sides and cancels out; a missing or surplus
  // one has it on one side and stays. The lower bits pass through unchanged as errors.
  b.error = _mm256_or_si256(b.error, _mm256_xor_si256(must_continue, special));
  b.previous = input;
}

#undef NUVRA_UTF8_BACK

__attribute__((target("avx2"))) bool is_valid_utf8_avx2(const char* s, std::size_t n) {
  // A zero block stands for ASCII before the text, so a continuation byte at the very start is
  // reported.
  Utf8Blocks b{_mm256_setzero_si256(), _mm256_setzero_si256()};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    check_utf8_block(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)));
  }
  // The rest padded with ASCII zeros, which also closes a sequence left open at the end.
  char tail[32] = {};
  // At most 31 bytes remain, so at least one zero follows them. The step runs even when nothing
  // remains, since the last full block may end inside a sequence.
  std::memcpy(tail, s + i, n - i);
  check_utf8_block(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tail)));
  return _mm256_testz_si256(b.error, b.error) != 0;
}
#endif

}  // namespace

bool is_valid_utf8(std::string_view text) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  // Shorter texts stay with the scalar check, as does a processor without AVX2, where the block
  // version would stop on an illegal instruction.
  if (avx2 && text.size() >= 32) return is_valid_utf8_avx2(text.data(), text.size());
#endif
  return is_valid_utf8_scalar(text);
}

// Puts one U+FFFD in place of each ill-formed subpart, not of each byte, and copies valid
// sequences untouched; a valid text comes back identical.
std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // A run of ASCII is copied as it stands.
    std::size_t ascii = 0;
    while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
    out.append(text.substr(0, ascii));
    text.remove_prefix(ascii);
    if (text.empty()) break;
    const Decoded d = decode_one(text);
    if (d.valid) {
      out.append(text.substr(0, d.length));
    } else {
      out.append("\xEF\xBF\xBD");  // U+FFFD
    }
    text.remove_prefix(d.length);
  }
  return out;
}

namespace {

locale_t utf8_ctype_locale() {
  // Naming the locale keeps results independent of the one the program has set. It is created once
  // and never freed; if the system has none, the null result is kept too, and callers must test
  // for it.
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

void append_lowercase(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  if (c == 0x130) {  // the one capital whose lowercase is two characters
    out += "i\xCC\x87";
    return;
  }
  locale_t l = utf8_ctype_locale();
  // Without the locale a non-ASCII character is written as it is, so the output stays valid but
  // keeps its case.
  append_utf8(out, l == static_cast<locale_t>(0)
                       ? c
                       : static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), l)));
}

std::string lowercase_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // ASCII needs no decoding and no locale.
    if (const char c = text[i]; static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
      ++i;
      continue;
    }
    // Each character is mapped on its own, without regard to its neighbours. Ill-formed bytes come
    // out as U+FFFD, so the result can differ from the input in more than case.
    append_lowercase(out, next_utf8_scalar(text, i));
  }
  return out;
}

bool is_unicode_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  locale_t l = utf8_ctype_locale();
  // Without the locale the answer is false for everything beyond ASCII.
  return l != static_cast<locale_t>(0) && iswalnum_l(static_cast<wint_t>(c), l);
}

std::string capitalize_first(std::string_view text) {
  if (text.empty()) return std::string();
  std::size_t i = 0;
  char32_t first = next_utf8_scalar(text, i);
  if (first < 0x80) {
    if (first >= 'a' && first <= 'z') first -= 32;
  } else if (locale_t l = utf8_ctype_locale(); l != static_cast<locale_t>(0)) {
    first = static_cast<char32_t>(towupper_l(static_cast<wint_t>(first), l));
  }
  std::string out;
  append_utf8(out, first);
  // Only the first character is decoded; the rest is copied byte for byte, ill-formed bytes
  // included.
  out += text.substr(i);
  return out;
}

namespace {

struct FullUppercase {
  char32_t from;
  const char* to;
};

// The unconditional many-character upper-case mappings of Unicode's special casing.
constexpr FullUppercase kFullUppercase[] = {
    {0x00DF, "SS"},
    {0x0149, "\u02BCN"},
    {0x01F0, "J\u030C"},
    {0x0390, "\u0399\u0308\u0301"},
    {0x03B0, "\u03A5\u0308\u0301"},
    {0x0587, "\u0535\u0552"},
    {0x1E96, "H\u0331"},
    {0x1E97, "T\u0308"},
    {0x1E98, "W\u030A"},
    {0x1E99, "Y\u030A"},
    {0x1E9A, "A\u02BE"},
    {0x1F50, "\u03A5\u0313"},
    {0x1F52, "\u03A5\u0313\u0300"},
    {0x1F54, "\u03A5\u0313\u0301"},
    {0x1F56, "\u03A5\u0313\u0342"},
    {0x1FB3, "\u0391\u0399"},
    {0x1FB6, "\u0391\u0342"},
    {0x1FC3, "\u0397\u0399"},
    {0x1FC6, "\u0397\u0342"},
    {0x1FD6, "\u0399\u0342"},
    {0x1FE6, "\u03A5\u0342"},
    {0x1FF3, "\u03A9\u0399"},
    {0x1FF6, "\u03A9\u0342"},
    {0xFB00, "FF"},
    {0xFB01, "FI"},
    {0xFB02, "FL"},
    {0xFB03, "FFI"},
    {0xFB04, "FFL"},
    {0xFB05, "ST"},
    {0xFB06, "ST"},
    {0xFB13, "\u0544\u0546"},
    {0xFB14, "\u0544\u0535"},
    {0xFB15, "\u0544\u053B"},
    {0xFB16, "\u054E\u0546"},
    {0xFB17, "\u0544\u053D"},
};

}  // namespace

// Tries the many-character table, then the iota forms, then the locale's one-to-one mapping. The
// order matters, because the last step can give only one character, while U+00DF needs `SS`.
void append_full_uppercase(std::string& out, char32_t c) {
  for (const FullUppercase& entry : kFullUppercase) {
    if (entry.from == c) {
      out += entry.to;
      return;
    }
  }
  // The Greek letters with a subscript iota: the capital without it followed by IOTA.
  if ((c >= 0x1F80 && c <= 0x1FAF) || c == 0x1FB2 || c == 0x1FB4 || c == 0x1FC2 || c == 0x1FC4 ||
      c == 0x1FF2 || c == 0x1FF4 || c == 0x1FB7 || c == 0x1FC7 || c == 0x1FF7) {
    static constexpr std::pair<char32_t, const char*> kIotaForms[] = {
        {0x1FB2, "\u1FBA\u0399"},       {0x1FB4, "\u0386\u0399"},
        {0x1FC2, "\u1FCA\u0399"},       {0x1FC4, "\u0389\u0399"},
        {0x1FF2, "\u1FFA\u0399"},       {0x1FF4, "\u038F\u0399"},
        {0x1FB7, "\u0391\u0342\u0399"}, {0x1FC7, "\u0397\u0342\u0399"},
        {0x1FF7, "\u03A9\u0342\u0399"}};
    // These code points lie above U+1FAF, where the row arithmetic below does not apply, so they
    // have to be settled first.
    for (const auto& [from, to] : kIotaForms) {
      if (from == c) {
        out += to;
        return;
      }
    }
    // U+1F80..U+1FAF: eight letters a row over the bases Alpha, Eta and Omega with breathings.
    const char32_t row = (c - 0x1F80) / 16;
    // U+1F99 is in row 1 with low bits 1, giving U+1F29 followed by the iota. Masking three bits
    // folds the second eight of each row of sixteen onto the first.
    const char32_t base = (row == 0 ? 0x1F08 : row == 1 ? 0x1F28 : 0x1F68) + (c & 0x7);
    append_utf8(out, base);
    out += "\u0399";
    return;
  }
  char32_t upper = c;
  if (c < 0x80) {
    if (c >= 'a' && c <= 'z') upper = c - 32;
  } else if (locale_t l = utf8_ctype_locale(); l != static_cast<locale_t>(0)) {
    upper = static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), l));
  }
  append_utf8(out, upper);
}

std::string title_from_slug(std::string_view slug) {
  std::string out;
  std::size_t start = 0;
  while (start <= slug.size()) {
    std::size_t end = slug.find_first_of("-_", start);
    if (end == std::string_view::npos) end = slug.size();
    const std::string_view piece = slug.substr(start, end - start);
    // Doubled, leading or trailing separators give empty pieces, which add neither a word nor a
    // space: `my--cool_app` becomes `My Cool App`. Letters after the first keep their case.
    if (!piece.empty()) {
      if (!out.empty()) out.push_back(' ');
      std::size_t i = 0;
      append_full_uppercase(out, next_utf8_scalar(piece, i));
      out += piece.substr(i);
    }
    start = end + 1;
  }
  return out;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte sequences are never in this range, so UTF-8 stays intact and the length
    // does not change.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern matches everywhere without advancing, so the loop below would never end.
  if (from.empty()) return;
  std::size_t at = text.find(from);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  // The search goes on behind each match in the original text, so inserted text is not searched
  // again and replacing `a` with `aa` ends. `text` is assigned only after the loop, so the
  // arguments may be views into it.
  for (; at != std::string::npos; at = text.find(from, done)) {
    out.append(text, done, at - done).append(to);
    done = at + from.size();
  }
  out.append(text, done, std::string::npos);
  text = std::move(out);
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps the shift below within the sixteen digits for bytes from 0x80 up.
  // Encoding goes by byte, so `é` becomes %C3%A9.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// A percent sign without two hex digits behind it is kept literally, so `100%` survives. The
// decoded bytes are not checked to be UTF-8.
std::string form_decode(std::string_view text) {
  auto hex = [](char h) -> int {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void append_escaped_markup(std::string& out, std::string_view text, std::string_view apostrophe) {
  // Marks the start of the run not yet copied. Runs are appended whole when a special character
  // ends them, and the last one after the loop.
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Most bytes need no reference: one comparison chain that rarely matches.
    if (c != '&' && c != '<' && c != '>' && c != '"' && c != '\'') continue;
    out.append(text.data() + from, i - from);
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&quot;");
        break;
      default:
        // Only the apostrophe can get here, as the test above let five characters through and four
        // have their own case.
        out.append(apostrophe);
    }
    from = i + 1;
  }
  out.append(text.data() + from, text.size() - from);
}

void append_escaped_html(std::string& out, std::string_view text) {
  append_escaped_markup(out, text, "&#39;");
}

std::string escape_markup(std::string_view text, std::string_view apostrophe) {
  std::string out;
  out.reserve(text.size());
  append_escaped_markup(out, text, apostrophe);
  return out;
}

std::string escape_html(std::string_view text) { return escape_markup(text, "&#39;"); }

namespace {

std::vector<std::string_view> version_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // The end of the text closes the last part like a separator, so even an empty text gives one
    // part, an empty one.
    if (i == text.size() || text[i] == '.' || text[i] == '-' || text[i] == '+') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

int sign_of(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

}  // namespace

// Numeric parts compare by value, so `1.10` is above `1.9`. With a common beginning the text with
// more parts is greater, which puts `1.0-beta` above `1.0`, unlike Semantic Versioning precedence.
int compare_version_text(std::string_view a, std::string_view b) {
  const auto left = version_parts(a);
  const auto right = version_parts(b);
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    // A part too large for 64 bits is no number and compares as text.
    const auto l = parse_plus_decimal_u64(left[i]);
    const auto r = parse_plus_decimal_u64(right[i]);
    if (l && r) {
      if (*l != *r) return *l < *r ? -1 : 1;
      continue;
    }
    if (int c = left[i].compare(right[i]); c != 0) return sign_of(c);
  }
  if (left.size() != right.size()) return left.size() < right.size() ? -1 : 1;
  // Reached when all parts match, yet the texts may differ in separators or leading zeros, as
  // `1.01` and `1.1` do. Comparing them whole leaves 0 for identical texts only.
  return sign_of(a.compare(b));
}

std::optional<std::uint64_t> parse_plus_decimal_u64(std::string_view text) {
  // One plus is dropped, so `+7` is 7, while `+` alone and `++7` give no value.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With
    // 1844674407370955161 read so far, a next digit 5 reaches the 64-bit maximum and passes; a 6
    // is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace nuvra
