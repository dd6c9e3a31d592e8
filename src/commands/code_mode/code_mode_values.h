// Value kinds shared by the code mode records: a file-system path read from a JSON string
// ("path string" when anything else comes), a size counted in "usize", and the reference to
// output kept apart from a result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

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

namespace nuvra::commands::code_mode {

struct CodeModeOutputRedaction {
  bool raw_included = false;
  bool secrets_included = false;
};
NUVRA_RECORD(CodeModeOutputRedaction, "CodeModeOutputRedaction",
             field("rawIncluded", &T::raw_included),
             field("secretsIncluded", &T::secrets_included))

// Output stored apart from a result (a reviewable diff, a command's output).
struct CodeModeOutputRef {
  std::string id;
  std::string kind;
  std::uint64_t byte_length = 0;
  std::uint64_t line_count = 0;
  std::string preview;
  std::string storage;
  CodeModeOutputRedaction redaction;
};
NUVRA_RECORD(CodeModeOutputRef, "CodeModeOutputRef", field("id", &T::id), field("kind", &T::kind),
             field("byteLength", &T::byte_length), field("lineCount", &T::line_count),
             field("preview", &T::preview), field("storage", &T::storage),
             field("redaction", &T::redaction))

}  // namespace nuvra::commands::code_mode
