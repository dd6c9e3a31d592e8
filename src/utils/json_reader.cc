// The JSON text reader: tokenizer, error texts and positions, and parse() into a free value
// through Boost.JSON's value_stack.
#include "utils/json_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/core.h>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

namespace nuvra::json {
namespace {

// A one and a high bit in each of eight bytes: kOnes * c repeats the byte c eight times, and
// masking with kHighs leaves one flag bit for each byte.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Nonzero when one of the eight bytes of `w` ends a plain run of string bytes: below 0x20,
// '"' or '\\'. Only the lowest flagged byte is reliable (borrows can flag later ones).
inline std::uint64_t special_mask(std::uint64_t w) {
  // Taking 0x20 from a smaller byte sets its high bit: 0x0A becomes 0xEA, while 'A' (0x41) becomes
  // 0x21 and stays unflagged.
  std::uint64_t below_space = w - kOnes * 0x20;
  // The XOR turns a quote into zero, and taking one from zero gives 0xFF, whose high bit is the
  // flag. The backslash goes the same way.
  std::uint64_t quote = (w ^ (kOnes * '"')) - kOnes;
  std::uint64_t backslash = (w ^ (kOnes * '\\')) - kOnes;
  // `~w` drops bytes whose own high bit was set, so non-ASCII bytes are not flagged here;
  // scan_ascii adds them itself.
  return (below_space | quote | backslash) & ~w & kHighs;
}

inline bool is_special(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

#if defined(__SSE2__)
// 0xFF in each byte of `v` that is special or not ASCII. A signed compare catches both the
// controls and the bytes from 0x80 up.
inline __m128i ascii_stop_bytes(__m128i v) {
  return _mm_or_si128(
      _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
}
// One bit for each byte, the first byte lowest, so counting trailing zeros gives the offset of the
// first stop.
inline int ascii_stops(__m128i v) { return _mm_movemask_epi8(ascii_stop_bytes(v)); }
#endif

// Index of the first byte at or after `i` that is special or not ASCII, or `n`.
inline std::size_t scan_ascii(const char* s, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  auto stops = [&](std::size_t at) {
    return ascii_stop_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at)));
  };
  // Two blocks share one test. Only a hit builds the 32-bit mask, with the second block in its
  // upper half, so a stop at byte 20 sets bit 20.
  while (i + 32 <= n) {
    __m128i a = stops(i);
    __m128i b = stops(i + 16);
    if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) {
      unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(a)) |
                      (static_cast<unsigned>(_mm_movemask_epi8(b)) << 16);
      return i + static_cast<std::size_t>(__builtin_ctz(bits));
    }
    i += 32;
  }
  while (i + 16 <= n) {
    int bits = _mm_movemask_epi8(stops(i));
    if (bits != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(bits)));
    i += 16;
  }
#endif
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, s + i, 8);
    // Adds the non-ASCII bytes. The flag is the top bit of its byte, so the trailing zeros divided
    // by eight give the index: bit 23 gives 2. This relies on little-endian order, where the
    // word's lowest byte is the text's first.
    std::uint64_t m = special_mask(w) | (w & kHighs);
    if (m != 0) return i + (__builtin_ctzll(m) >> 3);
    i += 8;
  }
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || is_special(c)) break;
    ++i;
  }
  return i;
}

// Index of the first special byte at or after `i`, or `n`; other bytes pass unchecked.
inline std::size_t scan_plain(const char* s, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i max_control = _mm_set1_epi8(0x1F);
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // The unsigned maximum of a byte and 0x1F is 0x1F just when the byte is a control. A signed
    // compare, as in ascii_stop_bytes, would stop at non-ASCII bytes too.
    __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, max_control), max_control);
    __m128i m =
        _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    int bits = _mm_movemask_epi8(m);
    if (bits != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(bits)));
    i += 16;
  }
