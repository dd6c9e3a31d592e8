// The JSON text writer: string escaping, shortest round-trip floats, free values with sorted
// keys, and the streaming Writer used by the record codec.
#include "utils/json_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/json/detail/ryu/ryu.hpp>
#include <boost/json/value.hpp>

namespace nuvra::json {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// For each byte: 0 copied as is, 'u' written as \u00xx, anything else is the letter after
// the backslash.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}
constexpr std::array<char, 256> kEscape = make_escape_table();

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Nonzero when one of the eight bytes of `w` needs an escape: below 0x20, '"' or '\\'.
// Bytes of 0x80 and above are masked out so that UTF-8 text stays on the fast path.
inline std::uint64_t needs_escape_mask(std::uint64_t w) {
  std::uint64_t below_space = w - kOnes * 0x20;
  std::uint64_t quote = w ^ (kOnes * '"');
  quote = quote - kOnes;
  std::uint64_t backslash = w ^ (kOnes * '\\');
  backslash = backslash - kOnes;
  return (below_space | quote | backslash) & ~w & kHighs;
}

inline std::uint64_t load64(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

inline std::uint32_t load32(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// Copies of up to 16 bytes as two overlapping loads and stores: keys and most short strings,
// where a call to memcpy costs more than the copy.
inline void copy_bytes(char* dst, const char* src, std::size_t n) {
  if (n >= 8 && n <= 16) {
    std::uint64_t head = load64(src);
    std::uint64_t tail = load64(src + n - 8);
    std::memcpy(dst, &head, 8);
    std::memcpy(dst + n - 8, &tail, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t head = load32(src);
    std::uint32_t tail = load32(src + n - 4);
    std::memcpy(dst, &head, 4);
    std::memcpy(dst + n - 4, &tail, 4);
  } else if (n > 0 && n < 4) {
    dst[0] = src[0];
    dst[n / 2] = src[n / 2];
    dst[n - 1] = src[n - 1];
  } else if (n > 16) {
    std::memcpy(dst, src, n);
  }
}

// Index of the lowest flagged byte of a little-endian word's mask.
inline std::size_t first_flagged(std::uint64_t mask) {
  return static_cast<std::size_t>(std::countr_zero(mask) / 8);
}

#if defined(__SSE2__)
// Bit i set when byte i of the 16 needs an escape.
inline unsigned escape_bits16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Unsigned v <= 0x1f; a signed compare would flag every UTF-8 byte.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
}
#endif

// Texts shorter than one vector: overlapping word loads, never a byte beyond the text.
inline std::size_t short_escape_pos(const char* s, std::size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    if (n >= 8) {
      std::uint64_t mask = needs_escape_mask(load64(s));
      if (mask != 0) return first_flagged(mask);
      mask = needs_escape_mask(load64(s + n - 8));
      return mask != 0 ? n - 8 + first_flagged(mask) : n;
    }
    if (n >= 4) {
      // The first four bytes in the low half, the last four in the high half.
      std::uint64_t w = load32(s) | (static_cast<std::uint64_t>(load32(s + n - 4)) << 32);
      std::uint64_t mask = needs_escape_mask(w);
      if (mask == 0) return n;
      std::size_t at = first_flagged(mask);
      return at < 4 ? at : n - 8 + at;
    }
  }
  std::size_t i = 0;
  while (i < n && kEscape[static_cast<unsigned char>(s[i])] == 0) ++i;
  return i;
}

// First byte of `s` from `i` on that needs an escape, or `n`.
inline std::size_t escape_pos(const char* s, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    for (; i + 16 <= n; i += 16) {
      unsigned bits = escape_bits16(s + i);
      if (bits != 0) return i + static_cast<std::size_t>(std::countr_zero(bits));
    }
    if (i == n) return n;
    // The last 16 bytes, less those already scanned.
    unsigned bits = escape_bits16(s + n - 16) >> (i - (n - 16));
    return bits != 0 ? i + static_cast<std::size_t>(std::countr_zero(bits)) : n;
  }
#else
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      std::uint64_t mask = needs_escape_mask(load64(s + i));
      if (mask != 0) return i + first_flagged(mask);
    }
  }
#endif
  return i + short_escape_pos(s + i, n - i);
}

