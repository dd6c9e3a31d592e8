// Two value kinds of the code mode records: a file-system path read from a JSON string
// ("path string" when anything else comes), and a size counted in "usize".
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>

#include "utils/record.h"
#include "utils/usize.h"

namespace nuvra::commands::code_mode {

using Usize = nuvra::Usize;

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

}  // namespace nuvra::record