#endif
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, s + i, 8);
    std::uint64_t m = special_mask(w);
    if (m != 0) return i + (__builtin_ctzll(m) >> 3);
    i += 8;
  }
  while (i < n && !is_special(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// Length of the well-formed UTF-8 sequence starting with the non-ASCII byte at `i`, or 0.
// The rules of Rust's str: no overlong forms, no surrogates, nothing above U+10FFFF.
inline std::size_t utf8_sequence(const unsigned char* s, std::size_t i, std::size_t n) {
  unsigned char c = s[i];
  std::size_t len;
  // These bound the second byte alone, where the forbidden forms show. After E0 a byte below A0
  // would be overlong, after ED one above 9F would be a surrogate, after F0 one below 90 would be
  // overlong, and after F4 one above 8F would pass U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes end here, as do C0 and C1, which could only start overlong forms,
    // and F5 and up.
    return 0;
  }
  // A sequence cut off by the end of the text is malformed. `i` must be below `n`, or the
  // subtraction would wrap.
  if (n - i < len) return 0;
  if (s[i + 1] < lo || s[i + 1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
  }
  return len;
}

// Steps over eight ASCII bytes at a time, and goes byte by byte or sequence by sequence where the
// eight hold a high bit or fewer are left. read_raw needs it because skip_value lets non-ASCII
// bytes pass unchecked.
bool valid_utf8(const char* p, std::size_t n) {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if ((w & kHighs) == 0) {
        i += 8;
        continue;
      }
    }
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = utf8_sequence(s, i, n);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Writes `cp` as UTF-8 at `out` (room for four bytes) and moves past it.
void put_utf8(char*& out, std::uint32_t cp) {
  // The lead byte takes the top bits and each later byte six more: U+00E9 gives C0 | 3 = C3, then
  // 80 | 29 = A9. Surrogates are not refused here; parse_escape sorts them out first.
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Gives -1 for anything but a hex digit, as 0 is a digit's value; decode_hex tests the sign.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes an int so that the negative number peek() gives at the end of the text can be passed and
// is no digit.
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// 10^22 is the largest power of ten that a double holds exactly, which parse_number's short path
// depends on. The index is the exponent.
constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The byte each one-letter escape stands for; 0 for the rest ('u' and the invalid ones).
constexpr auto kShortEscapes = [] {
  // A zero entry sends parse_str to parse_escape, which decodes 'u' and raises the error for the
  // rest. No short escape decodes to byte 0, so 0 is free to mean none.
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

}  // namespace

// Quotes and escapes `s` for an error text. Bytes that need no escape are copied one by one, so
// longer UTF-8 sequences come through whole.
std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char c = p[i];
    switch (c) {
      case '\0':
        out += "\\0";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
      ++i;
      continue;
    }
    // C1 controls (U+0080..U+009F) are not printable either.
    if (c == 0xC2 && i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) {
      out += fmt::format("\\u{{{:x}}}", p[i + 1]);
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  out.push_back('"');
  return out;
}

namespace {

// `kind` is parse_number's: 0 selects `u`, 1 selects `i`, and any other value `d`.
std::string describe_number(int kind, std::uint64_t u, std::int64_t i, double d) {
  if (kind == 0) return fmt::format("integer `{}`", u);
  if (kind == 1) return fmt::format("integer `{}`", i);
  return fmt::format("floating point `{}`", describe_float(d));
}

}  // namespace

// Writes the shortest digits that read back as the same double, always with a fraction or an
// exponent in finite values, so that a float is told from an integer. The digits come from
// to_chars and the point is placed by hand.
std::string describe_float(double d) {
  // NaN is the one value that differs from itself.
  if (d != d) return "NaN";
  if (d == std::numeric_limits<double>::infinity()) return "inf";
  if (d == -std::numeric_limits<double>::infinity()) return "-inf";
  std::string out;
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss, so -0.0
  // keeps its minus.
  if (std::signbit(d)) {
    out.push_back('-');
    d = -d;
  }
  if (d == 0) return out + "0.0";
  char buf[40];
  // Without a precision, to_chars gives the shortest form that reads back the same: 2500 becomes
  // "2.5e+03", from which the digits "25" and the exponent 3 are taken.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  // from_chars accepts a leading '-' but not a '+', so a '+' is stepped over.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exp);
  int length = static_cast<int>(digits.size());
  // `kk` is the place of the point counted from the first digit, and `k` the number of zeros
  // missing before it. For 2500 the digits are 25, `kk` is 4 and `k` is 2.
  int kk = exp + 1;
  int k = kk - length;
  if (k >= 0 && kk <= 16) {
    // A whole number: "25", two zeros and ".0" give 2500.0. The largest power of ten written this
    // way is 1e15, as 1e16 has `kk` 17 and takes the exponent form.
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 1234.5 has the digits 12345 and `kk` 4.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small fractions: 0.00012 has the digits 12 and `kk` -3, so three zeros follow the point.
    // 0.00001 still comes here, while 0.000001 is written 1e-6.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

// Places the error after the bytes read so far, so the last byte read is the one reported. With
// `buffered_` set the text stays without a position. Returns false so that callers can return the
// call itself.
bool TextReader::fail_here(std::string_view message) {
  failed_ = true;
  message_.assign(message);
  error_positioned_ = !buffered_;
  error_index_ = index_;
  return false;
}

// For a byte that was looked at but not read: the position counts that byte too, capped at the end
// of the text. For "[1 x" the reader stands at index 3 and the error is placed at 4.
bool TextReader::fail_peek(std::string_view message) {
  failed_ = true;
  message_.assign(message);
  error_positioned_ = !buffered_;
  error_index_ = index_ + 1 < size_ ? index_ + 1 : size_;
  return false;
}

// Records an error without a position. fix_position or settle can add one later, from where the
// reader then stands.
bool TextReader::fail(std::string message) {
  failed_ = true;
  message_ = std::move(message);
  error_positioned_ = false;
  return false;
}

// Acts only on a failure that has no position yet, so the first position stays and repeated calls
// change nothing.
void TextReader::fix_position() {
  if (failed_ && !error_positioned_ && !buffered_) {
    error_positioned_ = true;
    error_index_ = index_;
  }
}

// Lines count from 1. The column is the number of bytes since the last newline up to the error, so
// it counts bytes, not characters, and is 0 right after a newline. The text is walked only here,
// when an error is asked for.
Error TextReader::error() const {
  if (!error_positioned_) return Error(message_);
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < error_index_ && i < size_; ++i) {
    if (data_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return Error(fmt::format("{} at line {} column {}", message_, line, column));
}

bool TextReader::decode_hex(std::uint16_t& out) {
  if (size_ - index_ < 4) {
    // With fewer than four bytes left the error is placed at the end of the text, whatever those
    // bytes are.
    index_ = size_;
    return fail_here("EOF while parsing a string");
  }
  unsigned n = 0;
  for (int k = 0; k < 4; ++k) {
    int v = hex_value(static_cast<unsigned char>(data_[index_]));
    // Moves on before the check, so that the reported position counts the bad digit.
    ++index_;
    if (v < 0) return fail_here("invalid escape");
    n = (n << 4) | static_cast<unsigned>(v);
  }
  out = static_cast<std::uint16_t>(n);
  return true;
}

// Starts with `index_` just past the backslash. The caller must have four free bytes at `out`, the
// most that one escape or surrogate pair writes.
bool TextReader::parse_escape(char*& out) {
  if (index_ >= size_) return fail_here("EOF while parsing a string");
  char c = data_[index_++];
  switch (c) {
    case '"':
      *out++ = '"';
      return true;
    case '\\':
      *out++ = '\\';
      return true;
    case '/':
      *out++ = '/';
      return true;
    case 'b':
      *out++ = '\b';
      return true;
    case 'f':
      *out++ = '\f';
      return true;
    case 'n':
      *out++ = '\n';
      return true;
    case 'r':
      *out++ = '\r';
      return true;
    case 't':
      *out++ = '\t';
      return true;
    case 'u':
      break;
    default:
      return fail_here("invalid escape");
  }
  std::uint16_t n;
  if (!decode_hex(n)) return false;
  // A trailing surrogate without its leading one.
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  // Outside the surrogate range the unit is the code point itself.
  if (n < 0xD800 || n > 0xDBFF) {
    put_utf8(out, n);
    return true;
  }
  for (char expected : {'\\', 'u'}) {
    if (index_ >= size_) return fail_here("EOF while parsing a string");
    bool match = data_[index_] == expected;
    ++index_;
    if (!match) return fail_here("unexpected end of hex escape");
  }
  std::uint16_t n2;
  if (!decode_hex(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  std::uint32_t cp = ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  put_utf8(out, cp);
  return true;
}

// Reads a string whose opening quote is already read. `from` must be at or after `index_`, with
// only plain ASCII between them. `out` views either the text or `scratch`, so a view into
// `scratch` is lost once that buffer is used again.
bool TextReader::parse_str(std::string& scratch, std::string_view& out, std::size_t from) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data_);
  std::size_t start = index_;
  // Invalid UTF-8 is reported at the closing quote, after any other error in the string. A
  // sequence cut by an escape is invalid either way, since an escape never yields a
  // continuation byte, so each raw run is checked on its own.
  bool bad_utf8 = false;
  const char* const text = data_;
  const std::size_t size = size_;
  std::size_t at = from;
  // Without escapes the string is a view of the text.
  for (;;) {
    at = scan_ascii(text, at, size);
  stop:
    if (at == size) {
      index_ = at;
      return fail_here("EOF while parsing a string");
    }
    unsigned char c = bytes[at];
    if (c >= 0x80) {
      std::size_t len = utf8_sequence(bytes, at, size);
      if (len == 0) {
        bad_utf8 = true;
        len = 1;
      }
      at += len;
      // Non-ASCII characters come in runs: the byte after one is looked at before a block
      // scan, which would stop at once on the next.
      if (at < size && (bytes[at] >= 0x80 || is_special(bytes[at]))) goto stop;
      continue;
    }
    if (c == '"') {
      out = std::string_view(text + start, at - start);
      index_ = at + 1;
      if (bad_utf8) return fail_here("invalid unicode code point");
      return true;
    }
    if (c == '\\') break;
    // Steps past the control byte, so that the error is placed on it.
    index_ = at + 1;
    return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
  }
  // With escapes it is decoded into `scratch`, used as a raw buffer whose size only grows;
  // the text is copied as it is scanned, sixteen bytes at a time. The loop keeps its state
  // in locals, as stores through `o` could alias the members.
  std::size_t plain = at - start;
  // Grown with resize, not reserve: bytes are written straight into the buffer and must lie within
  // its size.
  if (scratch.size() < plain + 64) scratch.resize(2 * plain + 64);
  std::memcpy(scratch.data(), text + start, plain);
  char* buf = scratch.data();
  char* buf_end = buf + scratch.size();
  char* o = buf + plain;
  // Has to come before raw writes through `o`. Growing may move the buffer, so the three pointers
  // are set again from the offset already written.
  auto room = [&](std::size_t need) {
    if (static_cast<std::size_t>(buf_end - o) < need) {
      std::size_t used = static_cast<std::size_t>(o - buf);
      scratch.resize(2 * scratch.size() + need);
      buf = scratch.data();
      buf_end = buf + scratch.size();
      o = buf + used;
    }
  };
  for (;;) {
    // At a backslash.
    ++at;
    room(4);
    // At the end of the text this is 0 as well, so parse_escape raises the EOF error.
    char decoded = at < size ? kShortEscapes[bytes[at]] : 0;
    if (decoded != 0) {
      *o++ = decoded;
      ++at;
    } else {
      // parse_escape works on the member, so the local position is handed over before the call and
      // taken back after it.
      index_ = at;
      if (!parse_escape(o)) return false;
      at = index_;
    }
    unsigned char c;
    // Escapes often come close together: a few bytes are looked at one by one before a block.
    room(4);
    for (int k = 0; k < 4 && at < size; ++k) {
      unsigned char b = bytes[at];
      if (b >= 0x80 || is_special(b)) goto stopped;
      *o++ = static_cast<char>(b);
      ++at;
    }
    for (;;) {
#if defined(__SSE2__)
      while (at + 16 <= size) {
        room(16);
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
        // Stores the whole block before knowing how much of it counts. `o` then moves only past
        // the plain bytes, and later writes cover the rest, which is why room for all sixteen is
        // needed.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
        int bits = ascii_stops(v);
        if (bits != 0) {
          std::size_t n = static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(bits)));
          o += n;
          at += n;
          goto stopped;
        }
        o += 16;
        at += 16;
      }
#endif
      {
        // Takes the last bytes that do not fill a block, or the whole run without SSE2. The braces
        // keep `run_end` out of scope at `stopped`, as a goto may not jump past its
        // initialisation.
        std::size_t run_end = scan_ascii(text, at, size);
        room(run_end - at);
        std::memcpy(o, text + at, run_end - at);
        o += run_end - at;
        at = run_end;
      }
    stopped:
      if (at == size) {
        index_ = at;
        return fail_here("EOF while parsing a string");
      }
      c = bytes[at];
      // An ASCII stop is a quote, a backslash or a control, judged after the loop. A longer
      // sequence is copied here and the scan goes on.
      if (c < 0x80) break;
      std::size_t len = utf8_sequence(bytes, at, size);
      if (len == 0) {
        bad_utf8 = true;
        len = 1;
      }
      // Reserves for the sequence alone, since the blocks before may have used up the slack.
      room(len);
      std::memcpy(o, text + at, len);
      o += len;
      at += len;
    }
    if (c == '"') {
      out = std::string_view(buf, static_cast<std::size_t>(o - buf));
      index_ = at + 1;
      if (bad_utf8) return fail_here("invalid unicode code point");
      return true;
    }
    if (c != '\\') {
      index_ = at + 1;
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }
}

// Most strings are plain ASCII: those are read here, without a call; parse_str goes on
// from the first byte that needs more.
inline bool TextReader::read_str(std::string_view& out) {
  std::size_t at = scan_ascii(data_, index_, size_);
  if (at < size_ && data_[at] == '"') {
    out = std::string_view(data_ + index_, at - index_);
    index_ = at + 1;
    return true;
  }
  // Hands on `at`, so the plain start is not scanned twice. A string with escapes is decoded into
  // `scratch_`, which the next such string overwrites; a caller that keeps it must copy it first.
  return parse_str(scratch_, out, at);
}

bool TextReader::skip_str() {
  for (;;) {
    index_ = scan_plain(data_, index_, size_);
    if (index_ == size_) return fail_here("EOF while parsing a string");
    char c = data_[index_++];
    if (c == '"') return true;
    if (c != '\\') {
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (index_ >= size_) return fail_here("EOF while parsing a string");
    char e = data_[index_++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u': {
        std::uint16_t n;
        if (!decode_hex(n)) return false;
        break;
      }
      default:
        return fail_here("invalid escape");
    }
  }
}

// Matches the rest of null, true or false after its first letter. "nul" fails as EOF and "nulx" as
// "expected ident". What follows the word is not looked at, so the x of "nullx" is left for the
// next read.
bool TextReader::parse_ident(const char* rest) {
  for (; *rest; ++rest) {
    if (index_ >= size_) return fail_here("EOF while parsing a value");
    if (data_[index_++] != *rest) return fail_here("expected ident");
  }
  return true;
}

// Reads a number from its first digit and sets `kind`: 0 puts an unsigned integer in `u`, 1 a
// negative one in `i`, and 2 a double in `d`. Only the one selected is set. With `check_range`
// false a number too large for a double becomes an infinity instead of an error.
bool TextReader::parse_number(bool positive, int& kind, std::uint64_t& u, std::int64_t& i,
                              double& d, bool check_range) {
  // The caller consumed a leading '-'.
  std::size_t begin = positive ? index_ : index_ - 1;
  if (index_ >= size_) return fail_here("EOF while parsing a value");
  const char* const text = data_;
  const std::size_t size = size_;
  std::size_t at = index_;
  unsigned char c = static_cast<unsigned char>(text[at++]);
  std::uint64_t sig = 0;
  bool overflow = false;
  int int_digits = 0;  // significant integer digits (after leading zeros)
  if (c == '0') {
    if (at < size && is_digit(text[at])) {
      // A zero may not be followed by another digit: "01" is refused, with the position on the 1.
      index_ = at;
      return fail_peek("invalid number");
    }
  } else if (c >= '1' && c <= '9') {
    sig = c - '0';
    int_digits = 1;
    // Nineteen digits always fit in 64 bits; only longer runs need the overflow check.
    while (int_digits < 19 && at < size && is_digit(text[at])) {
      sig = sig * 10 + static_cast<unsigned>(text[at] - '0');
      ++int_digits;
      ++at;
    }
    while (at < size && is_digit(text[at])) {
      unsigned digit = static_cast<unsigned char>(text[at]) - '0';
      // Asks whether sig * 10 + digit would pass 64 bits without computing it. For
      // 18446744073709551616 the last step compares 1844674407370955161 with 1844674407370955160
      // and overflows; with a final 5 the limit is one higher and the number fits. Later digits
      // are only counted.
      if (!overflow && (sig > (UINT64_MAX - digit) / 10)) overflow = true;
      if (!overflow) sig = sig * 10 + digit;
      ++int_digits;
      ++at;
    }
  } else {
    index_ = at;
    return fail_here("invalid number");
  }
  // An integer beyond 64 bits is read as a double, so it loses precision rather than failing.
  bool is_float = overflow;
  bool nonzero = sig != 0 || overflow;
  int frac_zeros = 0;  // zeros after the point before the first nonzero digit
  // All digits as one integer while it stays exact, for the short-decimal path below.
  std::uint64_t mantissa = sig;
  bool mantissa_exact = !overflow;
  long frac_digits = 0;
  if (at < size && text[at] == '.') {
    is_float = true;
    ++at;
    std::size_t frac_begin = at;
    while (at < size && is_digit(text[at])) {
      unsigned digit = static_cast<unsigned char>(text[at]) - '0';
      // Zeros are counted only while nothing but zeros has been read; they give the order of size
      // when the number turns out too small.
      if (!nonzero) {
        if (digit == 0) {
          ++frac_zeros;
        } else {
          nonzero = true;
        }
      }
      // Below 10^17 one more digit still fits in 64 bits. Past that, digits are dropped and the
      // short path is ruled out; from_chars then reads the text itself.
      if (mantissa < 100000000000000000ULL) {
        mantissa = mantissa * 10 + digit;
        ++frac_digits;
      } else {
        mantissa_exact = false;
      }
      ++at;
    }
    // At least one digit must follow the point, so "1." and "1.e5" are refused.
    if (at == frac_begin) {
      index_ = at;
      if (at < size) return fail_peek("invalid number");
      return fail_peek("EOF while parsing a value");
    }
  }
  long exp = 0;
  if (at < size && (text[at] == 'e' || text[at] == 'E')) {
    is_float = true;
    ++at;
    bool exp_positive = true;
    if (at < size && (text[at] == '+' || text[at] == '-')) {
      exp_positive = text[at] == '+';
      ++at;
    }
    index_ = at;
    if (at >= size) return fail_here("EOF while parsing a value");
    if (!is_digit(text[at++])) {
      index_ = at;
      return fail_here("invalid number");
    }
    exp = text[at - 1] - '0';
    while (at < size && is_digit(text[at])) {
      // Stops growing at 10^9, so a long run of exponent digits cannot overflow a 64-bit `exp`.
      // The digits are still read to the end.
      if (exp < 1000000000L) exp = exp * 10 + (text[at] - '0');
      ++at;
    }
    if (!exp_positive) exp = -exp;
  }
  index_ = at;
  if (!is_float) {
    if (positive) {
      kind = 0;
      u = sig;
    } else if (sig != 0 && sig <= (std::uint64_t{1} << 63)) {
      kind = 1;
      // 2^63 has no positive int64 to negate, so the minimum is given directly.
      i = sig == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                          : -static_cast<std::int64_t>(sig);
    } else {
      // Reached by -0, which becomes the double -0.0, and by integers below -2^63, which are
      // rounded to a double.
      kind = 2;
      d = -static_cast<double>(sig);
    }
    return true;
  }
  kind = 2;
  if (!nonzero) {
    // A zero stays zero whatever its exponent, as in 0e999, and keeps its sign.
    d = positive ? 0.0 : -0.0;
    return true;
  }
  // Both factors are exact doubles, so one multiplication or division rounds correctly.
  long scale = exp - frac_digits;
  // -2.5e3 has the mantissa 25, one fraction digit and so the scale 2: 25 * 100 is 2500, negated
  // after. Beyond 2^53 or 22 powers of ten a factor might not be exact and the result could be
  // rounded twice.
  if (mantissa_exact && mantissa <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
    double m = static_cast<double>(mantissa);
    d = scale < 0 ? m / kPowersOfTen[-scale] : m * kPowersOfTen[scale];
    if (!positive) d = -d;
    return true;
  }
  // Reads the literal again from its minus sign, with correct rounding. The syntax was checked
  // above, so only the range can fail.
  auto res = std::from_chars(data_ + begin, data_ + index_, d, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars gives one error for too large and too small and leaves `d` unset, so the decimal
    // order decides. 1e400 gives 1 + 400, too large; 0.001e-400 gives -2 - 400, too small, and
    // becomes a signed zero.
    long magnitude = (int_digits > 0 ? int_digits : -frac_zeros) + exp;
    if (magnitude > 0) {
      if (check_range) return fail_here("number out of range");
      d = positive ? std::numeric_limits<double>::infinity()
                   : -std::numeric_limits<double>::infinity();
    } else {
      d = positive ? 0.0 : -0.0;
    }
  }
  return true;
}

// Names the value found in place of the one wanted, and always returns false. A scalar is read
// first, so a broken one reports its own fault instead; an array or object is named from its
// bracket alone, which stays unread.
bool TextReader::invalid_type(std::string_view expecting) {
  int c = peek();
  std::string found;
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      eat();
      std::string_view s;
      if (!read_str(s)) return false;
      found = describe_string(s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default: {
      if (c != '-' && !is_digit(c)) return fail_peek("expected value");
      // `c` still holds the '-' after eat(), so the test below passes the sign on.
      if (c == '-') eat();
      int kind;
      std::uint64_t u;
      std::int64_t i;
      double d;
      if (!parse_number(c != '-', kind, u, i, d)) return false;
      found = describe_number(kind, u, i, d);
      break;
    }
  }
  return fail_here(fmt::format("invalid type: {}, expected {}", found, expecting));
}

// Fails when the budget reaches zero, so a budget of 3 admits two nested containers. It runs
// before the bracket is read, which puts the error on the bracket. leave() is its counterpart once
// the container is closed.
bool TextReader::depth_enter() {
  if (--depth_ == 0) return fail_peek("recursion limit exceeded");
  return true;
}

bool TextReader::read_string(std::string& out, std::string_view expecting) {
  int c = peek();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '"') return invalid_type(expecting);
  eat();
  std::string_view s;
  if (!read_str(s)) return false;
  // Copied, as the view may lie in `scratch_`, which a later read overwrites.
  out.assign(s.data(), s.size());
  return true;
}

// `out` is set from the first letter, before the rest of the word is checked, so it counts only
// when true comes back.
bool TextReader::read_bool(bool& out) {
  int c = peek();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c == 't') {
    eat();
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    eat();
    out = false;
    return parse_ident("alse");
  }
  return invalid_type("a boolean");
}

// Takes an integer of kind 0 up to `max`. With `max` 255, 300 fails as an invalid value and 1.5 as
// an invalid type; -0 is a float to parse_number and fails as a type too.
bool TextReader::read_unsigned(std::uint64_t max, std::string_view kind, std::uint64_t& out) {
  int c = peek();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '-' && !is_digit(c)) return invalid_type(kind);
  if (c == '-') eat();
  int k;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
  if (!parse_number(c != '-', k, u, i, d)) return false;
  if (k == 0 && u <= max) {
    out = u;
    return true;
  }
  if (k == 2)
    return fail_here(
        fmt::format("invalid type: {}, expected {}", describe_number(k, u, i, d), kind));
  return fail_here(
      fmt::format("invalid value: {}, expected {}", describe_number(k, u, i, d), kind));
}

// Scans the digits itself, since parse_number turns integers beyond 64 bits into doubles and would
// lose the low digits.
bool TextReader::read_unsigned128(Uint128& out) {
  constexpr std::string_view kKind = "u128";
  int c = peek();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '-' && !is_digit(c)) return invalid_type(kKind);
  const std::size_t begin = index_;
  std::size_t at = index_;
  while (at < size_ && is_digit(data_[at])) ++at;
  const bool plain =
      c != '-' && !(at < size_ && (data_[at] == '.' || data_[at] == 'e' || data_[at] == 'E'));
  if (!plain || (data_[begin] == '0' && at - begin > 1)) {
    // Not plain digits: the 64-bit reading gives the usual texts for signs, fractions,
    // exponents and leading zeros.
    if (c == '-') eat();
    int k;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
    if (!parse_number(c != '-', k, u, i, d)) return false;
    const std::string found = describe_number(k, u, i, d);
    if (k == 2) return fail_here(fmt::format("invalid type: {}, expected {}", found, kKind));
    return fail_here(fmt::format("invalid value: {}, expected {}", found, kKind));
  }
  constexpr Uint128 kMax = ~static_cast<Uint128>(0);
  Uint128 value = 0;
  for (std::size_t i = begin; i < at; ++i) {
    const unsigned digit = static_cast<unsigned>(data_[i] - '0');
    // The limit is rearranged so that the check itself cannot wrap.
    if (value > (kMax - digit) / 10) {
      // Moves past all the digits, so the error is placed at the number's end and not where it
      // overflowed.
      index_ = at;
      return fail_here("number out of range");
    }
    value = value * 10 + digit;
  }
  index_ = at;
  out = value;
  return true;
}

// parse_number puts nonnegative integers in `u` and negative ones in `i`, so each has its own
// range test. `max` must not be negative, as the cast to unsigned would make it huge.
bool TextReader::read_signed(std::int64_t min, std::int64_t max, std::string_view kind,
                             std::int64_t& out) {
  int c = peek();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '-' && !is_digit(c)) return invalid_type(kind);
  if (c == '-') eat();
  int k;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
  if (!parse_number(c != '-', k, u, i, d)) return false;
  if (k == 0 && u <= static_cast<std::uint64_t>(max)) {
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (k == 1 && i >= min && i <= max) {
    out = i;
    return true;
  }
  if (k == 2)
    return fail_here(
        fmt::format("invalid type: {}, expected {}", describe_number(k, u, i, d), kind));
  return fail_here(
      fmt::format("invalid value: {}, expected {}", describe_number(k, u, i, d), kind));
}

// Accepts integers as well. parse_number writes a double straight into `out`; the integer kinds
// leave it alone and are converted after, with rounding beyond 2^53.
bool TextReader::read_float(std::string_view kind, double& out) {
  int c = peek();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '-' && !is_digit(c)) return invalid_type(kind);
  if (c == '-') eat();
  int k;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  if (!parse_number(c != '-', k, u, i, out)) return false;
  if (k == 0) out = static_cast<double>(u);
  if (k == 1) out = static_cast<double>(i);
  return true;
}