// Output window over a std::string: writes go through a raw pointer, the string grows in
// doubling steps without zero-filling and is cut back to what was written when the sink ends.
class Sink {
 public:
  explicit Sink(std::string& s, std::size_t first) : s_(s) {
    cur_ = s_.data() + s_.size();
    end_ = cur_;
    grow(first);
  }
  ~Sink() { s_.resize(static_cast<std::size_t>(cur_ - s_.data())); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void need(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) [[unlikely]]
      grow(n);
  }
  void put(char c) {
    need(1);
    *cur_++ = c;
  }
  void write(const char* p, std::size_t n) {
    need(n);
    std::memcpy(cur_, p, n);
    cur_ += n;
  }
  // Raw access after need(): write at cur(), then advance().
  char* cur() { return cur_; }
  void advance(char* p) { cur_ = p; }

 private:
  void grow(std::size_t n) {
    std::size_t used = static_cast<std::size_t>(cur_ - s_.data());
    window_ = std::max(window_ * 2, n);
    // Bytes past the written ones are never read before they are written.
    s_.resize_and_overwrite(used + window_, [](char*, std::size_t size) { return size; });
    cur_ = s_.data() + used;
    end_ = s_.data() + s_.size();
  }

  std::string& s_;
  char* cur_;
  char* end_;
  std::size_t window_ = 0;
};

// Writes the escape of `c` at `p`; returns its end.
inline char* put_escape(char* p, unsigned char c) {
  char esc = kEscape[c];
  p[0] = '\\';
  if (esc == 'u') {
    p[1] = 'u';
    p[2] = '0';
    p[3] = '0';
    p[4] = kHexDigits[c >> 4];
    p[5] = kHexDigits[c & 0xf];
    return p + 6;
  }
  p[1] = esc;
  return p + 2;
}

// Longest escape of one byte.
constexpr std::size_t kMaxEscape = 6;

// Up to this length a string gets room for its worst case up front, so the copy checks no
// room; longer ones would make the window grow far beyond their text.
constexpr std::size_t kUncheckedString = 4096;

// Writes `s` quoted at `p`, room for kMaxEscape bytes per byte and the quotes made by the
// caller; returns its end.
inline char* put_string(char* p, const char* s, std::size_t n) {
  *p++ = '"';
  std::size_t i = 0;
  for (;;) {
    std::size_t run_end = escape_pos(s, i, n);
    copy_bytes(p, s + i, run_end - i);
    p += run_end - i;
    if (run_end == n) break;
    p = put_escape(p, static_cast<unsigned char>(s[run_end]));
    i = run_end + 1;
  }
  *p++ = '"';
  return p;
}

void escape_into(Sink& sink, std::string_view s) {
  const char* data = s.data();
  const std::size_t n = s.size();
  if (n <= kUncheckedString) {
    sink.need(kMaxEscape * n + 2);
    sink.advance(put_string(sink.cur(), data, n));
    return;
  }
  sink.need(n + 2);
  *sink.cur() = '"';
  sink.advance(sink.cur() + 1);
  std::size_t i = 0;
  for (;;) {
    std::size_t run_end = escape_pos(data, i, n);
    // Room for the run and the closing quote was made before the run began.
    std::memcpy(sink.cur(), data + i, run_end - i);
    sink.advance(sink.cur() + (run_end - i));
    if (run_end == n) break;
    i = run_end + 1;
    // The escape, then the rest of the text and the closing quote.
    sink.need(kMaxEscape + (n - i) + 1);
    sink.advance(put_escape(sink.cur(), static_cast<unsigned char>(data[run_end])));
  }
  *sink.cur() = '"';
  sink.advance(sink.cur() + 1);
}

// Longest text of a finite float: sign, "0.0000" and 17 digits; or sign, 17 digits, ".",
// "e-308".
constexpr std::size_t kMaxFloatText = 32;

// Lays out `n` significant digits (first digit not zero, unless the value is zero) whose first
// digit has the decimal exponent `exponent`: plain decimal with at least one digit after the
// point for exponents -5..15, exponent form otherwise. Returns the end of the text.
char* layout_digits(char* dst, bool negative, const char* digits, int n, int exponent) {
  if (negative) *dst++ = '-';
  if (exponent >= -5 && exponent < 16) {
    if (exponent >= 0) {
      int int_digits = exponent + 1;
      if (n <= int_digits) {
        std::memcpy(dst, digits, static_cast<std::size_t>(n));
        dst += n;
        std::memset(dst, '0', static_cast<std::size_t>(int_digits - n));
        dst += int_digits - n;
        *dst++ = '.';
        *dst++ = '0';
      } else {
        std::memcpy(dst, digits, static_cast<std::size_t>(int_digits));
        dst += int_digits;
        *dst++ = '.';
        std::memcpy(dst, digits + int_digits, static_cast<std::size_t>(n - int_digits));
        dst += n - int_digits;
      }
    } else {
      *dst++ = '0';
      *dst++ = '.';
      std::memset(dst, '0', static_cast<std::size_t>(-exponent - 1));
      dst += -exponent - 1;
      std::memcpy(dst, digits, static_cast<std::size_t>(n));
      dst += n;
    }
    return dst;
  }
  *dst++ = digits[0];
  if (n > 1) {
    *dst++ = '.';
    std::memcpy(dst, digits + 1, static_cast<std::size_t>(n - 1));
    dst += n - 1;
  }
  *dst++ = 'e';
  *dst++ = exponent < 0 ? '-' : '+';
  return std::to_chars(dst, dst + 4, exponent < 0 ? -exponent : exponent).ptr;
}

