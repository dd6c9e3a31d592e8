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

// Lays out the shortest digits of a finite value. `sci` is std::to_chars' scientific text
// ("-d.ddde+XX"); the result goes into `dst`, which has room for any layout; returns its end.
// Plain decimal for decimal exponents -5..15, exponent form otherwise.
char* layout_float(const char* sci, const char* sci_end, char* dst) {
  const char* p = sci;
  if (*p == '-') *dst++ = *p++;
  char digits[24];
  int n = 0;
  for (; p < sci_end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), sci_end, exponent);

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
  return std::to_chars(dst, dst + 8, exponent < 0 ? -exponent : exponent).ptr;
}

template <typename Float>
void append_floating(std::string& out, Float f) {
  if (!std::isfinite(f)) {
    out.append("null", 4);
    return;
  }
  char sci[40];
  auto [sci_end, ec] = std::to_chars(sci, sci + sizeof(sci), f, std::chars_format::scientific);
  (void)ec;  // 40 bytes hold any double in scientific form
  // Longest layout: sign, "0.0000" and 17 digits, or 17 digits with zeros up to 16 places.
  char text[48];
  char* end = layout_float(sci, sci_end, text);
  out.append(text, static_cast<std::size_t>(end - text));
}

template <typename Int>
inline void append_integer(std::string& out, Int v) {
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, static_cast<std::size_t>(result.ptr - buf));
}

inline void append_indent(std::string& out, std::size_t depth) { out.append(depth * 2, ' '); }

bool key_less(const boost::json::key_value_pair* a, const boost::json::key_value_pair* b) {
  return a->key() < b->key();
}

// Writes free values; `order_` is one scratch stack of member pointers shared by all nesting
// levels, so sorting an object's keys costs no allocation once it has grown.
class ValueWriter {
 public:
  ValueWriter(std::string& out, Style style) : out_(out), pretty_(style == Style::kPretty) {}

  void write(const boost::json::value& v, std::size_t depth) {
    switch (v.kind()) {
      case boost::json::kind::null:
        out_.append("null", 4);
        return;
      case boost::json::kind::bool_:
        if (v.get_bool()) {
          out_.append("true", 4);
        } else {
          out_.append("false", 5);
        }
        return;
      case boost::json::kind::int64:
        append_integer(out_, v.get_int64());
        return;
      case boost::json::kind::uint64:
        append_integer(out_, v.get_uint64());
        return;
      case boost::json::kind::double_:
        append_double(out_, v.get_double());
        return;
      case boost::json::kind::string: {
        const boost::json::string& s = v.get_string();
        append_string(out_, std::string_view(s.data(), s.size()));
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
  void separator(bool first, std::size_t depth) {
    if (!first) out_.push_back(',');
    if (pretty_) {
      out_.push_back('\n');
      append_indent(out_, depth);
    }
  }

  void close(char bracket, std::size_t depth) {
    if (pretty_) {
      out_.push_back('\n');
      append_indent(out_, depth);
    }
    out_.push_back(bracket);
  }

  void write_array(const boost::json::array& a, std::size_t depth) {
    if (a.empty()) {
      out_.append("[]", 2);
      return;
    }
    out_.push_back('[');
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
    append_string(out_, std::string_view(k.data(), k.size()));
    if (pretty_) {
      out_.append(": ", 2);
    } else {
      out_.push_back(':');
    }
    write(member.value(), depth);
  }

  void write_object(const boost::json::object& o, std::size_t depth) {
    if (o.empty()) {
      out_.append("{}", 2);
      return;
    }
    out_.push_back('{');
    // Objects built in key order (most parsed texts) need no sorting.
    bool sorted = true;
    for (auto it = o.begin(), prev = it++; it != o.end(); prev = it++) {
      if (!(prev->key() < it->key())) {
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
    } else {
      // Indices, not iterators: nested objects push onto the same stack and may move it.
      std::size_t begin = order_.size();
      for (const boost::json::key_value_pair& member : o) order_.push_back(&member);
      std::sort(order_.begin() + static_cast<std::ptrdiff_t>(begin), order_.end(), key_less);
      std::size_t end = order_.size();
      for (std::size_t i = begin; i < end; ++i) {
        write_member(*order_[i], i == begin, depth + 1);
      }
      order_.resize(begin);
    }
    close('}', depth);
  }

  std::string& out_;
  bool pretty_;
  std::vector<const boost::json::key_value_pair*> order_;
};

}  // namespace

void append_string(std::string& out, std::string_view s) {
  const char* data = s.data();
  const std::size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < n) {
    std::size_t run_end = plain_run_end(data, i, n);
    out.append(data + i, run_end - i);
    if (run_end == n) break;
    unsigned char c = static_cast<unsigned char>(data[run_end]);
    char esc = kEscape[c];
    if (esc == 'u') {
      char buf[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xf]};
      out.append(buf, 6);
    } else {
      char buf[2] = {'\\', esc};
      out.append(buf, 2);
    }
    i = run_end + 1;
  }
  out.push_back('"');
}

void append_double(std::string& out, double d) { append_floating(out, d); }

void append_float(std::string& out, float f) { append_floating(out, f); }

void write_to(std::string& out, const boost::json::value& value, Style style) {
  ValueWriter(out, style).write(value, 0);
}

std::string write(const boost::json::value& value, Style style) {
  std::string out;
  out.reserve(256);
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
  ValueWriter(out_, style_).write(v, counts_.size());
}

void Writer::raw(std::string_view json_text) {
  before_value();
  out_.append(json_text);
}

}  // namespace nuvra::json
