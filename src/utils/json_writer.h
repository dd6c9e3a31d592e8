// The one JSON text writer of the system: compact or pretty (two spaces), strings and floats
// written by the record codec's rules, free values' objects in ascending byte order of keys.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "utils/uint128.h"

namespace nuvra::json {

enum class Style { kCompact, kPretty };

// Writes a free value; object members come out in ascending byte order of their keys.
// write_to appends to `out`; the value itself is never reordered or copied.
std::string write(const boost::json::value& value, Style style = Style::kCompact);
void write_to(std::string& out, const boost::json::value& value, Style style = Style::kCompact);

// Appends `s` as a JSON string literal, quotes included; string_text returns it on its own.
void append_string(std::string& out, std::string_view s);
std::string string_text(std::string_view s);
// JSON text the caller has made (a key with its colon, a separator), then a text written as a
// string literal.
struct RawAndString {
  std::string_view raw;
  std::string_view text;
};
// Appends each pair in turn under one reservation: records of many short fields are written
// without a capacity check and a call per field.
void append_raw_and_strings(std::string& out, std::initializer_list<RawAndString> pairs);
// Appends the shortest text that reads back to `d` ("1.0", "1e+16", "1.5e-7"); NaN and
// infinities as "null".
void append_double(std::string& out, double d);
// Same rules with the shortest digits that read back to the same float 32.
void append_float(std::string& out, float f);

// Streaming writer used by the record codec to write records in declaration order.
// Separators and pretty-form indentation are handled here; callers only emit tokens.
class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::kCompact);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void int64(std::int64_t v);
  void uint64(std::uint64_t v);
  void uint128(Uint128 v);
  void float64(double d);
  void float32(float f);
  void string(std::string_view s);
  // A free value (keys sorted), indented to the current level in pretty form.
  void value(const boost::json::value& v);
  // Text that is already JSON (a raw JSON field), copied unchanged.
  void raw(std::string_view json_text);

 private:
  void before_value();
  void newline_indent();

  std::string& out_;
  Style style_;
  // One entry per open container: element count so far.
  std::vector<std::uint32_t> counts_;
  bool after_key_ = false;
};

}  // namespace nuvra::json
