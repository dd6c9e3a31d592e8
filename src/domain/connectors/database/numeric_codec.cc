// The numeric codec: no floating-point step anywhere.
#include "domain/connectors/database/numeric_codec.h"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "utils/text.h"

namespace nuvra::domain::connectors::database {
namespace {

// Converts numbers between a big-endian binary layout and decimal text, using integers and strings
// throughout. The layout is four 16-bit fields (digit count, weight, sign, display scale) followed
// by base-10000 digits, where the weight is the power of 10000 of the first digit. Decoding checks
// the length before each group of reads, because the 16-bit reader has no bounds check. Encoding
// finishes its validation before the first write, so a failure leaves the output string as it was;
// on success it appends.
std::uint16_t u16_at(std::string_view b, std::size_t at) {
  // Going through unsigned char keeps bytes of 0x80 and above from sign-extending into the high
  // half.
  return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) |
                                    static_cast<unsigned char>(b[at + 1]));
}
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

}  // namespace

Result<std::string> numeric_binary_to_text(std::string_view bytes) {
  if (bytes.size() < 8) return fail("short numeric");
  const std::uint16_t ndigits = u16_at(bytes, 0);
  const auto weight = static_cast<std::int16_t>(u16_at(bytes, 2));
  const std::uint16_t sign = u16_at(bytes, 4);
  const std::uint16_t dscale = u16_at(bytes, 6);
  if (sign == 0xC000) return std::string("NaN");
  if (sign == 0xD000) return std::string("Infinity");
  if (sign == 0xF000) return std::string("-Infinity");
  // The special values have already returned, so their digit count is not looked at.
  if (bytes.size() < 8 + 2 * static_cast<std::size_t>(ndigits)) return fail("short numeric");
  std::vector<std::uint16_t> digits(ndigits);
  bool nonzero = false;
  for (std::size_t i = 0; i < ndigits; ++i) {
    digits[i] = u16_at(bytes, 8 + 2 * i);
    nonzero = nonzero || digits[i] != 0;
  }
  // Positions outside the stored digits read as zero, which restores the zero groups that the
  // encoder strips from both ends.
  const auto digit = [&](long position) -> std::uint16_t {
    return position < 0 || position >= ndigits ? 0 : digits[static_cast<std::size_t>(position)];
  };
  std::string integer;
  if (weight >= 0) {
    bool started = false;
    for (long p = 0; p <= weight; ++p) {
      const std::uint16_t d = digit(p);
      // The first nonzero group prints unpadded and later ones need four places: 123 then 45 gives
      // "1230045".
      if (!started) {
        if (d == 0) continue;
        integer += std::to_string(d);
        started = true;
      } else {
        integer += fmt::format("{:04}", d);
      }
    }
  }
  if (integer.empty()) integer = "0";
  // A zero never gets a minus sign, whatever the sign field holds.
  std::string text = sign == 0x4000 && nonzero ? "-" : "";
  text += integer;
  if (dscale > 0) {
    std::string fraction;
    // With weight -2 this starts at position -1, so a lone digit 5000 yields "00005000" before the
    // cut to dscale.
    for (long p = weight + 1; fraction.size() < dscale; ++p) {
      fraction += fmt::format("{:04}", digit(p));
    }
    fraction.resize(dscale);
    text += "." + fraction;
  }
  return text;
}

Status numeric_text_to_binary(std::string_view text, std::string& out) {
  if (ascii_lowercase(text) == "nan") {
    put_u16(out, 0);
    put_u16(out, 0);
    put_u16(out, 0xC000);
    put_u16(out, 0);
    return {};
  }
  bool negative = false;
  if (text.starts_with('-')) {
    negative = true;
    text.remove_prefix(1);
  } else if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  const std::size_t dot = text.find('.');
  std::string_view int_part = text.substr(0, dot);
  const std::string_view frac_part =
      dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  const auto all_digits = [](std::string_view s) {
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  if (!all_digits(int_part) || !all_digits(frac_part) || int_part.size() + frac_part.size() == 0 ||
      frac_part.size() > 16383) {
    return fail("invalid numeric text");
  }
  while (!int_part.empty() && int_part.front() == '0') int_part.remove_prefix(1);
  std::string ints(int_part);
  // Groups align at the decimal point: "1234567.891" pads to "01234567" and "8910", giving digits
  // 123, 4567, 8910 and weight 1.
  ints.insert(0, (4 - ints.size() % 4) % 4, '0');
  std::string fracs(frac_part);
  fracs.append((4 - fracs.size() % 4) % 4, '0');
  if (ints.size() / 4 > 32767) return fail("numeric text too long");
  std::vector<std::uint16_t> digits;
  for (std::size_t i = 0; i < ints.size(); i += 4) {
    digits.push_back(static_cast<std::uint16_t>(std::stoi(ints.substr(i, 4))));
  }
  for (std::size_t i = 0; i < fracs.size(); i += 4) {
    digits.push_back(static_cast<std::uint16_t>(std::stoi(fracs.substr(i, 4))));
  }
  long weight = static_cast<long>(ints.size() / 4) - 1;
  std::size_t first = 0;
  // Each leading zero group dropped lowers the weight: "0.00005" becomes the single digit 5000
  // with weight -2.
  while (first < digits.size() && digits[first] == 0) {
    ++first;
    --weight;
  }
  std::size_t last = digits.size();
  while (last > first && digits[last - 1] == 0) --last;
  // Taken from the unpadded fraction, so "1.50" keeps its two places; the 16383 limit above makes
  // the cast lossless.
  const std::uint16_t dscale = static_cast<std::uint16_t>(frac_part.size());
  // Zero has no digits and drops its sign, but keeps its scale, so "-0.00" decodes as "0.00".
  if (first == last) {
    put_u16(out, 0);
    put_u16(out, 0);
    put_u16(out, 0);
    put_u16(out, dscale);
    return {};
  }
  put_u16(out, static_cast<std::uint16_t>(last - first));
  put_u16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(weight)));
  put_u16(out, negative ? 0x4000 : 0);
  put_u16(out, dscale);
  for (std::size_t i = first; i < last; ++i) put_u16(out, digits[i]);
  return {};
}

}  // namespace nuvra::domain::connectors::database
