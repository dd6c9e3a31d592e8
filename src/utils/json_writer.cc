// The JSON text writer: string escaping, shortest round-trip floats, free values with sorted
// keys, and the streaming Writer used by the record codec. No text it writes is ill-formed
// UTF-8: bytes that are not text become U+FFFD, so a reader of the text can always parse it.
#include "utils/json_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/json/value.hpp>

#include "utils/float_digits.h"
#include "utils/text.h"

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

// Copies of up to 32 bytes as two overlapping loads and stores: keys and most short strings,
// where a call to memcpy costs more than the copy.
inline void copy_bytes(char* dst, const char* src, std::size_t n) {
  if (n > 16 && n <= 32) {
    char head[16];
    char tail[16];
    std::memcpy(head, src, 16);
    std::memcpy(tail, src + n - 16, 16);
    std::memcpy(dst, head, 16);
    std::memcpy(dst + n - 16, tail, 16);
  } else if (n >= 8 && n <= 16) {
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
  char* limit() { return end_; }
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

// Whether the bytes are ASCII, word by word: most texts, keys above all, stop here. Short texts
// take two overlapping loads, as the escape scan does.
inline bool is_ascii(const char* s, std::size_t n) {
  constexpr std::uint32_t kHighs32 = 0x80808080u;
  if (n < 8) {
    if (n >= 4) return ((load32(s) | load32(s + n - 4)) & kHighs32) == 0;
    unsigned any = 0;
    for (std::size_t i = 0; i < n; ++i) any |= static_cast<unsigned char>(s[i]);
    return (any & 0x80u) == 0;
  }
  std::uint64_t any = load64(s + n - 8);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    any |= load64(s + i) | load64(s + i + 8) | load64(s + i + 16) | load64(s + i + 24);
    if ((any & kHighs) != 0) return false;
  }
  for (; i + 8 <= n; i += 8) any |= load64(s + i);
  return (any & kHighs) == 0;
}

// Whether the bytes can be written as they stand: ASCII, else well-formed UTF-8.
inline bool is_text(const char* s, std::size_t n) {
  return is_ascii(s, n) || is_valid_utf8(std::string_view(s, n));
}

// Writes the text `s` quoted at `p`, room for kMaxEscape bytes per byte and the quotes made
// by the caller; returns its end.
inline char* put_text_string(char* p, const char* s, std::size_t n) {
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

// Bytes that are not text, written with U+FFFD for each ill-formed sequence. Three bytes stand
// for at least one, and no byte that was text grows, so the room of kMaxEscape a byte holds.
[[gnu::noinline]] char* put_repaired_string(char* p, const char* s, std::size_t n) {
  const std::string repaired = utf8_lossy(std::string_view(s, n));
  return put_text_string(p, repaired.data(), repaired.size());
}

// The same for any bytes.
inline char* put_string(char* p, const char* s, std::size_t n) {
  if (!is_text(s, n)) [[unlikely]]
    return put_repaired_string(p, s, n);
  return put_text_string(p, s, n);
}

void escape_into(Sink& sink, std::string_view s) {
  if (!is_text(s.data(), s.size())) [[unlikely]] {
    escape_into(sink, utf8_lossy(s));
    return;
  }
  const char* data = s.data();
  const std::size_t n = s.size();
  if (n <= kUncheckedString) {
    sink.need(kMaxEscape * n + 2);
    sink.advance(put_text_string(sink.cur(), data, n));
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

// Room a float's text is given: its longest text is 24 bytes (sign, "0.0000" and 17 digits;
// or sign, 17 digits, ".", "e-308"), but digits are stored as whole 16-byte words whose tails
// land past the text and are overwritten or cut off.
constexpr std::size_t kMaxFloatText = 48;

// Writes the shortest round-trip digits of `d` into `dst` (room for kMaxFloatText); NaN and
// infinities as null.
inline char* format_double(char* dst, double d) { return write_double_text(dst, d); }

char* format_float32(char* dst, float f) {
  if (!std::isfinite(f)) {
    std::memcpy(dst, "null", 4);
    return dst + 4;
  }
  *dst = '-';
  dst += std::signbit(f) ? 1 : 0;
  if (f == 0) {
    std::memcpy(dst, "0.0", 3);
    return dst + 3;
  }
  // std::to_chars gives the shortest digits that read back to the same float 32, as
  // "d.ddde+XX"; they are read back into a whole number and its power of ten.
  char sci[32];
  const char* const end =
      std::to_chars(sci, sci + sizeof(sci), std::fabs(f), std::chars_format::scientific).ptr;
  std::uint64_t digits = 0;
  int after_point = 0;
  bool in_fraction = false;
  const char* p = sci;
  for (; p < end && *p != 'e'; ++p) {
    if (*p == '.') {
      in_fraction = true;
      continue;
    }
    digits = digits * 10 + static_cast<std::uint64_t>(*p - '0');
    after_point += in_fraction ? 1 : 0;
  }
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exponent);
  return write_decimal_text(dst, digits, exponent - after_point);
}

char* format_floating(char* dst, double d) { return format_double(dst, d); }
char* format_floating(char* dst, float f) { return format_float32(dst, f); }

template <typename Float>
void append_floating(std::string& out, Float f) {
  char text[kMaxFloatText];
  char* end = format_floating(text, f);
  out.append(text, static_cast<std::size_t>(end - text));
}

// Stores the last `n` (1..8) of the eight digits in `digits` (as eight_digits gives them) at
// `p`, writing eight bytes; returns the end of the `n`.
inline char* put_digit_word(char* p, std::uint64_t digits, int n) {
  if constexpr (std::endian::native == std::endian::little) {
    digits >>= 8 * (8 - n);
  } else {
    digits = std::byteswap(digits) << (8 * (8 - n));
  }
  std::memcpy(p, &digits, 8);
  return p + n;
}

inline char* put_eight(char* p, std::uint32_t v) {
  std::uint64_t digits = eight_digits(v);
  if constexpr (std::endian::native == std::endian::big) digits = std::byteswap(digits);
  std::memcpy(p, &digits, 8);
  return p + 8;
}

// Writes `v` in decimal at `p`, with room for 24 bytes (stores go past the digits).
inline char* put_uint64(char* p, std::uint64_t v) {
  constexpr std::uint64_t k8 = kPowersOfTen[8];
  constexpr std::uint64_t k16 = kPowersOfTen[16];
  if (v < k8) {
    return put_digit_word(p, eight_digits(static_cast<std::uint32_t>(v)), digit_count(v));
  }
  if (v < k16) {
    const std::uint64_t high = v / k8;
    p = put_digit_word(p, eight_digits(static_cast<std::uint32_t>(high)), digit_count(high));
    return put_eight(p, static_cast<std::uint32_t>(v - high * k8));
  }
  const std::uint64_t top = v / k16;
  const std::uint64_t rest = v - top * k16;
  p = put_digit_word(p, eight_digits(static_cast<std::uint32_t>(top)), digit_count(top));
  p = put_eight(p, static_cast<std::uint32_t>(rest / k8));
  return put_eight(p, static_cast<std::uint32_t>(rest % k8));
}

inline char* put_int64(char* p, std::int64_t v) {
  *p = '-';
  const bool negative = v < 0;
  // Unsigned negation, which holds the most negative value too.
  const std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  return put_uint64(p + (negative ? 1 : 0), magnitude);
}

// Longest integer text and the bytes stored past it.
constexpr std::size_t kIntegerRoom = 32;

template <typename Int>
void append_integer(std::string& out, Int v) {
  char buf[kIntegerRoom];
  char* end;
  if constexpr (std::is_signed_v<Int>) {
    end = put_int64(buf, v);
  } else {
    end = put_uint64(buf, v);
  }
  out.append(buf, static_cast<std::size_t>(end - buf));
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
// thread, so sorting keys costs no allocation once it has grown.
thread_local std::vector<SortedMember> t_member_order;

// Objects up to this many members are sorted by ranking their key prefixes.
constexpr std::size_t kSmallObject = 32;

// Room for any scalar other than a string: a float, an integer, "false".
constexpr std::size_t kMaxScalar = kMaxFloatText;

// Keys up to this length are written with their member's separator in one reservation.
constexpr std::size_t kShortKey = 64;

// write() reserves the size of the thread's last text, up to this limit, plus the slack.
constexpr std::size_t kSizeGuessLimit = std::size_t{64} << 20;
constexpr std::size_t kGuessSlack = 256;

// Indentation is stored sixteen spaces at a time; the room for it is rounded up to that.
constexpr std::size_t kIndentSlack = 16;
constexpr char kSpaces[] = "                ";

// Writes `n` spaces at `p`, with room for n rounded up to sixteen; returns their end.
inline char* put_spaces(char* p, std::size_t n) {
  std::memcpy(p, kSpaces, 16);
  for (std::size_t i = 16; i < n; i += 16) std::memcpy(p + i, kSpaces, 16);
  return p + n;
}

// The load-time choice runs in an ifunc resolver before ThreadSanitizer's runtime is up, and its
// instrumented resolver would crash the program; that build keeps the default form.
#if defined(__SANITIZE_THREAD__)
#define NUVRA_AVX2_CLONES
#else
#define NUVRA_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#endif

// Rank of each of the first `n` prefixes: how many of the `padded` ones are smaller. Built
// twice, the wider form taken at load time where the processor has it: it compares four
// prefixes per instruction.
NUVRA_AVX2_CLONES void rank_prefixes(const std::uint64_t* prefixes, std::size_t n,
                                     std::size_t padded, std::uint8_t* ranks) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t p = prefixes[i];
    std::uint64_t rank = 0;
    for (std::size_t j = 0; j < padded; ++j) rank += prefixes[j] < p ? 1 : 0;
    ranks[i] = static_cast<std::uint8_t>(rank);
  }
}

// The out-of-line storage of a value (string bytes, elements, members), asked for ahead of
// its use: members are written in key order, not in the order they lie in memory, so the
// processor's own prefetching does not foresee them.
inline void prefetch_value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      __builtin_prefetch(v.get_string().data());
      break;
    case boost::json::kind::array:
      __builtin_prefetch(v.get_array().data());
      break;
    case boost::json::kind::object:
      __builtin_prefetch(v.get_object().begin());
      break;
    default:
      break;
  }
}