// Returns false only for a broken null. Anything else, the end of the text included, stays unread
// with `is_null` false, for the next read to judge.
bool TextReader::read_null_if_present(bool& is_null) {
  is_null = false;
  if (peek() != 'n') return true;
  eat();
  is_null = true;
  return parse_ident("ull");
}

bool TextReader::read_unit() {
  int c = peek();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != 'n') return invalid_type("unit");
  eat();
  return parse_ident("ull");
}

// Takes one depth level and reads the bracket, so the caller owes a leave() once the container is
// closed. `open` is set only on success and tells which of the two brackets it was.
bool TextReader::begin(bool allow_array, bool allow_object, std::string_view expecting,
                       char& open) {
  int c = peek();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if ((c == '[' && allow_array) || (c == '{' && allow_object)) {
    if (!depth_enter()) return false;
    eat();
    open = static_cast<char>(c);
    return true;
  }
  return invalid_type(expecting);
}

// Gives 1 with the element's first byte next, 0 with the ']' still unread, and -1 on a fault.
// `first` has to start true and is cleared here. The fail calls return false, so their `? 1 : -1`
// gives -1.
int TextReader::next_element(bool& first) {
  int c = peek();
  if (c == ']') return 0;
  // A comma counts only after an element. In "[,1]" it is left unread, and reading it as a value
  // fails with "expected value".
  if (c == ',' && !first) {
    eat();
    c = peek();
  } else if (c >= 0) {
    if (!first) return fail_peek("expected `,` or `]`") ? 1 : -1;
    first = false;
  } else {
    return fail_peek("EOF while parsing a list") ? 1 : -1;
  }
  if (c == ']') return fail_peek("trailing comma") ? 1 : -1;
  if (c < 0) return fail_peek("EOF while parsing a value") ? 1 : -1;
  return 1;
}

