// The generic record codec: a record is a plain struct plus one field table (NUVRA_RECORD),
// an enum is an enum class (NUVRA_STRING_ENUM) or a std::variant (NUVRA_ENUM); one engine
// reads them from text or a free value and writes them in declaration order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra {

// A JSON value kept as the exact text that was read, and written back unchanged.
struct RawJson {
  std::string text;
  // Equality compares the stored text, so two spellings of one value, such as 1.0 and 1.00, are
  // unequal.
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

// A free JSON value written with its objects' members in the order they were built, for an
// output whose keys have an order of their own (a plain free value is written sorted).
struct OrderedJson : boost::json::value {
  using boost::json::value::value;
  // Default constructors are not inherited, and the converting constructor below suppresses the
  // implicit one. Without this line `T out{}` in the read functions would not compile.
  OrderedJson() = default;
  // The using-declaration does not bring in construction from a plain boost::json::value, because
  // a base's copy and move constructors are left out of inheritance; this constructor supplies it.
  // Codec<OrderedJson> relies on it when it assigns a free value.
  OrderedJson(boost::json::value v) : boost::json::value(std::move(v)) {}  // NOLINT: implicit
};

// A map of text keys kept in the order its entries were given; a repeated key replaces the
// value in place.
template <class V>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  // Linear search, so filling a map of n entries takes on the order of n * n key comparisons.
  // Giving a=1, b=2, a=3 leaves a=3, b=2: the repeated key keeps its first place. The returned
  // reference lasts until a later insertion makes the vector grow.
  V& insert_or_assign(std::string key, V value) {
    for (auto& entry : entries_) {
      if (entry.first == key) {
        entry.second = std::move(value);
        return entry.second;
      }
    }
    return entries_.emplace_back(std::move(key), std::move(value)).second;
  }
  // Gives null for an unknown key. The pointer goes into the vector, so an insertion that makes it
  // grow leaves the pointer dangling.
  const V* find(std::string_view key) const {
    for (const auto& entry : entries_) {
      if (entry.first == key) return &entry.second;
    }
    return nullptr;
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Unlike std::map, the key of an entry is not const here. Code that iterates must leave keys
  // alone, or two entries could end up with the same key and find() would see just the first.
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  // Order counts: the same entries given in another order make an unequal map.
  friend bool operator==(const OrderedMap&, const OrderedMap&) = default;

 private:
  // No two entries share a key; insert_or_assign keeps this by searching before it appends.
  std::vector<value_type> entries_;
};

namespace record {

// Field picks the starting rule from the member's type, kOptional for std::optional and kRequired
// for the rest, and its modifiers replace it.
enum class ReadRule : std::uint8_t { kRequired, kOptional, kDefaulted, kOmissible, kSkipped };
// Three of the rules need a helper in FieldInfo: kOmitIfNone goes with is_none, kOmitIfEmpty with
// is_empty, and kOmitIfEqual with equal and compare_value. The Field modifiers that choose a rule
// also see to its helper or to the type that gets one.
enum class WriteRule : std::uint8_t { kAlways, kOmitIfNone, kOmitIfEmpty, kOmitIfEqual, kNever };
// kInternal uses EnumTable::tag, kAdjacent uses tag and content, and the other two leave both
// names empty.
enum class EnumForm : std::uint8_t { kExternal, kInternal, kAdjacent, kUntagged };
// The shape decides which functions a VariantInfo carries: kTuple fills `tuple`, the others use
// `ops`.
enum class VariantShape : std::uint8_t { kUnit, kNewtype, kStruct, kTuple };

// Reading from a free value: no positions; `buffered` marks content held for a tagged or
// untagged enum, whose over-long arrays have their own text.
struct ValueReader {
  std::string message;
  bool buffered = false;
  // Returns false so that a reader can record the text and leave in one statement, `return
  // r.fail(...)`. A later call replaces the earlier message, so a caller that sees false should
  // pass it up unchanged.
  bool fail(std::string text) {
    message = std::move(text);
    return false;
  }
};

// Declared ahead because the two types refer to each other: KindOps can lead to a RecordTable,
// whose fields point to KindOps.
struct RecordTable;

// What the engine needs of one member type, shared by every field of that type.
struct KindOps {
  // The void pointers are cast back with no check, so they must point to an object of exactly the
  // type given to kind_ops.
  bool (*read_text)(json::TextReader&, void*);
  bool (*read_value)(ValueReader&, const boost::json::value&, void*);
  void (*write)(json::Writer&, const void*);
  void (*to_value)(boost::json::value&, const void*);
  // Optional kinds: the inner value, read when present (null refused).
  bool (*read_text_inner)(json::TextReader&, void*) = nullptr;
  // Both inner readers stay null when the type is not a std::optional, so test them or the field's
  // rule before a call.
  bool (*read_value_inner)(ValueReader&, const boost::json::value&, void*) = nullptr;
  // Maps and records: entries written at the enclosing level, for flattened fields.
  void (*write_inline)(json::Writer&, const void*) = nullptr;
  // Null together with write_inline when the codec has no inline form. A std::string, a vector or
  // an optional has none, a map or a record does.
  void (*to_value_inline)(boost::json::object&, const void*) = nullptr;
  // A function instead of a pointer, so that making the ops of a record does not build its table;
  // the table is built when this is first called. Null for types that are not declared records.
  const RecordTable* (*record)() = nullptr;
};

// The form of Field with its types erased, so that one engine can serve all records. The pointers
// passed to assign, equal, is_none and is_empty are to the member itself, that is the record's
// address plus `offset`, not to the record.
struct FieldInfo {
  std::string_view key;
  std::vector<std::string_view> aliases;
  std::size_t offset = 0;
  const KindOps* ops = nullptr;
  ReadRule read = ReadRule::kRequired;
  WriteRule write = WriteRule::kAlways;
  bool flatten = false;
  // Null for a field that is `defaulted()` without a value, where the struct's own member default
  // counts. `assign` is set exactly when this is, so the two can be tested as one.
  std::shared_ptr<const void> default_value;
  void (*assign)(void*, const void*) = nullptr;
  // Set together with `equal` by omit_if_equal; the pointer is to an object of the member's type.
  std::shared_ptr<const void> compare_value;
  bool (*equal)(const void*, const void*) = nullptr;
  // Set for each std::optional member, whatever its write rule, and null for other types.
  bool (*is_none)(const void*) = nullptr;
  bool (*is_empty)(const void*) = nullptr;
};

// Built once per record type by make_record_table and handed out as a const reference to a static.
// The string views refer to the text given in the declaration, which therefore has to be literals
// or live as long as the table.
struct RecordTable {
  std::string_view name;
  std::string expecting;             // "struct X"
  std::string positional_expecting;  // "struct X with M elements"
  std::vector<FieldInfo> fields;
  std::vector<std::pair<std::string_view, std::uint32_t>> lookup;  // keys and aliases
  std::string unknown_expected;  // the key list of the unknown-field text
  std::size_t read_count = 0;
  bool deny_unknown = false;
  // The unknown-field text lists the keys as "one of `a`, `b`" even when there are two.
  bool unknown_one_of = false;
  // In the array form, optional fields past the end of the array read as absent.
  bool optional_tail = false;
  bool has_flatten = false;
};

// Expecting texts of a record read as a struct variant.
struct VariantNames {
  std::string expecting;
  std::string positional_expecting;
};

// The content of a tuple variant: a JSON array of exactly `size` elements, read with the
// variant's expecting text.
struct TupleOps {
  std::size_t size = 0;
  // The void pointer is to the std::tuple itself. Unlike in KindOps, the expecting text is a
  // parameter, since the same tuple type may serve variants with different names.
  bool (*read_text)(json::TextReader&, void*, const std::string& expecting);
  bool (*read_value)(ValueReader&, const boost::json::value&, void*, const std::string& expecting);
  void (*write)(json::Writer&, const void*);
  void (*to_value)(boost::json::value&, const void*);
};

// A string enum fills just `name` and `other`; the remaining members describe the content of a
// std::variant alternative.
struct VariantInfo {
  std::string_view name;
  std::string type_name;  // V of "Z::V"
  VariantShape shape = VariantShape::kUnit;
  // Index of the alternative in the std::variant, which need not equal the position in
  // EnumTable::variants. With std::variant<A, B> declared as B first and then A, the entry at
  // position 0 has alt 1. Pass this, not the position, to emplace and get.
  std::size_t alt = 0;
  // Null for tuple variants and for an alternative whose type has no codec, such as an empty
  // struct used for a unit variant.
  const KindOps* ops = nullptr;
  const TupleOps* tuple = nullptr;
  VariantNames names;
  bool other = false;
};

struct EnumTable {
  std::string_view name;
  EnumForm form = EnumForm::kExternal;
  std::string_view tag;
  std::string_view content;
  std::vector<VariantInfo> variants;
  int fallback = -1;
  // A unit value written as a one-member object may hold {} as well as null.
  bool unit_takes_empty_object = false;
  std::string names_list;  // "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
  std::string expecting;
  // enum class storage
  bool scalar = false;
  // Runs in step with `variants`: values[i] is the enumerator named by variants[i].
  std::vector<std::int64_t> values;
  std::int64_t (*get_scalar)(const void*) = nullptr;
  void (*set_scalar)(void*, std::int64_t) = nullptr;
  // std::variant storage
  std::size_t (*active)(const void*) = nullptr;
  // Replaces the held alternative with a default constructed one and returns its address for the
  // content to be read into. The index is not checked and must be below the number of
  // alternatives.
  void* (*emplace)(void*, std::size_t) = nullptr;
  // Gives null when another alternative is active; the index itself is not checked.
  const void* (*get)(const void*, std::size_t) = nullptr;
};

// The engine (record.cc).
bool read_record_text(json::TextReader& r, const RecordTable& t, void* obj,
                      const VariantNames* names = nullptr, std::string_view skip_tag = {});
bool read_record_value(ValueReader& r, const boost::json::value& v, const RecordTable& t, void* obj,
                       const VariantNames* names = nullptr, std::string_view skip_tag = {});
// Writes a whole object, whereas write_record_fields below is for a record whose members go into
// an object the caller has already begun.
void write_record(json::Writer& w, const RecordTable& t, const void* obj);
void write_record_fields(json::Writer& w, const RecordTable& t, const void* obj);
// Adds to an object that exists already. The codec uses it both for a fresh object and for the
// inline form, where the enclosing record's members may be there before it.
void record_to_value(boost::json::object& out, const RecordTable& t, const void* obj);
bool read_enum_text(json::TextReader& r, const EnumTable& t, void* obj);
bool read_enum_value(ValueReader& r, const boost::json::value& v, const EnumTable& t, void* obj);
void write_enum(json::Writer& w, const EnumTable& t, const void* obj);
void enum_to_value(boost::json::value& out, const EnumTable& t, const void* obj);
// An enum flattened into the record that holds it: its members at the record's level.
void write_enum_inline(json::Writer& w, const EnumTable& t, const void* obj);
void enum_to_value_inline(boost::json::object& out, const EnumTable& t, const void* obj);
// Called last by make_record_table, when all fields and options are in, because what it derives
// depends on the complete list. A table changed afterwards would no longer match its derived
// parts.
void finish_record_table(RecordTable& t);
void finish_enum_table(EnumTable& t);
std::string name_list(const std::vector<std::string_view>& names);

// Plain values from a free value.
std::string describe_value(const boost::json::value& v);
bool value_string(ValueReader& r, const boost::json::value& v, std::string& out);
bool value_bool(ValueReader& r, const boost::json::value& v, bool& out);
// `max` and `kind` come from the target type: for std::uint8_t they are 255 and "u8".
bool value_unsigned(ValueReader& r, const boost::json::value& v, std::uint64_t max,
                    std::string_view kind, std::uint64_t& out);
bool value_signed(ValueReader& r, const boost::json::value& v, std::int64_t min, std::int64_t max,
                  std::string_view kind, std::int64_t& out);
bool value_float(ValueReader& r, const boost::json::value& v, std::string_view kind, double& out);
bool value_invalid_type(ValueReader& r, const boost::json::value& v, std::string_view expecting);
// `length` is the size of the whole array and `taken` the number of elements the type holds: four
// elements read into an array of three give 4 and 3.
bool value_array_too_long(ValueReader& r, std::size_t length, std::size_t taken);
// Takes the place of end_array() when the reader is buffered, so that an over-long array gets the
// text meant for held content.
bool text_array_rest(json::TextReader& r, std::size_t taken);
bool value_raw(ValueReader& r, const boost::json::value& v, std::string& out);
void raw_to_value(boost::json::value& out, const std::string& text);
void write_in_built_order(json::Writer& w, const boost::json::value& v);

// Found by argument-dependent lookup; NUVRA_RECORD and the enum macros define them beside
// the type.
void nuvra_record_table();
// A declaration without parameters cannot match a call with a pointer, so the concepts below are
// met only by an overload found through the type's own namespaces. For a std::variant these
// include the namespaces of its alternatives.
void nuvra_enum_table();

// The declaration has to come before the first use that asks for the type's codec. The language
// does not allow the answer of a concept to change from one point of the program to another.
template <class T>
concept DeclaredRecord = requires(T* p) {
  { nuvra_record_table(p) } -> std::same_as<const RecordTable&>;
};
template <class T>
concept DeclaredEnum = requires(T* p) {
  { nuvra_enum_table(p) } -> std::same_as<const EnumTable&>;
};

// The null pointer just selects the overload by its type; the functions made by the macros never
// look at it. The first call builds the table, later calls return the same object.
template <class T>
const RecordTable& table_of() {
  return nuvra_record_table(static_cast<T*>(nullptr));
}
template <class T>
const EnumTable& enum_table_of() {
  return nuvra_enum_table(static_cast<T*>(nullptr));
}

// One specialization per kind of type, with the same set of functions: read from text, read from a
// free value, write, and to_value. A read returns false on failure and leaves the error in the
// reader. There is no general definition, so a member of an unsupported type fails to compile.
template <class T>
struct Codec;

template <class T>
const KindOps* kind_ops();

// Decides a field's starting read rule, which modifiers it may use, and whether kind_ops fills the
// inner readers.
template <class T>
inline constexpr bool kIsOptional = false;
template <class X>
inline constexpr bool kIsOptional<std::optional<X>> = true;

template <>
struct Codec<std::string> {
  static bool read(json::TextReader& r, std::string& out) { return r.read_string(out); }
  static bool read(ValueReader& r, const boost::json::value& v, std::string& out) {
    return value_string(r, v, out);
  }
  static void write(json::Writer& w, const std::string& v) { w.string(v); }
  static void to_value(boost::json::value& out, const std::string& v) { out = v; }
};

template <>
struct Codec<bool> {
  static bool read(json::TextReader& r, bool& out) { return r.read_bool(out); }
  static bool read(ValueReader& r, const boost::json::value& v, bool& out) {
    return value_bool(r, v, out);
  }
  static void write(json::Writer& w, bool v) { w.boolean(v); }
  static void to_value(boost::json::value& out, bool v) { out = v; }
};

// bool is left out because it has its own codec and JSON form. The character types do match, so a
// char is read and written as a number.
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Codec<T> {
  // Goes by size instead of by type, so that long and long long get the same name where both have
  // eight bytes.
  static constexpr std::string_view kind() {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
      case 1:
        return s ? "i8" : "u8";
      case 2:
        return s ? "i16" : "u16";
      case 4:
        return s ? "i32" : "u32";
      default:
        return s ? "i64" : "u64";
    }
  }
  static bool read(json::TextReader& r, T& out) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t v;
      // The reader gets the limits of T, -128 and 127 for std::int8_t, and the narrowing cast
      // below relies on it having kept to them.
      if (!r.read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), kind(), v))
        return false;
      out = static_cast<T>(v);
    } else {
      std::uint64_t v;
      if (!r.read_unsigned(std::numeric_limits<T>::max(), kind(), v)) return false;
      out = static_cast<T>(v);
    }
    return true;
  }
  static bool read(ValueReader& r, const boost::json::value& j, T& out) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t v;
      // Same bounds and kind name as the text path, so a member accepts the same range from either
      // source.
      if (!value_signed(r, j, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), kind(),
                        v))
        return false;
      out = static_cast<T>(v);
    } else {
      std::uint64_t v;
      if (!value_unsigned(r, j, std::numeric_limits<T>::max(), kind(), v)) return false;
      out = static_cast<T>(v);
    }
    return true;
  }
  static void write(json::Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.int64(v);
    } else {
      w.uint64(v);
    }
  }
  static void to_value(boost::json::value& out, T v) {
    if constexpr (std::is_signed_v<T>) {
      // Widened first, so the free value holds one signed kind whatever the size of T. The
      // unsigned branch likewise gives the unsigned kind, even for a small number such as 7.
      out = static_cast<std::int64_t>(v);
    } else {
      out = static_cast<std::uint64_t>(v);
    }
  }
};