// Re-lays scientific text ("-d.ddde+XX" from std::to_chars, "-d.dddE-X" from Ryu) by the
// same rules as layout_digits, copying digit runs straight from the text.
char* layout_scientific(char* dst, const char* sci, const char* sci_end) {
  const char* p = sci;
  if (*p == '-') *dst++ = *p++;
  // The exponent is at most three digits and a sign after the 'e'.
  const char* e = sci_end - 1;
  while (*e != 'e' && *e != 'E') --e;
  const char* q = e + 1;
  bool negative_exponent = *q == '-';
  if (*q == '-' || *q == '+') ++q;
  int exponent = 0;
  for (; q < sci_end; ++q) exponent = exponent * 10 + (*q - '0');
  if (negative_exponent) exponent = -exponent;

  const char first = *p;
  const char* frac = p + 2;  // digits after the first, when there is a point
  std::size_t nf = e > p + 1 ? static_cast<std::size_t>(e - frac) : 0;
  if (nf == 0) frac = e;

  if (exponent >= -5 && exponent < 16) {
    if (exponent >= 0) {
      auto int_frac = static_cast<std::size_t>(exponent);
      *dst++ = first;
      if (nf <= int_frac) {
        std::memcpy(dst, frac, nf);
        dst += nf;
        std::memset(dst, '0', int_frac - nf);
        dst += int_frac - nf;
        *dst++ = '.';
        *dst++ = '0';
      } else {
        std::memcpy(dst, frac, int_frac);
        dst += int_frac;
        *dst++ = '.';
        std::memcpy(dst, frac + int_frac, nf - int_frac);
        dst += nf - int_frac;
      }
    } else {
      auto zeros = static_cast<std::size_t>(-exponent - 1);
      *dst++ = '0';
      *dst++ = '.';
      std::memset(dst, '0', zeros);
      dst += zeros;
      *dst++ = first;
      std::memcpy(dst, frac, nf);
      dst += nf;
    }
    return dst;
  }
  // "d" or "d.ddd" as it stands, then the exponent with its sign always written.
  std::size_t mantissa = static_cast<std::size_t>(e - p);
  std::memcpy(dst, p, mantissa);
  dst += mantissa;
  *dst++ = 'e';
  *dst++ = negative_exponent ? '-' : '+';
  return std::to_chars(dst, dst + 4, negative_exponent ? -exponent : exponent).ptr;
}

constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};

// Values such as 0.25, 12.5 or 1234.0: finds m < 1e15 and k <= 8 with m / 10^k == a exactly
// as the division rounds it, which is how the text m·10^-k reads back. A decimal of at most
// 15 significant digits that reads back to a double is the only one that does (any 15 digits
// survive the trip through a double), so its digits are the shortest ones.
bool short_decimal(double a, std::uint64_t& m, int& k) {
  if (!(a >= 1e-5 && a < 1e15)) return false;
  if (a < 1e7) {
    // One multiplication turns away most other values: a short decimal times 1e8 lands
    // within two rounding errors (t * 2^-52) of a whole number; the bound allows four times
    // that. A value turned away by mistake still gets the same digits from the general path.
    double t = a * 1e8;
    // Adding and taking away 1.5 * 2^52 rounds t (below 2^51) to a whole number.
    constexpr double kRound = 0x1.8p52;
    double off = t - ((t + kRound) - kRound);
    double bound = t * 0x1p-50;
    if (off > bound || off < -bound) return false;
  }
  for (int i = 0; i <= 8; ++i) {
    double t = a * kPow10[i];
    if (t >= 1e15) return false;
    // Truncation, not std::floor: without SSE4.1 floor is a long instruction sequence.
    auto whole = static_cast<std::int64_t>(t);
    if (static_cast<double>(whole) == t && t / kPow10[i] == a) {
      m = static_cast<std::uint64_t>(whole);
      k = i;
      return true;
    }
  }
  return false;
}