// Reads the ']' that next_element left. The other branches serve a caller that stops before the
// array's end and finds more elements.
bool TextReader::end_array() {
  int c = peek();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    // The comma is read to see what follows, so both errors are placed on the byte after it.
    eat();
    if (peek() == ']') return fail_peek("trailing comma");
    return fail_peek("trailing characters");
  }
  if (c < 0) return fail_peek("EOF while parsing a list");
  return fail_peek("trailing characters");
}

// Follows next_element's protocol, with the '}' left for end_object. On 1 the key is read but not
// its colon, so colon() must come before the value. Copy `key` first if it is needed after that
// value.
int TextReader::next_key(bool& first, std::string_view& key) {
  int c = peek();
  if (c == '}') return 0;
  if (c == ',' && !first) {
    eat();
    c = peek();
  } else if (c >= 0) {
    if (!first) return fail_peek("expected `,` or `}`") ? 1 : -1;
    first = false;
  } else {
    return fail_peek("EOF while parsing an object") ? 1 : -1;
  }
  if (c == '"') {
    eat();
    return read_str(key) ? 1 : -1;
  }
  if (c == '}') return fail_peek("trailing comma") ? 1 : -1;
  if (c < 0) return fail_peek("EOF while parsing a value") ? 1 : -1;
  return fail_peek("key must be a string") ? 1 : -1;
}