// Plain digits in text. A free value holds at most 64 bits, so a larger number is written
// to one as the nearest double and read from one only within 64 bits.
template <>
struct Codec<Uint128> {
  static bool read(json::TextReader& r, Uint128& out) { return r.read_unsigned128(out); }
  static bool read(ValueReader& r, const boost::json::value& v, Uint128& out) {
    std::uint64_t u;
    // The limit is that of 64 bits although the kind is named u128, because the free value has no
    // wider integer to offer.
    if (!value_unsigned(r, v, std::numeric_limits<std::uint64_t>::max(), "u128", u)) return false;
    out = u;
    return true;
  }
  static void write(json::Writer& w, Uint128 v) { w.uint128(v); }
  static void to_value(boost::json::value& out, Uint128 v) {
    if (v <= std::numeric_limits<std::uint64_t>::max()) {
      out = static_cast<std::uint64_t>(v);
    } else {
      // Exactness ends here: 2^64 and 2^64 + 1 both become the double 18446744073709551616. Write
      // to text where all digits matter.
      out = static_cast<double>(v);
    }
  }
};

template <class T>
requires std::is_floating_point_v<T>
struct Codec<T> {
  static constexpr std::string_view kind() { return sizeof(T) == 4 ? "f32" : "f64"; }
  static bool read(json::TextReader& r, T& out) {
    double d;
    if (!r.read_float(kind(), d)) return false;
    // Read as a double whatever T is; for float this cast rounds to the nearest float.
    out = static_cast<T>(d);
    return true;
  }
  static bool read(ValueReader& r, const boost::json::value& v, T& out) {
    double d;
    if (!value_float(r, v, kind(), d)) return false;
    out = static_cast<T>(d);
    return true;
  }
  static void write(json::Writer& w, T v) {
    // A float is not widened for writing, since the double equal to 0.1f needs the digits
    // 0.10000000149011612 to be told from its neighbours.
    if constexpr (sizeof(T) == 4) {
      w.float32(v);
    } else {
      w.float64(v);
    }
  }
  static void to_value(boost::json::value& out, T v) {
    // The first test catches NaN, which is unequal to itself. The second catches the infinities,
    // because infinity minus infinity is NaN and so not 0, while a finite v gives exactly 0.
    // Compiler options that assume finite arithmetic would break both.
    if (v != v || v - v != 0) {
      out = nullptr;  // NaN and infinities are null
    } else {
      // Widening is exact, so 0.1f is held as the double 0.10000000149011612 and not as 0.1.
      out = static_cast<double>(v);
    }
  }
};