// Writes the shortest round-trip digits of `d` into `dst` (room for kMaxFloatText); NaN and
// infinities as null. Returns the end of the text.
char* format_double(char* dst, double d) {
  if (!std::isfinite(d)) {
    std::memcpy(dst, "null", 4);
    return dst + 4;
  }
  bool negative = std::signbit(d);
  double a = std::fabs(d);
  if (a == 0) return layout_digits(dst, negative, "0", 1, 0);
  std::uint64_t m;
  int k;
  if (short_decimal(a, m, k)) {
    char digits[24];
    int n = static_cast<int>(std::to_chars(digits, digits + sizeof(digits), m).ptr - digits);
    int exponent = n - 1 - k;
    while (n > 1 && digits[n - 1] == '0') --n;
    return layout_digits(dst, negative, digits, n, exponent);
  }
  // Boost.JSON's Ryu gives the same shortest digits as std::to_chars, about a third faster.
  char sci[32];
  int len = boost::json::detail::ryu::d2s_buffered_n(d, sci);
  return layout_scientific(dst, sci, sci + len);
}

char* format_float32(char* dst, float f) {
  if (!std::isfinite(f)) {
    std::memcpy(dst, "null", 4);
    return dst + 4;
  }
  // std::to_chars gives the shortest digits that read back to the same float 32.
  char sci[32];
  char* sci_end = std::to_chars(sci, sci + sizeof(sci), f, std::chars_format::scientific).ptr;
  return layout_scientific(dst, sci, sci_end);
}

char* format_floating(char* dst, double d) { return format_double(dst, d); }
char* format_floating(char* dst, float f) { return format_float32(dst, f); }

template <typename Float>
void append_floating(std::string& out, Float f) {
  char text[kMaxFloatText];
  char* end = format_floating(text, f);
  out.append(text, static_cast<std::size_t>(end - text));
}

template <typename Int>
void append_integer(std::string& out, Int v) {
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, static_cast<std::size_t>(result.ptr - buf));
}

void append_indent(std::string& out, std::size_t depth) { out.append(depth * 2, ' '); }

inline std::uint64_t big_endian(std::uint64_t w) {
  if constexpr (std::endian::native == std::endian::little) return std::byteswap(w);
  return w;
}

inline std::uint32_t big_endian(std::uint32_t w) {
  if constexpr (std::endian::native == std::endian::little) return std::byteswap(w);
  return w;
}

// The first eight bytes of a key as a big-endian integer, zero-padded: a smaller prefix means
// a smaller key in byte order, equal prefixes leave the order to the whole keys.
inline std::uint64_t key_prefix(boost::json::string_view k) {
  const char* p = k.data();
  const std::size_t n = k.size();
  if (n >= 8) return big_endian(load64(p));
  if (n >= 4) {
    // The first and the last four bytes, overlapping where the key is shorter than eight.
    std::uint64_t head = big_endian(load32(p));
    std::uint64_t tail = big_endian(load32(p + n - 4));
    return (head << 32) | (tail << (8 * (8 - n)));
  }
  if (n == 0) return 0;
  auto byte = [p](std::size_t i) {
    return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i]));
  };
  return (byte(0) << 56) | (byte(n / 2) << (56 - 8 * (n / 2))) | (byte(n - 1) << (64 - 8 * n));
}

// A member with its key prefix, the unit of sorting.
struct SortedMember {
  std::uint64_t prefix;
  const boost::json::key_value_pair* member;
};

inline bool member_less(const SortedMember& a, const SortedMember& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  boost::json::string_view ka = a.member->key();
  boost::json::string_view kb = b.member->key();
  // char_traits<char> compares as unsigned bytes, as memcmp does.
  return std::string_view(ka.data(), ka.size()) < std::string_view(kb.data(), kb.size());
}

// Members of the objects being written, one stack shared by all nesting levels and kept per
// thread, so sorting keys of large objects costs no allocation once it has grown.
thread_local std::vector<SortedMember> t_member_order;

// Objects up to this many members sort their keys on the stack.
constexpr std::size_t kSmallObject = 32;

// Room for any scalar other than a string: a float, an integer, "false".
constexpr std::size_t kMaxScalar = kMaxFloatText;