// Ranks of small objects seen last on this thread, by their key prefixes. Arrays of records
// repeat the same keys in the same order, and distinct prefixes alone fix the order of
// their keys, so one ranking serves every object of the same shape. Each set holds the two
// shapes used last, so that records holding records do not evict each other.
struct ShapeEntry {
  std::uint32_t n;
  std::uint64_t prefixes[kSmallObject];
  std::uint8_t ranks[kSmallObject];
};
struct ShapeSet {
  ShapeEntry ways[2];
  std::uint8_t last;  // the way used last
};
constexpr std::size_t kShapeSets = 8;
thread_local ShapeSet t_shapes[kShapeSets];

inline bool same_shape(const ShapeEntry& e, const std::uint64_t* prefixes, std::size_t n) {
  return e.n == n && std::memcmp(e.prefixes, prefixes, n * sizeof(std::uint64_t)) == 0;
}

// The cached ranks of this shape, or null.
inline const std::uint8_t* find_shape(ShapeSet& set, const std::uint64_t* prefixes, std::size_t n) {
  for (std::uint8_t w = 0; w < 2; ++w) {
    if (same_shape(set.ways[w], prefixes, n)) {
      set.last = w;
      return set.ways[w].ranks;
    }
  }
  return nullptr;
}

inline ShapeSet& shape_set(const std::uint64_t* prefixes, std::size_t n) {
  const std::uint64_t h =
      (prefixes[0] * 0x9e3779b97f4a7c15ULL) ^ (prefixes[n - 1] * 0xc2b2ae3d27d4eb4fULL) ^ n;
  return t_shapes[(h ^ (h >> 29)) % kShapeSets];
}