// None and null stand for each other in both directions. An optional of an optional therefore
// cannot keep its two empty states apart: null is taken by the outer one.
template <class X>
struct Codec<std::optional<X>> {
  static bool read(json::TextReader& r, std::optional<X>& out) {
    bool is_null;
    if (!r.read_null_if_present(is_null)) return false;
    if (is_null) {
      out.reset();
      return true;
    }
    // The inner value is default constructed first and then read in place, so X needs a default
    // constructor. If the read fails, `out` holds a partly read value and should be dropped by the
    // caller.
    return Codec<X>::read(r, out.emplace());
  }
  static bool read(ValueReader& r, const boost::json::value& v, std::optional<X>& out) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return Codec<X>::read(r, v, out.emplace());
  }
  static void write(json::Writer& w, const std::optional<X>& v) {
    if (v) {
      Codec<X>::write(w, *v);
    } else {
      w.null();
    }
  }
  static void to_value(boost::json::value& out, const std::optional<X>& v) {
    if (v) {
      Codec<X>::to_value(out, *v);
    } else {
      out = nullptr;
    }
  }
};

template <class X, class A>
struct Codec<std::vector<X, A>> {
  // Elements are appended and `out` is not cleared, so it has to come in empty to equal the input.
  // The reader fills elements through a plain reference, which rules out std::vector<bool>, whose
  // elements are reached through a proxy.
  static bool read(json::TextReader& r, std::vector<X, A>& out) {
    char open;
    // The two flags say which opening bracket is accepted, here the array's; MapCodec passes them
    // the other way round.
    if (!r.begin(true, false, "a sequence", open)) return false;
    bool first = true;
    for (;;) {
      // Negative means the reader has failed, zero that the array has ended, positive that an
      // element follows. `first` is carried between calls so that the reader can tell the first
      // element from later ones.
      int next = r.next_element(first);
      if (next < 0) return false;
      if (next == 0) break;
      if (!Codec<X>::read(r, out.emplace_back())) {
        // Called when the element's own read has failed inside this array; a failure of
        // next_element() returns without it. The argument names the bracket that is still open.
        r.settle('[');
        return false;
      }
    }
    // On success leave() comes before the closing bracket is taken, the same order as in the other
    // container readers. The failure paths do not call it.
    r.leave();
    return r.end_array();
  }
  static bool read(ValueReader& r, const boost::json::value& v, std::vector<X, A>& out) {
    const boost::json::array* a = v.if_array();
    if (!a) return value_invalid_type(r, v, "a sequence");
    // A declared length must not reserve without bound.
    out.reserve(std::min<std::size_t>(a->size(), (1u << 20) / sizeof(X)));
    for (const auto& e : *a) {
      if (!Codec<X>::read(r, e, out.emplace_back())) return false;
    }
    return true;
  }
  static void write(json::Writer& w, const std::vector<X, A>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<X>::write(w, e);
    w.end_array();
  }
  static void to_value(boost::json::value& out, const std::vector<X, A>& v) {
    auto& a = out.emplace_array();
    a.reserve(v.size());
    // Each element starts as a null placed in the array, and its codec then fills it where it
    // stands, which saves building it apart and moving it in.
    for (const auto& e : v) Codec<X>::to_value(a.emplace_back(nullptr), e);
  }
};

