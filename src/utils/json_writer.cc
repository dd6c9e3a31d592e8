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

// End of the run of `s` from `i` that needs no escape; eight bytes at a time where the
// byte order lets the lowest flagged byte be the first one.
inline std::size_t plain_run_end(const char* s, std::size_t i, std::size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      std::uint64_t mask = needs_escape_mask(w);
      if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask) / 8);
      i += 8;
    }
  }
  while (i < n && kEscape[static_cast<unsigned char>(s[i])] == 0) ++i;
  return i;
}

// Output window over a std::string: writes go through a raw pointer, the string grows in
// doubling steps (so zero-filling stays below the bytes written) and is cut back to what was
// written when the sink ends.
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
    if (static_cast<std::size_t>(end_ - cur_) < n) grow(n);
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
    s_.resize(used + window_);
    cur_ = s_.data() + used;
    end_ = s_.data() + s_.size();
  }

  std::string& s_;
  char* cur_;
  char* end_;
  std::size_t window_ = 0;
};

void escape_into(Sink& sink, std::string_view s) {
  const char* data = s.data();
  const std::size_t n = s.size();
  sink.need(n + 2);
  *sink.cur() = '"';
  sink.advance(sink.cur() + 1);
  std::size_t i = 0;
  for (;;) {
    std::size_t run_end = plain_run_end(data, i, n);
    // Room for the run and the closing quote was made before the run began.
    std::memcpy(sink.cur(), data + i, run_end - i);
    sink.advance(sink.cur() + (run_end - i));
    if (run_end == n) break;
    unsigned char c = static_cast<unsigned char>(data[run_end]);
    i = run_end + 1;
    // The escape, then the rest of the text and the closing quote.
    sink.need(6 + (n - i) + 1);
    char* p = sink.cur();
    char esc = kEscape[c];
    p[0] = '\\';
    if (esc == 'u') {
      p[1] = 'u';
      p[2] = '0';
      p[3] = '0';
      p[4] = kHexDigits[c >> 4];
      p[5] = kHexDigits[c & 0xf];
      sink.advance(p + 6);
    } else {
      p[1] = esc;
      sink.advance(p + 2);
    }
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
    // within rounding error of a whole number. A value turned away by mistake still gets
    // the same digits from the general path.
    double t = a * 1e8;
    double off = t - static_cast<double>(static_cast<std::int64_t>(t + 0.5));
    if (off > 0.25 || off < -0.25) return false;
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

// Byte order. Keys are short, so an inline byte loop beats a call to memcmp.
inline bool key_less(boost::json::string_view a, boost::json::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  if (n > 32) return a < b;
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// Member pointers of the objects being written, one stack shared by all nesting levels and
// kept per thread, so sorting keys costs no allocation once it has grown.
thread_local std::vector<const boost::json::key_value_pair*> t_member_order;

// Objects up to this many members sort their keys on the stack.
constexpr std::size_t kSmallObject = 32;

// Writes free values into a Sink.
class ValueWriter {
 public:
  // `first`: the room made before writing begins; a whole document starts with more.
  ValueWriter(std::string& out, Style style, std::size_t first)
      : sink_(out, first), pretty_(style == Style::kPretty) {}

  void write(const boost::json::value& v, std::size_t depth) {
    switch (v.kind()) {
      case boost::json::kind::null:
        sink_.write("null", 4);
        return;
      case boost::json::kind::bool_:
        if (v.get_bool()) {
          sink_.write("true", 4);
        } else {
          sink_.write("false", 5);
        }
        return;
      case boost::json::kind::int64:
        write_integer(v.get_int64());
        return;
      case boost::json::kind::uint64:
        write_integer(v.get_uint64());
        return;
      case boost::json::kind::double_:
        sink_.need(kMaxFloatText);
        sink_.advance(format_double(sink_.cur(), v.get_double()));
        return;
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
    }
  }

 private:
  template <typename Int>
  void write_integer(Int v) {
    sink_.need(24);
    sink_.advance(std::to_chars(sink_.cur(), sink_.cur() + 24, v).ptr);
  }

  // The "," before every element but the first, then in pretty form a new line and indent.
  void separator(bool first, std::size_t depth) {
    sink_.need(2 + 2 * depth);
    char* p = sink_.cur();
    if (!first) *p++ = ',';
    if (pretty_) {
      *p++ = '\n';
      std::memset(p, ' ', 2 * depth);
      p += 2 * depth;
    }
    sink_.advance(p);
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
      separator(first, depth + 1);
      first = false;
      write(element, depth + 1);
    }
    close(']', depth);
  }

  void write_member(const boost::json::key_value_pair& member, bool first, std::size_t depth) {
    separator(first, depth);
    boost::json::string_view k = member.key();
    escape_into(sink_, std::string_view(k.data(), k.size()));
    if (pretty_) {
      sink_.write(": ", 2);
    } else {
      sink_.put(':');
    }
    write(member.value(), depth);
  }

  void write_object(const boost::json::object& o, std::size_t depth) {
    if (o.empty()) {
      sink_.write("{}", 2);
      return;
    }
    sink_.put('{');
    // Objects built in key order (most parsed texts) need no sorting.
    bool sorted = true;
    for (auto it = o.begin(), prev = it++; it != o.end(); prev = it++) {
      if (!key_less(prev->key(), it->key())) {
        sorted = false;
        break;
      }
    }
    if (sorted) {
      bool first = true;
      for (const boost::json::key_value_pair& member : o) {
        write_member(member, first, depth + 1);
        first = false;
      }
    } else if (o.size() <= kSmallObject) {
      // Most objects are small: sort on the stack, by insertion.
      const boost::json::key_value_pair* order[kSmallObject];
      std::size_t n = 0;
      for (const boost::json::key_value_pair& member : o) {
        std::size_t j = n++;
        while (j > 0 && key_less(member.key(), order[j - 1]->key())) {
          order[j] = order[j - 1];
          --j;
        }
        order[j] = &member;
      }
      for (std::size_t i = 0; i < n; ++i) write_member(*order[i], i == 0, depth + 1);
    } else {
      // Indices, not iterators: nested objects push onto the same stack and may move it.
      std::vector<const boost::json::key_value_pair*>& order = t_member_order;
      std::size_t begin = order.size();
      for (const boost::json::key_value_pair& member : o) order.push_back(&member);
      std::sort(order.begin() + static_cast<std::ptrdiff_t>(begin), order.end(),
                [](const boost::json::key_value_pair* a, const boost::json::key_value_pair* b) {
                  return key_less(a->key(), b->key());
                });
      std::size_t end = order.size();
      for (std::size_t i = begin; i < end; ++i) {
        write_member(*order[i], i == begin, depth + 1);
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
  Sink sink(out, s.size() + 2);
  escape_into(sink, s);
}

void append_double(std::string& out, double d) { append_floating(out, d); }

void append_float(std::string& out, float f) { append_floating(out, f); }

void write_to(std::string& out, const boost::json::value& value, Style style) {
  ValueWriter(out, style, 512).write(value, 0);
}

std::string write(const boost::json::value& value, Style style) {
  std::string out;
  write_to(out, value, style);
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