// Puts the members of `o` (two or more) in key order at the end of `order`. Objects written
// by this system arrive sorted and are only checked; small ones out of order take each
// member's rank among the prefixes, which costs no mispredicted branch, or the ranks of the
// last object of the same shape.
void sort_members(std::vector<SortedMember>& order, const boost::json::object& o) {
  const std::size_t begin = order.size();
  const std::size_t n = o.size();
  if (n > kSmallObject) {
    order.resize(begin + n);
    SortedMember* m = order.data() + begin;
    std::size_t i = 0;
    for (const boost::json::key_value_pair& member : o) {
      m[i++] = SortedMember{key_prefix(member.key()), &member};
    }
    for (i = 1; i < n; ++i) {
      if (m[i - 1].prefix >= m[i].prefix) {
        std::sort(m, m + n, member_less);
        return;
      }
    }
    return;
  }
  // Padded to whole vectors with prefixes no key can rank below.
  alignas(32) std::uint64_t prefixes[kSmallObject];
  const boost::json::key_value_pair* members[kSmallObject];
  std::size_t i = 0;
  for (const boost::json::key_value_pair& member : o) {
    prefixes[i] = key_prefix(member.key());
    members[i] = &member;
    prefetch_value(member.value());
    ++i;
  }
  order.resize(begin + n);
  SortedMember* m = order.data() + begin;
  if (n == 2) {
    // Two members, the commonest small object: one comparison orders them.
    SortedMember a{prefixes[0], members[0]};
    SortedMember b{prefixes[1], members[1]};
    const bool swap = member_less(b, a);
    m[0] = swap ? b : a;
    m[1] = swap ? a : b;
    return;
  }
  std::size_t out_of_order = 0;
  for (i = 1; i < n; ++i) out_of_order += prefixes[i - 1] >= prefixes[i] ? 1 : 0;
  if (out_of_order == 0) {
    for (i = 0; i < n; ++i) m[i] = SortedMember{prefixes[i], members[i]};
    return;
  }
  ShapeSet& set = shape_set(prefixes, n);
  const std::uint8_t* known = find_shape(set, prefixes, n);
  if (known == nullptr) {
    const std::size_t padded = (n + 3) & ~std::size_t{3};
    for (i = n; i < padded; ++i) prefixes[i] = ~std::uint64_t{0};
    std::uint8_t ranks[kSmallObject];
    rank_prefixes(prefixes, n, padded, ranks);
    std::uint64_t taken = 0;
    for (i = 0; i < n; ++i) taken |= std::uint64_t{1} << ranks[i];
    // Every rank taken once means no two prefixes are equal; else whole keys decide.
    if (taken != (std::uint64_t{1} << n) - 1) {
      for (i = 0; i < n; ++i) m[i] = SortedMember{prefixes[i], members[i]};
      std::sort(m, m + n, member_less);
      return;
    }
    // The way not used last gives room.
    set.last = static_cast<std::uint8_t>(1 - set.last);
    ShapeEntry& entry = set.ways[set.last];
    entry.n = static_cast<std::uint32_t>(n);
    std::memcpy(entry.prefixes, prefixes, n * sizeof(std::uint64_t));
    std::memcpy(entry.ranks, ranks, n);
    known = entry.ranks;
  }
  for (i = 0; i < n; ++i) m[known[i]] = SortedMember{prefixes[i], members[i]};
}