template <class X, std::size_t N>
struct Codec<std::array<X, N>> {
  static std::string expecting() { return "an array of length " + std::to_string(N); }
  static bool read(json::TextReader& r, std::array<X, N>& out) {
    char open;
    if (!r.begin(true, false, expecting(), open)) return false;
    bool first = true;
    // Exactly N elements are needed. At the failure `i` is the number already read, so [1, 2] for
    // N = 3 gives "invalid length 2, expected an array of length 3".
    for (std::size_t i = 0; i < N; ++i) {
      int next = r.next_element(first);
      if (next < 0) return false;
      if (next == 0 || !Codec<X>::read(r, out[i])) {
        // The length text is set just for an array that ended early; a failed element has already
        // left its own error, which must not be replaced.
        if (next == 0) r.fail("invalid length " + std::to_string(i) + ", expected " + expecting());
        r.settle('[');
        return false;
      }
    }
    r.leave();
    // Up to N elements have been read, not the closing bracket. Held content reports surplus
    // elements with its own text, otherwise end_array() deals with whatever follows.
    if (r.buffered()) return text_array_rest(r, N);
    return r.end_array();
  }
  static bool read(ValueReader& r, const boost::json::value& v, std::array<X, N>& out) {
    const boost::json::array* a = v.if_array();
    if (!a) return value_invalid_type(r, v, expecting());
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= a->size()) {
        return r.fail("invalid length " + std::to_string(i) + ", expected " + expecting());
      }
      if (!Codec<X>::read(r, (*a)[i], out[i])) return false;
    }
    // Checked after the elements, so a bad element among the first N is reported in preference to
    // the excess length.
    if (a->size() > N) return value_array_too_long(r, a->size(), N);
    return true;
  }
  static void write(json::Writer& w, const std::array<X, N>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<X>::write(w, e);
    w.end_array();
  }
  static void to_value(boost::json::value& out, const std::array<X, N>& v) {
    auto& a = out.emplace_array();
    for (const auto& e : v) Codec<X>::to_value(a.emplace_back(nullptr), e);
  }
};

// Shared by std::map and OrderedMap.
template <class M, class X>
struct MapCodec {
  static bool read(json::TextReader& r, M& out) {
    char open;
    if (!r.begin(false, true, "a map", open)) return false;
    bool first = true;
    for (;;) {
      std::string_view key_view;
      int next = r.next_key(first, key_view);
      if (next < 0) return false;
      if (next == 0) break;
      // The key is copied before the reader is used again for the colon and the value, so it does
      // not depend on how long the view stays valid.
      std::string key(key_view);
      // A fresh value for each entry, so a repeated key replaces the earlier value and is never
      // merged into it: {"a": 1, "a": 2} gives a = 2.
      X value{};
      if (!r.colon()) return false;
      if (!Codec<X>::read(r, value)) {
        r.settle('{');
        return false;
      }
      out.insert_or_assign(std::move(key), std::move(value));
    }
    r.leave();
    return r.end_object();
  }
  static bool read(ValueReader& r, const boost::json::value& v, M& out);
  // Entries come out in the map's own order, by key for std::map and as given for OrderedMap. The
  // caller must have an object open, since no braces are written here.
  static void write_inline(json::Writer& w, const M& v) {
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<X>::write(w, e);
    }
  }
  static void write(json::Writer& w, const M& v) {
    w.begin_object();
    write_inline(w, v);
    w.end_object();
  }
  static void to_value_inline(boost::json::object& o, const M& v) {
    for (const auto& [k, e] : v) {
      boost::json::value item;
      Codec<X>::to_value(item, e);
      // A key that is already in the object gets the new value, so when a map is flattened into a
      // record the entry added later wins.
      o.insert_or_assign(k, std::move(item));
    }
  }
  // Discards whatever `out` held, unlike the inline form, which adds to it.
  static void to_value(boost::json::value& out, const M& v) {
    to_value_inline(out.emplace_object(), v);
  }
};

// The pointers lead into `o`, so the object must outlive the result and not be changed while it is
// in use.
std::vector<const boost::json::key_value_pair*> sorted_entries(const boost::json::object& o);

template <class M, class X>
bool MapCodec<M, X>::read(ValueReader& r, const boost::json::value& v, M& out) {
  const boost::json::object* o = v.if_object();
  if (!o) return value_invalid_type(r, v, "a map");
  // The sorted order decides which of several bad entries is reported, and also the order of an
  // OrderedMap: the object {"b": 1, "a": 2} gives a, b from a free value but b, a from text.
  for (const auto* kv : sorted_entries(*o)) {
    X value{};
    if (!Codec<X>::read(r, kv->value(), value)) return false;
    out.insert_or_assign(std::string(kv->key()), std::move(value));
  }
  return true;
}

// Inheriting the functions includes write_inline and to_value_inline, which is what lets a map be
// a flattened field. Just maps with std::string keys match.
template <class X, class C, class A>
struct Codec<std::map<std::string, X, C, A>> : MapCodec<std::map<std::string, X, C, A>, X> {};
template <class X>
struct Codec<OrderedMap<X>> : MapCodec<OrderedMap<X>, X> {};

template <>
struct Codec<boost::json::value> {
  static bool read(json::TextReader& r, boost::json::value& out) { return r.read_any(out); }
  // Any value fits, null included, so this cannot fail and the reader is not needed.
  static bool read(ValueReader&, const boost::json::value& v, boost::json::value& out) {
    out = v;
    return true;
  }
  static void write(json::Writer& w, const boost::json::value& v) { w.value(v); }
  static void to_value(boost::json::value& out, const boost::json::value& v) { out = v; }
};

