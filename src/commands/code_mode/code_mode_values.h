// Two value kinds of the code mode records: a file-system path read from a JSON string
// ("path string" when anything else comes), and a size counted in "usize".
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>

#include "utils/record.h"

namespace nuvra::commands::code_mode {

struct Usize {
  std::uint64_t value = 0;
  friend bool operator==(const Usize&, const Usize&) = default;
};

}  // namespace nuvra::commands::code_mode

namespace nuvra::record {

template <>
struct Codec<std::filesystem::path> {
  static bool read(json::TextReader& r, std::filesystem::path& out) {
    std::string text;
    if (!r.read_string(text, "path string")) return false;
    out = std::move(text);
    return true;
  }
  static bool read(ValueReader& r, const boost::json::value& v, std::filesystem::path& out) {
    const auto* s = v.if_string();
    if (!s) return value_invalid_type(r, v, "path string");
    out = std::string(*s);
    return true;
  }
  static void write(json::Writer& w, const std::filesystem::path& v) { w.string(v.string()); }
  static void to_value(boost::json::value& out, const std::filesystem::path& v) {
    out = v.string();
  }
};

template <>
struct Codec<commands::code_mode::Usize> {
  static bool read(json::TextReader& r, commands::code_mode::Usize& out) {
    return r.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "usize", out.value);
  }
  static bool read(ValueReader& r, const boost::json::value& v, commands::code_mode::Usize& out) {
    return value_unsigned(r, v, std::numeric_limits<std::uint64_t>::max(), "usize", out.value);
  }
  static void write(json::Writer& w, commands::code_mode::Usize v) { w.uint64(v.value); }
  static void to_value(boost::json::value& out, commands::code_mode::Usize v) { out = v.value; }
};

}  // namespace nuvra::record