// Writes free values into a Sink, one loop over an explicit stack of open containers. The
// output cursor and the innermost container live in locals: stores through char pointers may
// alias any member, so state kept in members would be reloaded after every byte written.
class ValueWriter {
 public:
  // `first`: the room made before writing begins; a whole document starts with more.
  ValueWriter(std::string& out, Style style, std::size_t first)
      : sink_(out, first), pretty_(style == Style::kPretty) {}

  // Writes `v` whose own line is indented `depth` levels.
  void write(const boost::json::value& v, std::size_t depth) {
    // Room for a scalar or the opening of a container.
    sink_.need(kMaxScalar);
    std::vector<Frame>& frames = t_frames;
    std::vector<SortedMember>& order = t_member_order;
    const std::size_t base = frames.size();
    char* out = sink_.cur();
    char* limit = sink_.limit();
    // In a local: bytes stored through `out` could alias the member.
    const bool pretty = pretty_;
    // Makes room for `n` more bytes at `out`.
    auto reserve = [&](std::size_t n) {
      if (static_cast<std::size_t>(limit - out) < n) [[unlikely]] {
        sink_.advance(out);
        sink_.need(n);
        out = sink_.cur();
        limit = sink_.limit();
      }
    };
    auto put_text = [&](std::string_view text) {
      if (text.size() <= kUncheckedString) {
        reserve(kMaxEscape * text.size() + 2);
        out = put_string(out, text.data(), text.size());
        return;
      }
      sink_.advance(out);
      escape_into(sink_, text);
      out = sink_.cur();
      limit = sink_.limit();
    };

    // Each turn writes one value, then steps to the next, closing the containers that end
    // before it.
    Frame top{};
    const SortedMember* members = order.data();
    std::size_t level = 0;  // open containers, the innermost one included
    const boost::json::value* element = &v;
    for (;;) {
      switch (element->kind()) {
        case boost::json::kind::string: {
          const boost::json::string& s = element->get_string();
          put_text(std::string_view(s.data(), s.size()));
          break;
        }
        case boost::json::kind::array:
        case boost::json::kind::object: {
          Frame inner;
          if (enter(*element, out, inner, order)) {
            if (level > 0) frames.push_back(top);
            top = inner;
            members = order.data();
            ++level;
          }
          break;
        }
        case boost::json::kind::null:
          std::memcpy(out, "null", 4);
          out += 4;
          break;
        case boost::json::kind::bool_:
          if (element->get_bool()) {
            std::memcpy(out, "true", 4);
            out += 4;
          } else {
            std::memcpy(out, "false", 5);
            out += 5;
          }
          break;
        case boost::json::kind::int64:
          out = put_int64(out, element->get_int64());
          break;
        case boost::json::kind::uint64:
          out = put_uint64(out, element->get_uint64());
          break;
        case boost::json::kind::double_:
          out = format_double(out, element->get_double());
          break;
      }
      for (;;) {
        if (level == 0) {
          frames.resize(base);
          sink_.advance(out);
          return;
        }
        // Elements of the innermost container sit one level deeper than it.
        const std::size_t element_depth = depth + level;
        if (top.pos == top.end) {
          const bool object = top.elements == nullptr;
          if (object) order.resize(top.begin);
          reserve(1 + 2 * element_depth + kIndentSlack);
          if (pretty) {
            *out++ = '\n';
            out = put_spaces(out, 2 * (element_depth - 1));
          }
          *out++ = object ? '}' : ']';
          if (--level > 0) {
            top = frames.back();
            frames.pop_back();
          }
          continue;
        }
        const bool first = top.pos == top.begin;
        if (top.elements != nullptr) {
          element = top.elements + top.pos;
          ++top.pos;
          // Separator and a scalar, or the opening of a container, under one reservation.
          reserve(2 + 2 * element_depth + kIndentSlack + kMaxScalar);
          out = put_separator(out, first, element_depth, pretty);
        } else {
          const boost::json::key_value_pair& member = *members[top.pos].member;
          ++top.pos;
          element = &member.value();
          const boost::json::string_view k = member.key();
          if (k.size() <= kShortKey) {
            // Separator, key, colon and a scalar under one reservation.
            reserve(2 + 2 * element_depth + kIndentSlack + kMaxEscape * k.size() + 4 + kMaxScalar);
            out = put_separator(out, first, element_depth, pretty);
            out = put_string(out, k.data(), k.size());
          } else {
            reserve(2 + 2 * element_depth + kIndentSlack);
            out = put_separator(out, first, element_depth, pretty);
            put_text(std::string_view(k.data(), k.size()));
            reserve(2 + kMaxScalar);
          }
          *out++ = ':';
          if (pretty) *out++ = ' ';
        }
        break;
      }
    }
  }