bool TextReader::colon() {
  int c = peek();
  if (c == ':') {
    eat();
    return true;
  }
  if (c < 0) return fail_peek("EOF while parsing an object");
  return fail_peek("expected `:`");
}

// Unlike end_array, it leaves a comma unread, so the error is placed on the comma itself.
bool TextReader::end_object() {
  int c = peek();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') return fail_peek("trailing comma");
  if (c < 0) return fail_peek("EOF while parsing an object");
  return fail_peek("trailing characters");
}

// Gives a failure without a position the place just after the container's closing bracket, if that
// comes next. In an array a comma is read instead, with the blanks after it: "[1, 2]" failed after
// the 1 is placed at column 4. In an object a comma stays unread.
void TextReader::settle(char open) {
  if (!failed_ || error_positioned_ || buffered_) return;
  int c = peek();
  if (open == '[') {
    if (c == ']') {
      eat();
    } else if (c == ',') {
      eat();
      peek();
    }
  } else if (c == '}') {
    eat();
  }
  fix_position();
}

// Counts the elements left in an array that has had at least one read, so the next must start with
// a comma; that is why `first` is false. The ']' stays unread, and on a fault `remaining` holds
// the count so far.
bool TextReader::count_rest(std::size_t& remaining) {
  remaining = 0;
  bool first = false;
  for (;;) {
    int r = next_element(first);
    if (r < 0) return false;
    if (r == 0) return true;
    if (!skip_value()) return false;
    ++remaining;
  }
}