template <>
struct Codec<OrderedJson> {
  static bool read(json::TextReader& r, OrderedJson& out) { return r.read_any(out); }
  static bool read(ValueReader&, const boost::json::value& v, OrderedJson& out) {
    out = v;
    return true;
  }
  static void write(json::Writer& w, const OrderedJson& v) { write_in_built_order(w, v); }
  // Copies the base part, which is all the data there is. What gets lost is the type, so the
  // result is written like any plain free value, with sorted keys.
  static void to_value(boost::json::value& out, const OrderedJson& v) { out = v; }
};

template <>
struct Codec<RawJson> {
  static bool read(json::TextReader& r, RawJson& out) { return r.read_raw(out.text); }
  // The spelling of the source survives on the text path alone. A free value carries none, so its
  // text has to be made from the value.
  static bool read(ValueReader& r, const boost::json::value& v, RawJson& out) {
    return value_raw(r, v, out.text);
  }
  static void write(json::Writer& w, const RawJson& v) { w.raw(v.text); }
  static void to_value(boost::json::value& out, const RawJson& v) { raw_to_value(out, v.text); }
};

// Passes from the typed world to the engine: the object goes on as a void pointer beside the table
// whose offsets were measured on the same T. Keep the two paired, nothing checks it later.
template <DeclaredRecord T>
struct Codec<T> {
  static bool read(json::TextReader& r, T& out) { return read_record_text(r, table_of<T>(), &out); }
  static bool read(ValueReader& r, const boost::json::value& v, T& out) {
    return read_record_value(r, v, table_of<T>(), &out);
  }
  static void write(json::Writer& w, const T& v) { write_record(w, table_of<T>(), &v); }
  static void write_inline(json::Writer& w, const T& v) {
    write_record_fields(w, table_of<T>(), &v);
  }
  static void to_value_inline(boost::json::object& o, const T& v) {
    record_to_value(o, table_of<T>(), &v);
  }
  static void to_value(boost::json::value& out, const T& v) {
    record_to_value(out.emplace_object(), table_of<T>(), &v);
  }
};

// A type that met both this concept and DeclaredRecord would match two specializations and not
// compile, so use one of the declaring macros per type.
template <DeclaredEnum T>
struct Codec<T> {
  static bool read(json::TextReader& r, T& out) {
    return read_enum_text(r, enum_table_of<T>(), &out);
  }
  static bool read(ValueReader& r, const boost::json::value& v, T& out) {
    return read_enum_value(r, v, enum_table_of<T>(), &out);
  }
  static void write(json::Writer& w, const T& v) { write_enum(w, enum_table_of<T>(), &v); }
  static void to_value(boost::json::value& out, const T& v) {
    enum_to_value(out, enum_table_of<T>(), &v);
  }
  static void write_inline(json::Writer& w, const T& v) {
    write_enum_inline(w, enum_table_of<T>(), &v);
  }
  static void to_value_inline(boost::json::object& out, const T& v) {
    enum_to_value_inline(out, enum_table_of<T>(), &v);
  }
};

// Makes one static set of functions per type, shared by the tables that refer to it. Making it
// calls no table function, so types that contain each other, such as an enum whose variant holds a
// vector of the same enum, do not come back to a static still being built.
template <class T>
const KindOps* kind_ops() {
  static const KindOps ops = [] {
    KindOps o{[](json::TextReader& r, void* p) { return Codec<T>::read(r, *static_cast<T*>(p)); },
              [](ValueReader& r, const boost::json::value& v, void* p) {
                return Codec<T>::read(r, v, *static_cast<T*>(p));
              },
              [](json::Writer& w, const void* p) { Codec<T>::write(w, *static_cast<const T*>(p)); },
              [](boost::json::value& out, const void* p) {
                Codec<T>::to_value(out, *static_cast<const T*>(p));
              }};
    // These skip the null test of the optional's codec and go straight to that of X, which is how
    // an omissible field refuses null. An X that accepts null by itself, such as
    // boost::json::value, still takes it.
    if constexpr (kIsOptional<T>) {
      using X = typename T::value_type;
      o.read_text_inner = [](json::TextReader& r, void* p) {
        return Codec<X>::read(r, static_cast<T*>(p)->emplace());
      };
      o.read_value_inner = [](ValueReader& r, const boost::json::value& v, void* p) {
        return Codec<X>::read(r, v, static_cast<T*>(p)->emplace());
      };
    }
    // One test sets both pointers, so a codec that offers write_inline must offer to_value_inline
    // too.
    if constexpr (requires(json::Writer & w, const T& v) { Codec<T>::write_inline(w, v); }) {
      o.write_inline = [](json::Writer& w, const void* p) {
        Codec<T>::write_inline(w, *static_cast<const T*>(p));
      };
      o.to_value_inline = [](boost::json::object& out, const void* p) {
        Codec<T>::to_value_inline(out, *static_cast<const T*>(p));
      };
    }
    if constexpr (DeclaredRecord<T>) o.record = [] { return &table_of<T>(); };
    return o;
  }();
  // The object is a static local, so the tables can keep the plain pointer.
  return &ops;
}

// One entry of a field table; the modifiers return a changed copy.
template <class T, class M>
struct Field {
  // A view, not a copy: give a string literal or text that lives as long as the table.
  std::string_view key;
  M T::*member = nullptr;
  ReadRule read = kIsOptional<M> ? ReadRule::kOptional : ReadRule::kRequired;
  WriteRule write = WriteRule::kAlways;
  std::vector<std::string_view> aliases;
  bool flattened = false;
  // shared_ptr<const void> still destroys the value as an M, since it remembers the deleter from
  // make_shared<const M>. Copies of a Field share the one value.
  std::shared_ptr<const void> default_value;
  std::shared_ptr<const void> compare_value;
  bool (*equal)(const void*, const void*) = nullptr;
  bool (*is_empty)(const void*) = nullptr;

  // Copy-assigns, so `dst` must already be a constructed M; the shared default stays as it was for
  // the next record.
  static void assign(void* dst, const void* src) {
    *static_cast<M*>(dst) = *static_cast<const M*>(src);
  }