// Keys up to this length are written with their member's separator in one reservation.
constexpr std::size_t kShortKey = 64;

// Largest buffer write() keeps per thread between calls.
constexpr std::size_t kKeptScratch = std::size_t{4} << 20;

// Writes free values into a Sink.
class ValueWriter {
 public:
  // `first`: the room made before writing begins; a whole document starts with more.
  ValueWriter(std::string& out, Style style, std::size_t first)
      : sink_(out, first), pretty_(style == Style::kPretty) {}

  void write(const boost::json::value& v, std::size_t depth) {
    switch (v.kind()) {
      case boost::json::kind::string: {
        const boost::json::string& s = v.get_string();
        escape_into(sink_, std::string_view(s.data(), s.size()));
        return;
      }
      case boost::json::kind::array:
        write_array(v.get_array(), depth);
        return;
      case boost::json::kind::object:
        write_object(v.get_object(), depth);
        return;
      default:
        sink_.need(kMaxScalar);
        sink_.advance(put_scalar(sink_.cur(), v));
        return;
    }
  }

 private:
  // Null, booleans and numbers, written at `p` with kMaxScalar bytes of room.
  static char* put_scalar(char* p, const boost::json::value& v) {
    switch (v.kind()) {
      case boost::json::kind::null:
        std::memcpy(p, "null", 4);
        return p + 4;
      case boost::json::kind::bool_:
        if (v.get_bool()) {
          std::memcpy(p, "true", 4);
          return p + 4;
        }
        std::memcpy(p, "false", 5);
        return p + 5;
      case boost::json::kind::int64:
        return std::to_chars(p, p + kMaxScalar, v.get_int64()).ptr;
      case boost::json::kind::uint64:
        return std::to_chars(p, p + kMaxScalar, v.get_uint64()).ptr;
      case boost::json::kind::double_:
        return format_double(p, v.get_double());
      default:
        return p;
    }
  }

  static bool is_scalar(const boost::json::value& v) {
    boost::json::kind k = v.kind();
    return k != boost::json::kind::string && k != boost::json::kind::array &&
           k != boost::json::kind::object;
  }

  // The "," before every element but the first, then in pretty form a new line and indent;
  // room for 2 + 2 * depth bytes made by the caller.
  char* put_separator(char* p, bool first, std::size_t depth) const {
    if (!first) *p++ = ',';
    if (pretty_) {
      *p++ = '\n';
      std::memset(p, ' ', 2 * depth);
      p += 2 * depth;
    }
    return p;
  }

  void close(char bracket, std::size_t depth) {
    sink_.need(2 + 2 * depth);
    char* p = sink_.cur();
    if (pretty_) {
      *p++ = '\n';
      std::memset(p, ' ', 2 * depth);
      p += 2 * depth;
    }
    *p++ = bracket;
    sink_.advance(p);
  }

  void write_array(const boost::json::array& a, std::size_t depth) {
    if (a.empty()) {
      sink_.write("[]", 2);
      return;
    }
    sink_.put('[');
    bool first = true;
    for (const boost::json::value& element : a) {
      // Separator and a scalar element under one reservation.
      sink_.need(2 + 2 * (depth + 1) + kMaxScalar);
      char* p = put_separator(sink_.cur(), first, depth + 1);
      first = false;
      if (is_scalar(element)) {
        sink_.advance(put_scalar(p, element));
      } else {
        sink_.advance(p);
        write(element, depth + 1);
      }
    }
    close(']', depth);
  }

  void write_member(const boost::json::key_value_pair& member, bool first, std::size_t depth) {
    boost::json::string_view k = member.key();
    const boost::json::value& v = member.value();
    if (k.size() > kShortKey) {
      sink_.need(2 + 2 * depth);
      sink_.advance(put_separator(sink_.cur(), first, depth));
      escape_into(sink_, std::string_view(k.data(), k.size()));
      sink_.write(": ", pretty_ ? 2 : 1);
      write(v, depth);
      return;
    }
    // Separator, key, colon and a scalar value under one reservation.
    sink_.need(2 + 2 * depth + kMaxEscape * k.size() + 2 + 2 + kMaxScalar);
    char* p = put_separator(sink_.cur(), first, depth);
    p = put_string(p, k.data(), k.size());
    *p++ = ':';
    if (pretty_) *p++ = ' ';
    if (is_scalar(v)) {
      sink_.advance(put_scalar(p, v));
    } else {
      sink_.advance(p);
      write(v, depth);
    }
  }