// Only blanks may follow the value that was read.
bool TextReader::finish() {
  if (peek() >= 0) return fail_peek("trailing characters");
  return true;
}

bool TextReader::skip_value() {
  // An explicit stack of open brackets: skipped values have no depth limit, and deep input
  // must not grow the call stack.
  std::string stack;
  // The innermost open bracket while a value inside it is read; `stack` holds just the brackets
  // around that one.
  char enclosing = 0;
  for (;;) {
    int c = peek();
    if (c < 0) return fail_peek("EOF while parsing a value");
    char frame = 0;
    switch (c) {
      case 'n':
        eat();
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        eat();
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        eat();
        if (!parse_ident("alse")) return false;
        break;
      case '"':
        eat();
        if (!skip_str()) return false;
        break;
      case '[':
      case '{':
        // A new container opens inside the current one, which now joins the outer brackets.
        if (enclosing) stack.push_back(enclosing);
        enclosing = 0;
        eat();
        frame = static_cast<char>(c);
        break;
      default: {
        if (c != '-' && !is_digit(c)) return fail_peek("expected value");
        if (c == '-') eat();
        int k;
        std::uint64_t u;
        std::int64_t i;
        double d;
        // Range is not checked: 1e999 is skipped here, though a checked read refuses it.
        if (!parse_number(c != '-', k, u, i, d, false)) return false;
        break;
      }
    }
    bool accept_comma;
    if (frame) {
      // Just after an opening bracket the closing one may come, but no comma.
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!stack.empty()) {
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    } else {
      // A scalar with no container around it is the whole value.
      return true;
    }
    // Closes the containers that end here, one a round. In [[1],2] the first ']' ends the inner
    // array and makes the outer one the frame; the comma then leaves the loop for the next value.
    for (;;) {
      int n = peek();
      if (n == ',' && accept_comma) {
        eat();
        break;
      }
      if ((n == ']' && frame == '[') || (n == '}' && frame == '{')) {
        eat();
        // No bracket is left around the one just closed, so the skipped value is complete.
        if (stack.empty()) return true;
        frame = stack.back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (n < 0) {
        return fail_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      }
      if (accept_comma) {
        return fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      }
      break;
    }
    // An object's key and colon are read here, so the top of the loop sees only values. After a
    // comma a '}' fails as a key, where next_key would say "trailing comma".
    if (frame == '{') {
      int k = peek();
      if (k < 0) return fail_peek("EOF while parsing an object");
      if (k != '"') return fail_peek("key must be a string");
      eat();
      if (!skip_str()) return false;
      int col = peek();
      if (col < 0) return fail_peek("EOF while parsing an object");
      if (col != ':') return fail_peek("expected `:`");
      eat();
    }
    enclosing = frame;
  }
}

// Reads one value recursively, with the depth budget bounding the recursion, and pushes children
// before their container. A null `stack_ptr` makes the same checks and builds nothing, which is
// how capture_value uses it.
bool TextReader::any_impl(void* stack_ptr) {
  auto* st = static_cast<boost::json::value_stack*>(stack_ptr);
  int c = peek();
  if (c < 0) return fail_peek("EOF while parsing a value");
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      if (st) st->push_null();
      return true;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      if (st) st->push_bool(true);
      return true;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      if (st) st->push_bool(false);
      return true;
    case '"': {
      eat();
      std::string_view s;
      if (!read_str(s)) return false;
      if (st) st->push_string(s);
      return true;
    }
    case '[': {
      if (!depth_enter()) return false;
      eat();
      std::size_t count = 0;
      bool first = true;
      for (;;) {
        int r = next_element(first);
        if (r < 0) return false;
        if (r == 0) break;
        if (!any_impl(st)) return false;
        ++count;
      }
      if (!end_array()) return false;
      leave();
      // Replaces the top `count` values by one array, so the elements must have been pushed in
      // order just before.
      if (st) st->push_array(count);
      return true;
    }
    case '{': {
      if (!depth_enter()) return false;
      eat();
      std::size_t count = 0;
      bool first = true;
      for (;;) {
        std::string_view key;
        int r = next_key(first, key);
        if (r < 0) return false;
        if (r == 0) break;
        // Pushed before the value is read, as a string in that value may overwrite `scratch_`,
        // where the key may lie.
        if (st) st->push_key(key);
        if (!colon() || !any_impl(st)) return false;
        ++count;
      }
      if (!end_object()) return false;
      leave();
      if (st) st->push_object(count);
      return true;
    }
    default: {
      if (c != '-' && !is_digit(c)) return fail_peek("expected value");
      if (c == '-') eat();
      int k;
      std::uint64_t u = 0;
      std::int64_t i = 0;
      double d = 0;
      if (!parse_number(c != '-', k, u, i, d)) return false;
      if (st) {
        if (k == 0) {
          st->push_uint64(u);
        } else if (k == 1) {
          st->push_int64(i);
        } else {
          st->push_double(d);
        }
      }
      return true;
    }
  }
}