  // Of use for std::optional members, whose starting rule is kOptional; others are required
  // already.
  Field required() const {
    return with([](Field& f) { f.read = ReadRule::kRequired; });
  }
  // Absent: the struct's own default member value.
  Field defaulted() const {
    return with([](Field& f) { f.read = ReadRule::kDefaulted; });
  }
  template <class V>
  Field defaulted(V&& v) const {
    Field f = *this;
    f.read = ReadRule::kDefaulted;
    // Converted to M once, when the table is built, so a literal can serve as the default of a
    // std::string member.
    f.default_value = std::make_shared<const M>(std::forward<V>(v));
    return f;
  }
  // Absent gives none, null is refused; left out on writing when none.
  Field omissible() const {
    static_assert(kIsOptional<M>, "omissible fields are optional");
    return with([](Field& f) {
      f.read = ReadRule::kOmissible;
      f.write = WriteRule::kOmitIfNone;
    });
  }
  // Changes the writing side alone; the read rule stays what it was, whereas omissible() sets
  // both.
  Field omit_if_none() const {
    static_assert(kIsOptional<M>, "omit_if_none is for optional fields");
    return with([](Field& f) { f.write = WriteRule::kOmitIfNone; });
  }
  Field omit_if_empty() const {
    Field f = *this;
    f.write = WriteRule::kOmitIfEmpty;
    f.is_empty = [](const void* p) {
      const M& m = *static_cast<const M*>(p);
      if constexpr (kIsOptional<M>) {
        // An optional that holds an empty value counts as empty, so it is left out just as none
        // is, and the two cannot be told apart in the output.
        return !m.has_value() || m->empty();
      } else {
        return m.empty();
      }
    };
    return f;
  }
  template <class V>
  Field omit_if_equal(V&& v) const {
    Field f = *this;
    // A field has one write rule, so of several omit_ modifiers in a chain the last one counts.
    f.write = WriteRule::kOmitIfEqual;
    // Compared with the member's own operator==, so M needs one; for floating point members this
    // means exact equality.
    f.compare_value = std::make_shared<const M>(std::forward<V>(v));
    f.equal = [](const void* a, const void* b) {
      return *static_cast<const M*>(a) == *static_cast<const M*>(b);
    };
    return f;
  }
  // Never read, never written: takes its default on reading.
  Field skip() const {
    return with([](Field& f) {
      f.read = ReadRule::kSkipped;
      f.write = WriteRule::kNever;
    });
  }
  template <class V>
  Field skip(V&& v) const {
    Field f = skip();
    f.default_value = std::make_shared<const M>(std::forward<V>(v));
    return f;
  }
  // May be chained to add several names. `key` itself is not changed by it.
  Field alias(std::string_view a) const {
    Field f = *this;
    f.aliases.push_back(a);
    return f;
  }
  // For members whose codec has the inline functions, such as maps, records and declared enums;
  // for other types these pointers are null in KindOps.
  Field flatten() const {
    return with([](Field& f) { f.flattened = true; });
  }

 private:
  template <class Fn>
  Field with(Fn fn) const {
    // Works on a copy and leaves the original as it was, so modifiers can be chained on a
    // temporary.
    Field f = *this;
    fn(f);
    return f;
  }
};

// T comes from the class that declares the member. For an inherited member that is the base, which
// does not match the record's type in add_to_table, so the declaration fails to compile; list
// members of the record itself.
template <class T, class M>
Field<T, M> field(std::string_view key, M T::*member) {
  Field<T, M> f;
  f.key = key;
  f.member = member;
  return f;
}

// An empty type whose purpose is to select an add_to_table overload. Options set flags on the
// table, so they may stand anywhere among the fields.
struct DenyUnknownFields {};
inline DenyUnknownFields deny_unknown_fields() { return {}; }
// The refusal of an unknown field lists the keys as "one of `a`, `b`, ..." whatever their
// number, as records with more fields do.
struct UnknownFieldsOneOf {};
inline UnknownFieldsOneOf unknown_fields_one_of() { return {}; }
struct OptionalTail {};
// The array form may stop before trailing optional fields, which then read as absent.
inline OptionalTail optional_tail() { return {}; }

template <class T, class M>
void add_to_table(RecordTable& t, const T& probe, const Field<T, M>& f) {
  FieldInfo info;
  info.key = f.key;
  info.aliases = f.aliases;
  // Measured on a real object, because offsetof cannot take a pointer to member. If a record
  // starts with a 4-byte integer followed by a member aligned to 8, the second gets offset 8;
  // adding this to a record's address gives the member.
  info.offset = static_cast<std::size_t>(reinterpret_cast<const char*>(&(probe.*f.member)) -
                                         reinterpret_cast<const char*>(&probe));
  info.ops = kind_ops<M>();
  info.read = f.read;
  info.write = f.write;
  info.flatten = f.flattened;
  info.default_value = f.default_value;
  if (f.default_value) info.assign = &Field<T, M>::assign;
  info.compare_value = f.compare_value;
  info.equal = f.equal;
  info.is_empty = f.is_empty;
  // Filled by type and not by rule. The static_asserts in Field keep kOmitIfNone to optional
  // members, so that rule always finds a function here.
  if constexpr (kIsOptional<M>) {
    info.is_none = [](const void* p) { return !static_cast<const M*>(p)->has_value(); };
  }
  // The order of the vector is the order in which the fields were listed, and records are written
  // in that order.
  t.fields.push_back(std::move(info));
}
template <class T>
void add_to_table(RecordTable& t, const T&, DenyUnknownFields) {
  t.deny_unknown = true;
}
template <class T>
void add_to_table(RecordTable& t, const T&, UnknownFieldsOneOf) {
  t.unknown_one_of = true;
}
template <class T>
void add_to_table(RecordTable& t, const T&, OptionalTail) {
  t.optional_tail = true;
}

template <class T, class... Items>
RecordTable make_record_table(std::string_view name, const Items&... items) {
  static_assert(std::is_default_constructible_v<T>, "records are default constructible");
  RecordTable t;
  t.name = name;
  // Exists just to measure member offsets. It is built once per table, so the record's default
  // constructor runs here even if no record is ever read.
  const T probe{};
  (add_to_table(t, probe, items), ...);
  // Has to follow the fold above, which adds the fields and options from left to right.
  finish_record_table(t);
  return t;
}

// String enums over an enum class.
template <class E>
struct EnumName {
  E value;
  std::string_view name;
  bool is_other = false;
};
template <class E>
requires std::is_enum_v<E> EnumName<E> value(E v, std::string_view name) { return {v, name}; }
// The fallback: any unknown name reads as this value.
template <class E>
requires std::is_enum_v<E> EnumName<E> other(E v, std::string_view name) { return {v, name, true}; }

// Option of a string enum: {"name": {}} reads as "name", beside {"name": null}.
struct EmptyObjectUnit {};
inline EmptyObjectUnit empty_object_unit() { return {}; }

template <class E, class... Items>
EnumTable make_string_enum(std::string_view name, const Items&... items) {
  EnumTable t;
  t.name = name;
  // Marks that the enumerator is reached through get_scalar and set_scalar. The std::variant
  // functions stay null for such a table, and `form` keeps its first value, kExternal.
  t.scalar = true;
  auto add = [&t]<class Item>(const Item& item) {
    if constexpr (std::is_same_v<Item, EmptyObjectUnit>) {
      t.unit_takes_empty_object = true;
      return;
    } else {
      VariantInfo v;
      v.name = item.name;
      v.other = item.is_other;
      t.variants.push_back(std::move(v));
      // Pushed in the same step as the variant to keep the two vectors the same length and order.
      t.values.push_back(static_cast<std::int64_t>(item.value));
    }
  };
  (add(items), ...);
  t.get_scalar = [](const void* p) { return static_cast<std::int64_t>(*static_cast<const E*>(p)); };
  // The casts here and in get_scalar undo each other: an enumerator above the signed 64-bit range
  // wraps to a negative number and comes back unchanged.
  t.set_scalar = [](void* p, std::int64_t v) { *static_cast<E*>(p) = static_cast<E>(v); };
  finish_enum_table(t);
  return t;
}

