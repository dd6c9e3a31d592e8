// The JSON text reader: a pull tokenizer with the codec's exact error texts and positions,
// and parse() that builds a free value from text (later duplicate keys win, depth 128).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "utils/error.h"
#include "utils/uint128.h"

namespace nuvra::json {

// Parses one JSON document (surrounding whitespace allowed) into a free value. Integer
// literals become uint64 (or int64 when negative), "-0" and all other numbers double.
Result<boost::json::value> parse(std::string_view text);

// "floating point" form of a double in error texts: shortest digits, "2.0", "1e16".
std::string describe_float(double d);
// A found string as error texts show it: string "..." with the escapes of a debug form.
std::string describe_string(std::string_view s);

// Pull reader over one JSON text. Each read_* call reads one value at the current position
// with the texts and positions the record codec defines; on failure it returns false and the
// reader holds the error. An error raised by a caller through fail() carries no position
// until fix_position() gives it the current one, as the codec's rules place such errors at
// the end of the enclosing value.
class TextReader {
 public:
  explicit TextReader(std::string_view text, std::uint32_t depth_budget = 128)
      : data_(text.data()), size_(text.size()), depth_(depth_budget) {}

  // Content buffered for an internally tagged or untagged enum is read again with positions
  // switched off: its errors take the position of the enclosing value.
  void set_buffered(bool buffered) { buffered_ = buffered; }
  bool buffered() const { return buffered_; }

  std::size_t index() const { return index_; }
  std::string_view text() const { return {data_, size_}; }
  std::uint32_t depth_budget() const { return depth_; }

  // Skips whitespace and returns the next byte, or -1 at the end.
  int peek() {
    while (index_ < size_) {
      unsigned char c = static_cast<unsigned char>(data_[index_]);
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++index_;
    }
    return -1;
  }
  void eat() { ++index_; }

  // Errors. fail_here: position after what was consumed; fail_peek: also counting the byte
  // looked at; fail: no position yet.
  bool fail_here(std::string_view message);
  bool fail_peek(std::string_view message);
  bool fail(std::string message);
  void fix_position();
  bool failed() const { return failed_; }
  const std::string& message() const { return message_; }
  // The error text with " at line L column C" when it has a position.
  Error error() const;
  void clear_error() {
    failed_ = false;
    message_.clear();
  }

  // Scalars, each with its own expecting text for the wrong-type error.
  bool read_string(std::string& out, std::string_view expecting = "a string");
  bool read_bool(bool& out);
  bool read_unsigned(std::uint64_t max, std::string_view kind, std::uint64_t& out);
  bool read_signed(std::int64_t min, std::int64_t max, std::string_view kind, std::int64_t& out);
  // Plain decimal digits only, up to 2^128 - 1: a sign, a fraction or an exponent fails.
  bool read_unsigned128(Uint128& out);
  bool read_float(std::string_view kind, double& out);
  // Reads `null` if it stands next (sets is_null); otherwise reads nothing.
  bool read_null_if_present(bool& is_null);
  // Reads `null` as the content of a unit variant.
  bool read_unit();
  // Any value into a free value (depth budget applies).
  bool read_any(boost::json::value& out);
  // Skips one value: well-formed, but strings are not checked for UTF-8 or surrogate pairs
  // and numbers not for range, as an ignored value is never used.
  bool skip_value();
  // Reads one value whole, as content buffered for a tagged or untagged enum, and returns
  // its span of text.
  bool capture_value(std::size_t& begin, std::size_t& end);
  // One value kept as its exact text.
  bool read_raw(std::string& out);

  // Containers. begin(): reads "[" or "{" (as allowed) and takes one level of the budget;
  // anything else is the wrong-type error with `expecting`. Sets `open` to the bracket.
  bool begin(bool allow_array, bool allow_object, std::string_view expecting, char& open);
  void leave() { ++depth_; }
  // 1: an element follows; 0: the array ends here; -1: error.
  int next_element(bool& first);
  bool end_array();
  // 1: a key was read into `key` (valid until the next read); 0: the object ends; -1: error.
  int next_key(bool& first, std::string_view& key);
  bool colon();
  bool end_object();
  // After an error inside a container: consume as the codec's end-of-container step does,
  // then fix the position there.
  void settle(char open);
  // Skips the rest of an array after `taken` elements and counts them.
  bool count_rest(std::size_t& remaining);
  // At top level: only whitespace may follow.
  bool finish();

 private:
  // Reads a string after its opening quote; the bytes before `from` are known plain ASCII.
  bool parse_str(std::string& scratch, std::string_view& out, std::size_t from);
  bool read_str(std::string_view& out);
  bool skip_str();
  // Decodes one escape after its backslash to `out` (room for four bytes).
  bool parse_escape(char*& out);
  bool decode_hex(std::uint16_t& out);
  bool parse_ident(const char* rest);
  // Scans a number (after an optional '-', consumed by the caller); sets kind 0 u64, 1 i64,
  // 2 double.
  bool parse_number(bool positive, int& kind, std::uint64_t& u, std::int64_t& i, double& d,
                    bool check_range = true);
  bool invalid_type(std::string_view expecting);
  bool depth_enter();
  bool any_impl(void* stack);
  bool any_fast(void* stack);

  const char* data_;
  std::size_t size_;
  std::size_t index_ = 0;
  std::uint32_t depth_;
  bool buffered_ = false;
  bool failed_ = false;
  std::size_t error_index_ = 0;
  bool error_positioned_ = false;
  std::string message_;
  std::string scratch_;
};

}  // namespace nuvra::json