namespace {

// The size of any_fast's fixed array of open containers; deeper text is left to any_impl.
constexpr std::size_t kFastLevels = 128;

inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

}  // namespace

// Well-formed input with local state only and no error texts: it gives up on anything
// unusual, and read_any then reads the same text again with any_impl for the exact error.
bool TextReader::any_fast(void* stack_ptr) {
  auto& st = *static_cast<boost::json::value_stack*>(stack_ptr);
  // One open container: how many values in it have ended, and whether it is an object.
  struct Level {
    std::size_t count;
    bool object;
  };
  Level levels[kFastLevels];
  std::size_t level = 0;
  // any_impl fails when opening a bracket takes the budget to zero.
  std::size_t max_level = std::min<std::size_t>(kFastLevels, std::uint32_t(depth_ - 1));
  const char* const text = data_;
  const char* const end = data_ + size_;
  const char* p = text + index_;
  auto skip_space = [&] {
    while (p != end && is_space(*p)) ++p;
  };
  for (;;) {
    // A value starts here.
    skip_space();
    if (p == end) return false;
    switch (*p) {
      case '{':
      case '[': {
        bool object = *p == '{';
        if (level == max_level) return false;
        ++p;
        skip_space();
        if (p != end && *p == (object ? '}' : ']')) {
          // An empty container is finished at once, so the code at `key` can insist on a quote and
          // a '}' after a comma is refused.
          ++p;
          if (object) {
            st.push_object(0);
          } else {
            st.push_array(0);
          }
          break;
        }
        levels[level++] = {0, object};
        if (!object) continue;
        goto key;
      }
      case '"': {
        // read_str works from `index_`, so the local pointer is handed over just past the quote
        // and taken back afterwards.
        index_ = static_cast<std::size_t>(p + 1 - text);
        std::string_view s;
        if (!read_str(s)) return false;
        st.push_string(s);
        p = text + index_;
        break;
      }
      case 't':
        if (end - p < 4 || std::memcmp(p, "true", 4) != 0) return false;
        p += 4;
        st.push_bool(true);
        break;
      case 'f':
        if (end - p < 5 || std::memcmp(p, "false", 5) != 0) return false;
        p += 5;
        st.push_bool(false);
        break;
      case 'n':
        if (end - p < 4 || std::memcmp(p, "null", 4) != 0) return false;
        p += 4;
        st.push_null();
        break;
      default: {
        // Short unsigned integers, the common case, are read here.
        if (*p >= '1' && *p <= '9') {
          const char* q = p;
          // Nineteen digits always fit in 64 bits, so this loop needs no overflow check.
          const char* stop = end - p > 19 ? p + 19 : end;
          std::uint64_t v = 0;
          while (q != stop && is_digit(*q)) v = v * 10 + static_cast<unsigned>(*q++ - '0');
          // A twentieth digit, a fraction, an exponent or the end of the text sends the number to
          // parse_number, which starts again from its first digit.
          if (q != end && !is_digit(*q) && *q != '.' && *q != 'e' && *q != 'E') {
            st.push_uint64(v);
            p = q;
            break;
          }
        }
        bool negative = *p == '-';
        if (!negative && !is_digit(*p)) return false;
        // parse_number wants the '-' already read, so a minus is stepped over here.
        index_ = static_cast<std::size_t>(p + negative - text);
        int k;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double d = 0;
        if (!parse_number(!negative, k, u, i, d)) return false;
        if (k == 0) {
          st.push_uint64(u);
        } else if (k == 1) {
          st.push_int64(i);
        } else {
          st.push_double(d);
        }
        p = text + index_;
        break;
      }
    }
    // A value ended: close what it completes, then step to the next one.
    for (;;) {
      if (level == 0) {
        // The outermost value is complete. What follows it is not looked at and is left to the
        // caller.
        index_ = static_cast<std::size_t>(p - text);
        return true;
      }
      Level& top = levels[level - 1];
      // Counts the value that just ended. A container closed below is itself such a value, so the
      // next round counts it in the one around it.
      ++top.count;
      skip_space();
      if (p == end) return false;
      if (*p == ',') {
        ++p;
        break;
      }
      if (*p != (top.object ? '}' : ']')) return false;
      ++p;
      if (top.object) {
        st.push_object(top.count);
      } else {
        st.push_array(top.count);
      }
      --level;
    }
    // After a comma an array expects a value and an object a key. The loop above breaks only with
    // a container open, so `level` is at least 1.
    if (!levels[level - 1].object) continue;
  key:
    skip_space();
    if (p == end || *p != '"') return false;
    {
      index_ = static_cast<std::size_t>(p + 1 - text);
      std::string_view k;
      if (!read_str(k)) return false;
      st.push_key(k);
      p = text + index_;
    }
    skip_space();
    if (p == end || *p != ':') return false;
    ++p;
  }
}