// Enums over a std::variant whose alternatives are the variants' contents.
template <class Alt, VariantShape kShape>
struct VariantDecl {
  std::string_view name;
  std::string_view type_name;
  bool is_other = false;
  // Returns a marked copy, so it is written after the declaration:
  // newtype_variant<X>("x").other().
  VariantDecl other() const {
    VariantDecl d = *this;
    d.is_other = true;
    return d;
  }
};
// A variant without content; `type_name` is V of "unit variant Z::V" (by default the name
// with its first letter and each letter after '_' or '-' in upper case).
template <class Alt>
VariantDecl<Alt, VariantShape::kUnit> unit_variant(std::string_view name,
                                                   std::string_view type_name = {}) {
  return {name, type_name};
}
// A variant holding one value of any kind.
template <class Alt>
VariantDecl<Alt, VariantShape::kNewtype> newtype_variant(std::string_view name,
                                                         std::string_view type_name = {}) {
  return {name, type_name};
}
// A variant with fields: Alt is a record; its declared name is V of "struct variant Z::V".
template <class Alt>
VariantDecl<Alt, VariantShape::kStruct> struct_variant(std::string_view name) {
  static_assert(DeclaredRecord<Alt>, "a struct variant holds a declared record");
  // The type name is left empty because make_variant_enum takes it from the record table of Alt.
  return {name, {}};
}

template <class T>
inline constexpr bool kIsTuple = false;
template <class... Xs>
inline constexpr bool kIsTuple<std::tuple<Xs...>> = true;

// A variant with unnamed elements: Alt is a std::tuple, held as a JSON array; `type_name` is
// V of "tuple variant Z::V with M elements" (by default formed as for unit variants).
template <class Alt>
VariantDecl<Alt, VariantShape::kTuple> tuple_variant(std::string_view name,
                                                     std::string_view type_name = {}) {
  static_assert(kIsTuple<Alt>, "a tuple variant holds a std::tuple");
  return {name, type_name};
}

struct FormDecl {
  EnumForm form;
  std::string_view tag;
  std::string_view content;
};
// Its own type, so that variants the form cannot hold are refused when the enum is declared.
struct InternalFormDecl : FormDecl {};
inline FormDecl externally_tagged() { return {EnumForm::kExternal, {}, {}}; }
inline InternalFormDecl internally_tagged(std::string_view tag) {
  // The inner braces initialise the FormDecl base of the aggregate.
  return {{EnumForm::kInternal, tag, {}}};
}
inline FormDecl adjacently_tagged(std::string_view tag, std::string_view content) {
  return {EnumForm::kAdjacent, tag, content};
}
inline FormDecl untagged() { return {EnumForm::kUntagged, {}, {}}; }

// An internally tagged enum writes a variant's content beside the tag, as keys of the same
// object: only content made of keys (a record, a map of text to values) has such a form.
// Elements without keys (a tuple, a plain value, an array) could be neither written nor read
// back there.
template <class Alt, VariantShape kShape>
inline constexpr bool kFitsInternalForm = kShape == VariantShape::kUnit ||
                                          kShape == VariantShape::kStruct ||
                                          (kShape == VariantShape::kNewtype &&
                                           requires(json::Writer & w, const Alt& a) {
                                             // Asks whether the codec offers write_inline: those
                                             // of maps and records do, those of std::string,
                                             // std::vector and std::optional do not.
                                             Codec<Alt>::write_inline(w, a);
                                           });

std::string variant_type_name(std::string_view name);

// Walks the alternatives until the type matches: for B in std::variant<A, B, C>, I = 0 fails and I
// = 1 is returned. A type listed twice is found at its first place, and one not listed stops the
// build.
template <class Alt, class V, std::size_t I = 0>
constexpr std::size_t alternative_index() {
  static_assert(I < std::variant_size_v<V>, "not an alternative of the variant");
  if constexpr (std::is_same_v<std::variant_alternative_t<I, V>, Alt>) {
    return I;
  } else {
    return alternative_index<Alt, V, I + 1>();
  }
}

template <class V, std::size_t... I>
void bind_variant(EnumTable& t, std::index_sequence<I...>) {
  using Emplace = void* (*)(void*);
  using Get = const void* (*)(const void*);
  // emplace<I>() needs its index at compile time, so there is one small function per alternative,
  // and the index known at run time picks from the array. The same holds for kGet.
  static constexpr Emplace kEmplace[] = {
      [](void* p) -> void* { return &static_cast<V*>(p)->template emplace<I>(); }...};
  static constexpr Get kGet[] = {
      [](const void* p) -> const void* { return std::get_if<I>(static_cast<const V*>(p)); }...};
  // A variant left without a value by an exception gives std::variant_npos, which is no valid
  // index for `get`.
  t.active = [](const void* p) { return static_cast<const V*>(p)->index(); };
  t.emplace = [](void* p, std::size_t i) { return kEmplace[i](p); };
  t.get = [](const void* p, std::size_t i) { return kGet[i](p); };
}

template <class Tup>
struct TupleCodec;
template <class... Xs>
struct TupleCodec<std::tuple<Xs...>> {
  using Tup = std::tuple<Xs...>;
  static constexpr std::size_t kSize = sizeof...(Xs);

  template <std::size_t... I>
  static bool elements_text(json::TextReader& r, Tup& out, const std::string& expecting,
                            std::index_sequence<I...>) {
    bool first = true;
    // Guards the fold below: once an element fails, `ok &&` keeps the later ones from being read,
    // so the first error stands and the reader does not move on.
    bool ok = true;
    // The index arrives as a type, since std::get and std::tuple_element_t need it at compile
    // time.
    auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
      int next = r.next_element(first);
      if (next < 0) return false;
      // J elements were read before the end, so a tuple of two given [1] reports length 1.
      if (next == 0) return r.fail(fmt_length(J, expecting));
      return Codec<std::tuple_element_t<J, Tup>>::read(r, std::get<J>(out));
    };
    ((ok = ok && one(std::integral_constant<std::size_t, I>())), ...);
    return ok;
  }
  static bool read_text(json::TextReader& r, void* p, const std::string& expecting) {
    char open;
    if (!r.begin(true, false, expecting, open)) return false;
    if (!elements_text(r, *static_cast<Tup*>(p), expecting, std::index_sequence_for<Xs...>())) {
      // Covers a failed element and an array that ended early alike, as in the std::array codec.
      r.settle('[');
      return false;
    }
    r.leave();
    if (r.buffered()) return text_array_rest(r, kSize);
    return r.end_array();
  }
  template <std::size_t... I>
  static bool elements_value(ValueReader& r, const boost::json::array& a, Tup& out,
                             const std::string& expecting, std::index_sequence<I...>) {
    bool ok = true;
    auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
      // Must come before a[J], which does not check its index.
      if (J >= a.size()) return r.fail(fmt_length(J, expecting));
      return Codec<std::tuple_element_t<J, Tup>>::read(r, a[J], std::get<J>(out));
    };
    ((ok = ok && one(std::integral_constant<std::size_t, I>())), ...);
    return ok;
  }
  static bool read_value(ValueReader& r, const boost::json::value& v, void* p,
                         const std::string& expecting) {
    const boost::json::array* a = v.if_array();
    if (!a) return value_invalid_type(r, v, expecting);
    if (!elements_value(r, *a, *static_cast<Tup*>(p), expecting, std::index_sequence_for<Xs...>()))
      return false;
    // Reached when all elements were good, so a wrong element is reported before a wrong length.
    if (a->size() > kSize) return value_array_too_long(r, a->size(), kSize);
    return true;
  }
  static void write(json::Writer& w, const void* p) {
    w.begin_array();
    // The two packs expand together, pairing each element with the codec of its own type, and the
    // comma fold keeps the order of the tuple.
    std::apply([&w](const Xs&... e) { (Codec<Xs>::write(w, e), ...); },
               *static_cast<const Tup*>(p));
    w.end_array();
  }
  static void to_value(boost::json::value& out, const void* p) {
    auto& a = out.emplace_array();
    a.reserve(kSize);
    std::apply([&a](const Xs&... e) { (Codec<Xs>::to_value(a.emplace_back(nullptr), e), ...); },
               *static_cast<const Tup*>(p));
  }
  // Shared by both readers, so text and free values give the same wording.
  static std::string fmt_length(std::size_t at, const std::string& expecting) {
    return "invalid length " + std::to_string(at) + ", expected " + expecting;
  }
};

