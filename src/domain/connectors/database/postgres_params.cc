// PostgreSQL's binary forms: integers and floats big-endian, dates as days and times as
// microseconds from 2000-01-01, numeric in base-10000 digits, jsonb behind its version byte.
#include "domain/connectors/database/postgres_params.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>

#include <boost/json/value.hpp>

#include "domain/connectors/database/numeric_codec.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::database {
namespace {

namespace bj = boost::json;

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;
// Days from 1970-01-01 to 2000-01-01, PostgreSQL's epoch.
constexpr std::int64_t kPostgresEpochDays = 10'957;

template <class I>
void put_big_endian(std::string& out, I value) {
  using U = std::make_unsigned_t<I>;
  const U bits = static_cast<U>(value);
  for (int shift = static_cast<int>(sizeof(U) * 8) - 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((bits >> shift) & 0xFF));
  }
}

// The value's text: a string's own characters, any other value its compact JSON.
std::string value_text(const bj::value& v) {
  if (const bj::string* s = v.if_string()) return std::string(*s);
  return json::write(v);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Optional sign (a minus only when `allow_minus`), then digits only, within [min, max].
template <class I>
std::optional<I> parse_integer(std::string_view text, bool allow_minus) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (!all_digits(text)) return std::nullopt;
  // Parsed as negative when signed so that the type's minimum fits.
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  I value{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool equals_lowercase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Decimal floating-point syntax: sign, digits with an optional point (a digit on one side at
// least), optional exponent; or inf, infinity or NaN in any letter case. A value beyond the
// type's range is refused, as the server refuses it.
template <class F>
std::optional<F> parse_float(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (equals_lowercase(text, "inf") || equals_lowercase(text, "infinity")) {
    return negative ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
  }
  if (equals_lowercase(text, "nan")) return std::numeric_limits<F>::quiet_NaN();
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i == start) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  F value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

// Days from 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A cursor over the text for the strftime-like forms.
struct Scan {
  std::string_view text;
  std::size_t at = 0;

  bool done() const { return at == text.size(); }
  bool literal(char c) {
    if (at < text.size() && text[at] == c) {
      ++at;
      return true;
    }
    return false;
  }
  // One to `max` digits.
  std::optional<std::int64_t> number(std::size_t max) {
    std::int64_t v = 0;
    std::size_t n = 0;
    while (n < max && at < text.size() && is_digit(text[at])) {
      v = v * 10 + (text[at] - '0');
      ++at;
      ++n;
    }
    if (n == 0) return std::nullopt;
    return v;
  }
};

// Years as far as the microsecond count of a timestamp stays well inside 64 bits.
constexpr std::int64_t kMaxYear = 262'143;

// %Y-%m-%d, a real calendar day; the days from 2000-01-01.
std::optional<std::int64_t> scan_date(Scan& s) {
  bool negative = false;
  if (s.literal('+')) {
  } else if (s.literal('-')) {
    negative = true;
  }
  auto year = s.number(6);
  if (!year || !s.literal('-')) return std::nullopt;
  auto month = s.number(2);
  if (!month || !s.literal('-')) return std::nullopt;
  auto day = s.number(2);
  if (!day) return std::nullopt;
  const std::int64_t y = negative ? -*year : *year;
  if (y > kMaxYear || y < -kMaxYear || *month < 1 || *month > 12 || *day < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int last = kDays[*month - 1] + (*month == 2 && leap_year(y) ? 1 : 0);
  if (*day > last) return std::nullopt;
  return days_from_civil(y, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) -
         kPostgresEpochDays;
}

// %H:%M, then :%S%.f when `seconds`; the microseconds from midnight. Digits of the fraction
// past the sixth are below the type's precision and dropped.
std::optional<std::int64_t> scan_time(Scan& s, bool seconds) {
  auto hour = s.number(2);
  if (!hour || !s.literal(':')) return std::nullopt;
  auto minute = s.number(2);
  if (!minute || *hour > 23 || *minute > 59) return std::nullopt;
  std::int64_t micros = (*hour * 3600 + *minute * 60) * kMicrosPerSecond;
  if (!seconds) return micros;
  if (!s.literal(':')) return std::nullopt;
  auto second = s.number(2);
  if (!second || *second > 59) return std::nullopt;
  micros += *second * kMicrosPerSecond;
  if (s.literal('.')) {
    std::int64_t fraction = 0;
    std::size_t digits = 0;
    while (!s.done() && is_digit(s.text[s.at])) {
      if (digits < 6) fraction = fraction * 10 + (s.text[s.at] - '0');
      ++digits;
      ++s.at;
    }
    if (digits == 0 || digits > 9) return std::nullopt;
    for (std::size_t i = digits; i < 6; ++i) fraction *= 10;
    micros += fraction;
  }
  return micros;
}

std::optional<std::int64_t> parse_date(std::string_view text) {
  Scan s{text};
  auto days = scan_date(s);
  if (!days || !s.done()) return std::nullopt;
  return days;
}

std::optional<std::int64_t> parse_time(std::string_view text) {
  Scan s{text};
  auto micros = scan_time(s, true);
  if (!micros || !s.done()) return std::nullopt;
  return micros;
}

// The date, the separator and the time of one timestamp form; `rest` receives what follows.
std::optional<std::int64_t> scan_timestamp(Scan& s, char separator, bool seconds) {
  auto days = scan_date(s);
  if (!days || !s.literal(separator)) return std::nullopt;
  auto micros = scan_time(s, seconds);
  if (!micros) return std::nullopt;
  return *days * kMicrosPerDay + *micros;
}

// The four timestamp forms in order, then a plain date at midnight.
std::optional<std::int64_t> parse_timestamp(std::string_view text) {
  for (auto [separator, seconds] :
       {std::pair{' ', true}, std::pair{'T', true}, std::pair{' ', false}, std::pair{'T', false}}) {
    Scan s{text};
    auto micros = scan_timestamp(s, separator, seconds);
    if (micros && s.done()) return micros;
  }
  if (auto days = parse_date(text)) return *days * kMicrosPerDay;
  return std::nullopt;
}

// An offset east of UTC in seconds: "+hh", "+hhmm" or "+hh:mm" (`colon_required` for RFC 3339,
// which also takes "Z").
std::optional<std::int64_t> scan_offset(Scan& s, bool rfc3339) {
  if (rfc3339 && (s.literal('Z') || s.literal('z'))) return 0;
  int sign = 0;
  if (s.literal('+')) {
    sign = 1;
  } else if (s.literal('-')) {
    sign = -1;
  } else {
    return std::nullopt;
  }
  const std::size_t start = s.at;
  auto hours = s.number(2);
  if (!hours || s.at - start != 2 || *hours > 23) return std::nullopt;
  std::int64_t minutes = 0;
  const bool colon = s.literal(':');
  if (colon || (!rfc3339 && !s.done())) {
    const std::size_t m = s.at;
    auto mm = s.number(2);
    if (!mm || s.at - m != 2 || *mm > 59) return std::nullopt;
    minutes = *mm;
  } else if (rfc3339) {
    return std::nullopt;
  }
  return sign * (*hours * 3600 + minutes * 60);
}

std::optional<std::int64_t> parse_timestamptz(std::string_view text) {
  // RFC 3339: date, T (or t or a space), time with seconds, Z or an offset with a colon.
  for (char separator : {'T', 't', ' '}) {
    Scan s{text};
    auto local = scan_timestamp(s, separator, true);
    if (!local) continue;
    if (auto offset = scan_offset(s, true); offset && s.done()) {
      return *local - *offset * kMicrosPerSecond;
    }
  }
  {
    Scan s{text};
    auto local = scan_timestamp(s, ' ', true);
    if (local) {
      if (auto offset = scan_offset(s, false); offset && s.done()) {
        return *local - *offset * kMicrosPerSecond;
      }
    }
  }
  return parse_timestamp(text);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hyphenated, 32 plain hex digits, in braces or as a urn:uuid: name.
std::optional<std::string> parse_uuid(std::string_view text) {
  if (text.size() > 9 && equals_lowercase(text.substr(0, 9), "urn:uuid:")) {
    text.remove_prefix(9);
    if (text.size() != 36) return std::nullopt;
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  std::string hex;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_place != (text[i] == '-')) return std::nullopt;
      if (!hyphen_place) hex.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    hex = text;
  } else {
    return std::nullopt;
  }
  std::string bytes;
  for (std::size_t i = 0; i < 32; i += 2) {
    const int hi = hex_value(hex[i]);
    const int lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(hi << 4 | lo));
  }
  return bytes;
}

bool is_text_type(std::string_view name) {
  for (std::string_view t : {"name", "text", "unknown", "bpchar", "varchar", "citext"}) {
    if (name == t) return true;
  }
  return false;
}

// Integers and floats by their type name: the bytes, or absent when the text does not fit.
std::optional<std::string> encode_number(std::string_view type, std::string_view trimmed) {
  std::string out;
  if (type == "int2") {
    auto v = parse_integer<std::int16_t>(trimmed, true);
    if (!v) return std::nullopt;
    put_big_endian(out, *v);
  } else if (type == "int4") {
    auto v = parse_integer<std::int32_t>(trimmed, true);
    if (!v) return std::nullopt;
    put_big_endian(out, *v);
  } else if (type == "int8") {
    auto v = parse_integer<std::int64_t>(trimmed, true);
    if (!v) return std::nullopt;
    put_big_endian(out, *v);
  } else if (type == "oid") {
    auto v = parse_integer<std::uint32_t>(trimmed, false);
    if (!v) return std::nullopt;
    put_big_endian(out, *v);
  } else if (type == "float4") {
    auto v = parse_float<float>(trimmed);
    if (!v) return std::nullopt;
    put_big_endian(out, std::bit_cast<std::uint32_t>(*v));
  } else if (type == "float8") {
    auto v = parse_float<double>(trimmed);
    if (!v) return std::nullopt;
    put_big_endian(out, std::bit_cast<std::uint64_t>(*v));
  } else {
    return std::nullopt;
  }
  return out;
}

// The bytes of a value that fits the type; absent when it does not (or the type has no form).
std::optional<std::string> encode(const bj::value& value, const PostgresParamType& type) {
  const std::string_view name = type.name;
  const std::string text = value_text(value);
  if (type.is_enum || is_text_type(name)) return text;
  if (name == "json" || name == "jsonb") {
    std::string out;
    if (name == "jsonb") out.push_back('\x01');
    out += json::write(value);
    return out;
  }
  if (name == "bool") {
    if (const bool* b = value.if_bool()) return std::string(1, *b ? '\x01' : '\x00');
    for (auto [word, truth] :
         {std::pair{"0", false}, std::pair{"f", false}, std::pair{"false", false},
          std::pair{"1", true}, std::pair{"t", true}, std::pair{"true", true}}) {
      if (equals_lowercase(text, word)) return std::string(1, truth ? '\x01' : '\x00');
    }
    return std::nullopt;
  }
  const std::string_view trimmed = trim(text);
  if (auto number = encode_number(name, trimmed)) return number;
  std::string out;
  if (name == "numeric") {
    // The codec takes more than its grammar (a lone sign, a point alone): checked first.
    std::string_view digits = trimmed;
    if (!equals_lowercase(digits, "nan")) {
      if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        digits.remove_prefix(1);
      }
      const std::size_t point = digits.find('.');
      const std::string_view whole = digits.substr(0, point);
      const std::string_view fraction =
          point == std::string_view::npos ? std::string_view() : digits.substr(point + 1);
      if ((!whole.empty() && !all_digits(whole)) || (!fraction.empty() && !all_digits(fraction)) ||
          whole.size() + fraction.size() == 0) {
        return std::nullopt;
      }
    }
    if (!numeric_text_to_binary(trimmed, out)) return std::nullopt;
    return out;
  }
  std::optional<std::int64_t> count;
  if (name == "date") {
    count = parse_date(trimmed);
    if (!count) return std::nullopt;
    put_big_endian(out, static_cast<std::int32_t>(*count));
    return out;
  }
  if (name == "time") {
    count = parse_time(trimmed);
  } else if (name == "timestamp") {
    count = parse_timestamp(trimmed);
  } else if (name == "timestamptz") {
    count = parse_timestamptz(trimmed);
  } else if (name == "uuid") {
    return parse_uuid(trimmed);
  }
  if (!count) return std::nullopt;
  put_big_endian(out, *count);
  return out;
}

}  // namespace

Result<std::optional<std::string>> encode_postgres_param(const bj::value& value,
                                                         const PostgresParamType& type) {
  if (value.is_null()) return std::optional<std::string>();
  if (auto bytes = encode(value, type)) return std::optional<std::string>(std::move(*bytes));
  return fail("cannot use {} as a {} parameter; cast it in the query (for example $1::text)",
              json::write(value), type.name);
}

}  // namespace nuvra::domain::connectors::database