 private:
  // An open container: array elements by index, or object members by their index in the
  // member order.
  struct Frame {
    const boost::json::value* elements;  // null for an object
    std::size_t begin;
    std::size_t pos;
    std::size_t end;
  };

  // Open containers of every writer on this thread, kept so that nesting costs no allocation.
  static thread_local std::vector<Frame> t_frames;

  // Writes "[" or "{" at `out` (room for two bytes) and sets `frame` to the container, or
  // writes "[]" or "{}" and returns false when it is empty.
  static bool enter(const boost::json::value& v, char*& out, Frame& frame,
                    std::vector<SortedMember>& order) {
    if (v.is_array()) {
      const boost::json::array& a = v.get_array();
      if (a.empty()) {
        std::memcpy(out, "[]", 2);
        out += 2;
        return false;
      }
      *out++ = '[';
      frame = Frame{a.data(), 0, 0, a.size()};
      return true;
    }
    const boost::json::object& o = v.get_object();
    if (o.empty()) {
      std::memcpy(out, "{}", 2);
      out += 2;
      return false;
    }
    *out++ = '{';
    const std::size_t begin = order.size();
    if (o.size() == 1) {
      order.push_back(SortedMember{0, &*o.begin()});
    } else {
      sort_members(order, o);
    }
    frame = Frame{nullptr, begin, begin, order.size()};
    return true;
  }