bool TextReader::read_any(boost::json::value& out) {
  // A small document builds without touching the heap for the stack itself, as
  // boost::json::parse does.
  unsigned char buffer[4096];
  boost::json::value_stack st(boost::json::storage_ptr(), buffer, sizeof buffer);
  st.reset();
  std::size_t start = index_;
  // An error raised before stays as it is: the exact reader alone adds to it.
  bool had_error = failed_;
  if (had_error || !any_fast(&st)) {
    // The fast reader may have recorded an error from a string or number; it is dropped so that
    // any_impl raises the one reported.
    if (!had_error) clear_error();
    // Starts over from the first byte with an empty stack, dropping half-built values. any_fast
    // leaves `depth_` as it was, so the budget needs no restoring.
    index_ = start;
    st.reset();
    if (!any_impl(&st)) return false;
  }
  // Assigned only on success; after a fault `out` keeps its old value.
  out = st.release();
  return true;
}

// Gives the offsets of the next value, without the blanks around it. It goes through any_impl, so
// unlike read_raw it keeps the depth limit and the checks on strings and number range.
bool TextReader::capture_value(std::size_t& begin, std::size_t& end) {
  peek();
  begin = index_;
  if (!any_impl(nullptr)) return false;
  end = index_;
  return true;
}

bool TextReader::read_raw(std::string& out) {
  peek();
  std::size_t begin = index_;
  if (!skip_value()) return false;
  // skip_value passes non-ASCII bytes unchecked, so the captured text is checked here, before it
  // is copied out.
  if (!valid_utf8(data_ + begin, index_ - begin)) return fail_here("invalid unicode code point");
  out.assign(data_ + begin, index_ - begin);
  return true;
}

Result<boost::json::value> parse(std::string_view text) {
  TextReader reader(text);
  boost::json::value out;
  if (!reader.read_any(out) || !reader.finish()) return fail(reader.error());
  return out;
}

}  // namespace nuvra::json