template <class Tup>
const TupleOps* tuple_ops() {
  // The initialisers follow the member order of TupleOps; change the two together.
  static const TupleOps ops{TupleCodec<Tup>::kSize, &TupleCodec<Tup>::read_text,
                            &TupleCodec<Tup>::read_value, &TupleCodec<Tup>::write,
                            &TupleCodec<Tup>::to_value};
  return &ops;
}

template <class V, class Form, class... Decls>
EnumTable make_variant_enum(std::string_view name, Form form, const Decls&... decls) {
  static_assert(std::is_base_of_v<FormDecl, Form>, "the form is one of the *_tagged() calls");
  EnumTable t;
  t.name = name;
  t.form = form.form;
  t.tag = form.tag;
  t.content = form.content;
  auto add = [&t]<class Alt, VariantShape kShape>(const VariantDecl<Alt, kShape>& d) {
    if constexpr (std::is_same_v<Form, InternalFormDecl>) {
      static_assert(kFitsInternalForm<Alt, kShape>,
                    "an internally tagged enum holds unit variants, struct variants and newtype "
                    "variants of a record or a map: other content has no keys to stand beside "
                    "the tag");
    }
    VariantInfo v;
    v.name = d.name;
    v.shape = kShape;
    // Looked up by type, so the declarations may be listed in another order than the alternatives.
    v.alt = alternative_index<Alt, V>();
    if constexpr (kShape == VariantShape::kTuple) {
      // std::tuple has no Codec; its functions go through TupleOps because they need the variant's
      // expecting text.
      v.tuple = tuple_ops<Alt>();
    } else if constexpr (requires(json::Writer & w, const Alt& a) { Codec<Alt>::write(w, a); }) {
      // An alternative without a codec is passed over and leaves `ops` null. That suits an empty
      // unit type; content that is to be read or written needs a codec.
      v.ops = kind_ops<Alt>();
    }
    v.other = d.is_other;
    if constexpr (kShape == VariantShape::kStruct) {
      // Builds the record table of Alt if it does not exist yet, while this enum's table is still
      // in the making.
      v.type_name = std::string(table_of<Alt>().name);
    } else {
      v.type_name = d.type_name.empty() ? variant_type_name(d.name) : std::string(d.type_name);
    }
    t.variants.push_back(std::move(v));
  };
  (add(decls), ...);
  // Covers all alternatives, also those with no declaration above, so each one must be default
  // constructible.
  bind_variant<V>(t, std::make_index_sequence<std::variant_size_v<V>>());
  finish_enum_table(t);
  return t;
}

}  // namespace record

// Reads a record (or any codec kind) from JSON text: keys in text order, errors with their
// position. Only whitespace may follow the value.
template <class T>
Result<T> from_json_text(std::string_view text) {
  json::TextReader reader(text);
  T out{};
  if (!record::Codec<T>::read(reader, out)) {
    // Has to run before error() is taken. A failure of finish() below goes out without it.
    reader.fix_position();
    return fail(reader.error());
  }
  // A good value followed by more text, such as `{} x`, fails here, and the value already read is
  // dropped.
  if (!reader.finish()) return fail(reader.error());
  return out;
}

// Reads from a free value: object keys in ascending byte order, errors without position.
template <class T>
Result<T> from_json_value(const boost::json::value& value) {
  // `buffered` stays false, as this is a direct read and not content held for an enum.
  record::ValueReader reader;
  T out{};
  // The reader is local and finished with, so its message can be moved out.
  if (!record::Codec<T>::read(reader, value, out)) return fail(std::move(reader.message));
  return out;
}

// Writes in declaration order through the one JSON writer.
template <class T>
std::string to_json_text(const T& value, json::Style style = json::Style::kCompact) {
  // Declared before the writer, which is given this string to fill, so that the string outlives
  // it.
  std::string out;
  json::Writer writer(out, style);
  record::Codec<T>::write(writer, value);
  return out;
}

// The limits of a free value apply: NaN and infinities become null, and a Uint128 above 64 bits
// becomes a double. Text output by to_json_text does not go through this step.
template <class T>
boost::json::value to_json_value(const T& value) {
  boost::json::value out;
  record::Codec<T>::to_value(out, value);
  return out;
}

}  // namespace nuvra

// Declares the field table of record `Type`, named `Name` in error texts. Put it in the
// namespace of the type; the arguments are field(...) entries and record options:
//   NUVRA_RECORD(Brand, "Brand", field("setId", &T::set_id), field("note", &T::note).defaulted());
#define NUVRA_RECORD(Type, Name, ...)                                                       \
  [[maybe_unused]] inline const ::nuvra::record::RecordTable& nuvra_record_table(Type*) {   \
    using T = Type;                                                                         \
    using namespace ::nuvra::record;                                                        \
    static const RecordTable table = make_record_table<T>(Name __VA_OPT__(, ) __VA_ARGS__); \
    return table;                                                                           \
  }

// A string enum over an enum class: NUVRA_STRING_ENUM(Kind, "Kind", value(Kind::kA, "a"), ...).
#define NUVRA_STRING_ENUM(Type, Name, ...)                                            \
  [[maybe_unused]] inline const ::nuvra::record::EnumTable& nuvra_enum_table(Type*) { \
    using namespace ::nuvra::record;                                                  \
    static const EnumTable table = make_string_enum<Type>(Name, __VA_ARGS__);         \
    return table;                                                                     \
  }

// An enum over a std::variant: NUVRA_ENUM(Op, "Op", internally_tagged("type"),
//   struct_variant<AddActor>("addActor"), unit_variant<Reset>("reset"));
// Put it in the namespace of one of the alternatives.
#define NUVRA_ENUM(Type, Name, Form, ...)                                             \
  [[maybe_unused]] inline const ::nuvra::record::EnumTable& nuvra_enum_table(Type*) { \
    using namespace ::nuvra::record;                                                  \
    static const EnumTable table = make_variant_enum<Type>(Name, Form, __VA_ARGS__);  \
    return table;                                                                     \
  }