  // The "," before every element but the first, then in pretty form a new line and indent;
  // room for 2 + 2 * depth + kIndentSlack bytes made by the caller.
  static char* put_separator(char* p, bool first, std::size_t depth, bool pretty) {
    *p = ',';
    p += first ? 0 : 1;
    if (pretty) {
      *p++ = '\n';
      p = put_spaces(p, 2 * depth);
    }
    return p;
  }

  Sink sink_;
  bool pretty_;
};

thread_local std::vector<ValueWriter::Frame> ValueWriter::t_frames;

}  // namespace

void append_string(std::string& out, std::string_view s) {
  if (s.size() <= kUncheckedString) {
    // Room for the worst case at once, cut back to what was written: no window to keep.
    const std::size_t used = out.size();
    out.resize_and_overwrite(used + kMaxEscape * s.size() + 2, [&](char* p, std::size_t) {
      return static_cast<std::size_t>(put_string(p + used, s.data(), s.size()) - p);
    });
    return;
  }
  Sink sink(out, s.size() + 2);
  escape_into(sink, s);
}

void append_raw_and_strings(std::string& out, std::initializer_list<RawAndString> pairs) {
  std::size_t room = 0;
  bool long_text = false;
  for (const RawAndString& p : pairs) {
    room += p.raw.size() + kMaxEscape * p.text.size() + 2;
    long_text = long_text || p.text.size() > kUncheckedString || p.raw.size() > kUncheckedString;
  }
  if (long_text) {
    // Six bytes of room per byte of a long text would make the string grow far beyond it.
    for (const RawAndString& p : pairs) {
      out.append(p.raw);
      append_string(out, p.text);
    }
    return;
  }
  const std::size_t used = out.size();
  out.resize_and_overwrite(used + room, [&](char* start, std::size_t) {
    char* w = start + used;
    for (const RawAndString& p : pairs) {
      copy_bytes(w, p.raw.data(), p.raw.size());
      w = put_string(w + p.raw.size(), p.text.data(), p.text.size());
    }
    return static_cast<std::size_t>(w - start);
  });
}

std::string string_text(std::string_view s) {
  std::string out;
  append_string(out, s);
  return out;
}

void append_double(std::string& out, double d) { append_floating(out, d); }

void append_float(std::string& out, float f) { append_floating(out, f); }

void write_to(std::string& out, const boost::json::value& value, Style style) {
  ValueWriter(out, style, 512).write(value, 0);
}

std::string write(const boost::json::value& value, Style style) {
  // Texts written on one thread tend to have like sizes, so the last size is the first
  // guess: most texts are then written straight into their string, in one allocation and
  // without a copy. A guess far too large is cut back.
  thread_local std::size_t last_size = 0;
  std::string out;
  out.reserve(std::min(last_size, kSizeGuessLimit) + kGuessSlack);
  ValueWriter(out, style, out.capacity()).write(value, 0);
  last_size = out.size();
  if (out.capacity() > 2 * out.size() + kGuessSlack) out.shrink_to_fit();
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

void Writer::uint128(Uint128 v) {
  before_value();
  char digits[40];
  char* end = digits + sizeof digits;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + static_cast<unsigned>(v % 10));
    v /= 10;
  } while (v != 0);
  out_.append(p, static_cast<std::size_t>(end - p));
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
  // Stored JSON text may hold bytes that are not text; only inside its strings can they stand,
  // so U+FFFD in their place keeps it JSON.
  if (is_text(json_text.data(), json_text.size())) [[likely]] {
    out_.append(json_text);
  } else {
    out_.append(utf8_lossy(json_text));
  }
}

}  // namespace nuvra::json