  void write_object(const boost::json::object& o, std::size_t depth) {
    const std::size_t n = o.size();
    if (n == 0) {
      sink_.write("{}", 2);
      return;
    }
    sink_.put('{');
    if (n <= kSmallObject) {
      // Most objects are small: sort on the stack, by insertion, which costs one comparison
      // a member when the object is already in key order.
      // The prefixes are all read before sorting begins: the keys live apart from the object,
      // and their loads overlap only ahead of the sort's unpredictable branches.
      SortedMember order[kSmallObject];
      std::size_t count = 0;
      for (const boost::json::key_value_pair& member : o) {
        order[count++] = SortedMember{key_prefix(member.key()), &member};
      }
      for (std::size_t i = 1; i < count; ++i) {
        SortedMember m = order[i];
        std::size_t j = i;
        while (j > 0 && member_less(m, order[j - 1])) {
          order[j] = order[j - 1];
          --j;
        }
        order[j] = m;
      }
      for (std::size_t i = 0; i < count; ++i) write_member(*order[i].member, i == 0, depth + 1);
    } else {
      // Indices, not iterators: nested objects push onto the same stack and may move it.
      std::vector<SortedMember>& order = t_member_order;
      const std::size_t begin = order.size();
      bool sorted = true;
      for (const boost::json::key_value_pair& member : o) {
        SortedMember m{key_prefix(member.key()), &member};
        if (sorted && order.size() > begin && !member_less(order.back(), m)) sorted = false;
        order.push_back(m);
      }
      if (!sorted) {
        std::sort(order.begin() + static_cast<std::ptrdiff_t>(begin), order.end(), member_less);
      }
      const std::size_t end = order.size();
      for (std::size_t i = begin; i < end; ++i) {
        write_member(*order[i].member, i == begin, depth + 1);
      }
      order.resize(begin);
    }
    close('}', depth);
  }

  Sink sink_;
  bool pretty_;
};

}  // namespace

void append_string(std::string& out, std::string_view s) {
  Sink sink(out, s.size() <= kUncheckedString ? kMaxEscape * s.size() + 2 : s.size() + 2);
  escape_into(sink, s);
}

void append_double(std::string& out, double d) { append_floating(out, d); }

void append_float(std::string& out, float f) { append_floating(out, f); }

void write_to(std::string& out, const boost::json::value& value, Style style) {
  ValueWriter(out, style, 512).write(value, 0);
}

std::string write(const boost::json::value& value, Style style) {
  // The text is written into a buffer kept per thread, whose pages are already in use, and
  // then copied once into a string of its exact size, rather than grown step by step in
  // fresh memory. A buffer grown past kKeptScratch is given back.
  thread_local std::string scratch;
  scratch.clear();
  write_to(scratch, value, style);
  std::string out(scratch);
  if (scratch.capacity() > kKeptScratch) std::string().swap(scratch);
  return out;
}

Writer::Writer(std::string& out, Style style) : out_(out), style_(style) {}

void Writer::newline_indent() {
  out_.push_back('\n');
  append_indent(out_, counts_.size());
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ != 0) out_.push_back(',');
  if (style_ == Style::kPretty) newline_indent();
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  counts_.push_back(0);
}

void Writer::end_object() {
  std::uint32_t count = counts_.back();
  counts_.pop_back();
  if (count != 0 && style_ == Style::kPretty) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  counts_.push_back(0);
}

void Writer::end_array() {
  std::uint32_t count = counts_.back();
  counts_.pop_back();
  if (count != 0 && style_ == Style::kPretty) newline_indent();
  out_.push_back(']');
}

void Writer::key(std::string_view k) {
  before_value();
  append_string(out_, k);
  if (style_ == Style::kPretty) {
    out_.append(": ", 2);
  } else {
    out_.push_back(':');
  }
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_.append("null", 4);
}

void Writer::boolean(bool b) {
  before_value();
  if (b) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
}

void Writer::int64(std::int64_t v) {
  before_value();
  append_integer(out_, v);
}

void Writer::uint64(std::uint64_t v) {
  before_value();
  append_integer(out_, v);
}

void Writer::float64(double d) {
  before_value();
  append_double(out_, d);
}

void Writer::float32(float f) {
  before_value();
  append_float(out_, f);
}

void Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
}

void Writer::value(const boost::json::value& v) {
  before_value();
  ValueWriter(out_, style_, 128).write(v, counts_.size());
}

void Writer::raw(std::string_view json_text) {
  before_value();
  out_.append(json_text);
}

}  // namespace nuvra::json
