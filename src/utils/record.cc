// The record codec engine: records in object and positional form, the five enum forms, and
// plain values read from free values, with the codec's error texts.
#include "utils/record.h"
#include "utils/record_one_of.h"

#include <algorithm>
#include <cstring>

#include <fmt/core.h>

namespace nuvra::record {
namespace {

// Reads and writes C++ objects by walking tables that describe them, so the same functions serve
// any record or enum. Fields are reached as byte offsets from a void pointer, and work that
// depends on the field's type goes through `ops`. A table must have passed finish_record_table or
// finish_enum_table first, since key lookup and error texts are made there. Reading has two
// parallel paths, from JSON text and from boost::json values, and a rule changed in one belongs in
// the other. After a false return the object may be partly filled.
char* member_of(void* obj, const FieldInfo& f) { return static_cast<char*>(obj) + f.offset; }
const char* member_of(const void* obj, const FieldInfo& f) {
  return static_cast<const char*>(obj) + f.offset;
}

// Scans `lookup`, where keys and aliases both lead to a field's index. Skipped and flattened
// fields are not entered there, so their names come back as -1 like any unknown key.
int find_field(const RecordTable& t, std::string_view key) {
  for (const auto& [k, i] : t.lookup) {
    if (k.size() == key.size() && std::memcmp(k.data(), key.data(), key.size()) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::string unknown_field(const RecordTable& t, std::string_view key) {
  if (t.unknown_expected.empty())
    return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, t.unknown_expected);
}

// With length 5 and 3 taken the text is "invalid length 5, expected 3 elements in sequence"; one
// taken gives the singular.
std::string in_sequence(std::size_t length, std::size_t taken) {
  return fmt::format("invalid length {}, expected {} in sequence", length,
                     taken == 1 ? std::string("1 element") : fmt::format("{} elements", taken));
}

// Settles the fields that were not given; false with the missing-field text for the first
// absent required one.
bool settle_absent(const RecordTable& t, void* obj, const std::vector<char>& seen,
                   std::string& missing) {
  for (std::size_t i = 0; i < t.fields.size(); ++i) {
    const FieldInfo& f = t.fields[i];
    // Flattened fields are filled from the leftover members after this step, so being unseen says
    // nothing about them yet.
    if (seen[i] || f.flatten) continue;
    switch (f.read) {
      case ReadRule::kRequired:
        missing = fmt::format("missing field `{}`", f.key);
        return false;
      case ReadRule::kDefaulted:
      case ReadRule::kSkipped:
        // Without a stored default the field keeps the value the object already holds.
        if (f.default_value) f.assign(member_of(obj, f), f.default_value.get());
        break;
      case ReadRule::kOptional:
      case ReadRule::kOmissible:
        break;
    }
  }
  return true;
}

// Declared ahead because it and flattened_claim call each other to reach flattened fields inside
// flattened records.
bool flatten_claims(const FieldInfo& f, std::string_view key);

// Whether one of the record's flattened fields takes `key`.
bool flattened_claim(const RecordTable& t, std::string_view key) {
  for (const FieldInfo& f : t.fields) {
    if (f.flatten && flatten_claims(f, key)) return true;
  }
  return false;
}

// Keys a flattened record claims (its own, and those its flattened fields claim); a
// flattened map claims every key left.
bool flatten_claims(const FieldInfo& f, std::string_view key) {
  const RecordTable* inner = f.ops->record ? f.ops->record() : nullptr;
  // A type with no record table behind it counts as taking any key, which is why the null test
  // must come before the lookups that use `inner`.
  return !inner || find_field(*inner, key) >= 0 ||
         (inner->has_flatten && flattened_claim(*inner, key));
}

// The keys accepted at a record's level: its own, a flattened record's in its place.
void level_names(const RecordTable& t, std::vector<std::string_view>& names) {
  for (const FieldInfo& f : t.fields) {
    if (f.read == ReadRule::kSkipped) continue;
    if (f.flatten) {
      // A flattened map has no fixed keys, so it adds no name to the list.
      if (f.ops->record) level_names(*f.ops->record(), names);
      continue;
    }
    names.push_back(f.key);
    for (auto a : f.aliases) names.push_back(a);
  }
}

// A member that no field of the record took: its decoded key and the range of its value in the
// reader's text, kept so that the value can be read later. `taken` marks one that a flattened
// record has used, which hides it from the flattened fields after it.
struct Leftover {
  std::string key;
  std::size_t begin;
  std::size_t end;
  bool taken = false;
};

// Builds a small JSON object for each flattened field from the leftovers it claims and reads the
// field from that. If `a` and `b` are left and the field claims `b`, its text is {"b":...}; with
// nothing claimed it is {}, so the field's own rules decide whether that is enough.
bool read_flattened_text(json::TextReader& r, const RecordTable& t, void* obj,
                         std::vector<Leftover>& leftovers) {
  for (const FieldInfo& f : t.fields) {
    if (!f.flatten) continue;
    std::string text = "{";
    bool any = false;
    for (auto& l : leftovers) {
      if (l.taken || !flatten_claims(f, l.key)) continue;
      // A map does not use up the members it takes, so a flattened record declared after it still
      // finds its own.
      if (f.ops->record) l.taken = true;
      if (any) text.push_back(',');
      any = true;
      // The key was stored decoded and has to become a JSON string again; the value is copied just
      // as it stood in the source.
      json::append_string(text, l.key);
      text.push_back(':');
      text.append(r.text().substr(l.begin, l.end - l.begin));
    }
    text.push_back('}');
    // `text` must live as long as this child reads from it. The child's message is passed up to
    // `r`, since the caller knows nothing of the child.
    json::TextReader child(text, r.depth_budget());
    child.set_buffered(true);
    if (!f.ops->read_text(child, member_of(obj, f))) return r.fail(child.message());
  }
  return true;
}

// Reads the members after the opening brace in whatever order they come. A known key is read into
// its field at once, an unknown one is skipped, refused or kept as a leftover. Absent fields and
// flattened ones can be settled only after the closing brace, when it is known what was given.
bool read_object_text(json::TextReader& r, const RecordTable& t, void* obj,
                      std::string_view skip_tag) {
  std::vector<char> seen(t.fields.size(), 0);
  std::vector<Leftover> leftovers;
  bool first = true;
  for (;;) {
    std::string_view key;
    int next = r.next_key(first, key);
    if (next < 0) return false;
    if (next == 0) break;
    int index = find_field(t, key);
    if (index < 0) {
      // The tag of an internally tagged enum stands among the record's own members. It is passed
      // over here, before a record that denies unknown keys could refuse it.
      if (!skip_tag.empty() && key == skip_tag) {
        if (!r.colon() || !r.skip_value()) return false;
        continue;
      }
      if (t.has_flatten) {
        // Refused only once no flattened field takes it.
        if (t.deny_unknown && !flattened_claim(t, key)) return r.fail(unknown_field(t, key));
        // The value is captured unread, since the type that will read it is decided when the
        // flattened fields take their share.
        Leftover l{std::string(key), 0, 0};
        if (!r.colon() || !r.capture_value(l.begin, l.end)) return false;
        leftovers.push_back(std::move(l));
        continue;
      }
      if (t.deny_unknown) return r.fail(unknown_field(t, key));
      if (!r.colon() || !r.skip_value()) return false;
      continue;
    }
    const FieldInfo& f = t.fields[static_cast<std::size_t>(index)];
    // `seen` goes by field index, so a key together with its alias is a duplicate too, and the
    // text names the main key.
    if (seen[static_cast<std::size_t>(index)]) {
      return r.fail(fmt::format("duplicate field `{}`", f.key));
    }
    seen[static_cast<std::size_t>(index)] = 1;
    if (!r.colon()) return false;
    bool ok = f.read == ReadRule::kOmissible ? f.ops->read_text_inner(r, member_of(obj, f))
                                             : f.ops->read_text(r, member_of(obj, f));
    if (!ok) return false;
  }
  std::string missing;
  // Comes before the flattened part, so a missing field of the record itself is reported ahead of
  // an error inside a flattened one.
  if (!settle_absent(t, obj, seen, missing)) return r.fail(std::move(missing));
  if (t.has_flatten) return read_flattened_text(r, t, obj, leftovers);
  return true;
}

// Fills the fields by position. `n` counts the fields settled so far and is the length an error
// reports: one element for two required fields of a plain record gives "invalid length 1, expected
// struct X with 2 elements".
bool read_array_text(json::TextReader& r, const RecordTable& t, void* obj,
                     const std::string& positional, bool skip_first) {
  bool first = true;
  if (skip_first) {
    // The first element is the enum's tag, which the caller has already read; an empty array fails
    // here.
    if (r.next_element(first) != 1 || !r.skip_value()) return false;
  }
  bool ended = false;
  std::size_t n = 0;
  for (const FieldInfo& f : t.fields) {
    if (f.read == ReadRule::kSkipped) {
      // A skipped field takes no element, so the next element goes to the field after it.
      if (f.default_value) f.assign(member_of(obj, f), f.default_value.get());
      continue;
    }
    if (!ended) {
      int next = r.next_element(first);
      if (next < 0) return false;
      // Remembered so that the reader is not asked for another element once the array has closed.
      ended = next == 0;
    }
    if (ended) {
      // The array may stop early in front of fields that can do without a value. A plain optional
      // field is one of them just when the record sets optional_tail; otherwise its element must
      // be there, even if null.
      if (f.read == ReadRule::kDefaulted || f.read == ReadRule::kOmissible ||
          (t.optional_tail && f.read == ReadRule::kOptional)) {
        if (f.default_value) f.assign(member_of(obj, f), f.default_value.get());
        ++n;
        continue;
      }
      return r.fail(fmt::format("invalid length {}, expected {}", n, positional));
    }
    bool ok = f.read == ReadRule::kOmissible ? f.ops->read_text_inner(r, member_of(obj, f))
                                             : f.ops->read_text(r, member_of(obj, f));
    if (!ok) return false;
    ++n;
  }
  // Elements beyond the last field are left in the reader; read_record_text deals with them.
  return true;
}

// Does for values what read_flattened_text does for text. The leftovers point into the object
// being read, which must stay unchanged meanwhile, so members are copied into `part` and the marks
// are kept in a separate vector.
bool read_flattened_value(ValueReader& r, const RecordTable& t, void* obj,
                          std::vector<const boost::json::key_value_pair*>& leftovers) {
  std::vector<char> taken(leftovers.size(), 0);
  for (const FieldInfo& f : t.fields) {
    if (!f.flatten) continue;
    boost::json::value part(boost::json::object_kind);
    auto& o = part.get_object();
    for (std::size_t i = 0; i < leftovers.size(); ++i) {
      if (taken[i] || !flatten_claims(f, leftovers[i]->key())) continue;
      // As with text, a record uses up its members while a map leaves them for later fields.
      if (f.ops->record) taken[i] = 1;
      o.insert_or_assign(leftovers[i]->key(), leftovers[i]->value());
    }
    ValueReader child;
    child.buffered = true;
    if (!f.ops->read_value(child, part, member_of(obj, f))) return r.fail(child.message);
  }
  return true;
}

}  // namespace

// `a` and `b` give "one of `a`, `b`"; callers see to it that the list is not empty, since the
// opening words are written regardless.
std::string one_of_list(const std::vector<std::string_view>& names) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// The wording depends on the count: one name stands alone, two are joined by "or", three or more
// become a "one of" list.
std::string name_list(const std::vector<std::string_view>& names) {
  if (names.empty()) return {};
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  return one_of_list(names);
}

// Derives the lookup list, the element count and the error texts from the declared fields. It is
// meant to run once per table: the count is reset but `lookup` is appended to, so a second run
// would enter the keys twice.
void finish_record_table(RecordTable& t) {
  t.expecting = fmt::format("struct {}", t.name);
  std::vector<std::string_view> names;
  t.read_count = 0;
  for (std::size_t i = 0; i < t.fields.size(); ++i) {
    const FieldInfo& f = t.fields[i];
    if (f.flatten) t.has_flatten = true;
    // A skipped field's key then counts as unknown in the input, and a flattened field has no key
    // of its own at this level. Neither counts as an element of the positional form.
    if (f.read == ReadRule::kSkipped || f.flatten) continue;
    ++t.read_count;
    t.lookup.emplace_back(f.key, static_cast<std::uint32_t>(i));
    names.push_back(f.key);
    for (auto a : f.aliases) {
      t.lookup.emplace_back(a, static_cast<std::uint32_t>(i));
      names.push_back(a);
    }
  }
  // A record that refuses unknown keys must also name those its flattened records accept. The list
  // is built again from the start, so that they appear at the place of the flattened field and not
  // at the end.
  if (t.has_flatten && t.deny_unknown) {
    names.clear();
    level_names(t, names);
  }
  // unknown_one_of asks for the "one of" wording even for one or two names. With no names the text
  // stays empty, which is how unknown_field knows to say that there are no fields.
  t.unknown_expected = t.unknown_one_of && !names.empty() ? one_of_list(names) : name_list(names);
  t.positional_expecting =
      fmt::format("{} with {} element{}", t.expecting, t.read_count, t.read_count == 1 ? "" : "s");
}

// Drops "_" and "-" and raises the letter after them: "set_id" gives "SetId". Just a to z are
// raised, and a leading digit uses up the raise, so "3d_x" gives "3dX".
std::string variant_type_name(std::string_view name) {
  std::string out;
  bool upper = true;
  for (char c : name) {
    if (c == '_' || c == '-') {
      upper = true;
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

// Prepares the error texts of an enum and its variants. A struct variant's text uses read_count
// from its record table, so `record()` has to return a finished table.
void finish_enum_table(EnumTable& t) {
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < t.variants.size(); ++i) {
    VariantInfo& v = t.variants[i];
    names.push_back(v.name);
    // find_variant gives this index for a name the table lacks, so such an enum accepts unknown
    // names. If several variants are marked, the last one counts.
    if (v.other) t.fallback = static_cast<int>(i);
    if (v.shape == VariantShape::kStruct) {
      const RecordTable& rec = *v.ops->record();
      v.names.expecting = fmt::format("struct variant {}::{}", t.name, v.type_name);
      v.names.positional_expecting = fmt::format("{} with {} element{}", v.names.expecting,
                                                 rec.read_count, rec.read_count == 1 ? "" : "s");
    } else if (v.shape == VariantShape::kTuple) {
      // The one expecting text of a tuple variant, for a wrong type and a short array alike.
      v.names.expecting = fmt::format("tuple variant {}::{} with {} element{}", t.name, v.type_name,
                                      v.tuple->size, v.tuple->size == 1 ? "" : "s");
      v.names.positional_expecting = v.names.expecting;
    }
  }
  t.names_list = name_list(names);
  switch (t.form) {
    case EnumForm::kExternal:
      t.expecting = fmt::format("enum {}", t.name);
      break;
    case EnumForm::kInternal:
      t.expecting = fmt::format("internally tagged enum {}", t.name);
      break;
    case EnumForm::kAdjacent:
      t.expecting = fmt::format("adjacently tagged enum {}", t.name);
      break;
    case EnumForm::kUntagged:
      t.expecting = fmt::format("untagged enum {}", t.name);
      break;
  }
}

// Reads a record from an object or an array, whichever opens. `names` replaces the record's own
// error texts when it is the body of an enum variant, and a non-empty `skip_tag` says that the
// enum's tag is still in the input, as a member or as the first element.
bool read_record_text(json::TextReader& r, const RecordTable& t, void* obj,
                      const VariantNames* names, std::string_view skip_tag) {
  const std::string& expecting = names ? names->expecting : t.expecting;
  char open;
  // The array form is allowed just for records without flattened fields, since a flattened field
  // has no position.
  if (!r.begin(!t.has_flatten, true, expecting, open)) return false;
  bool ok =
      open == '{'
          ? read_object_text(r, t, obj, skip_tag)
          : read_array_text(r, t, obj, names ? names->positional_expecting : t.positional_expecting,
                            !skip_tag.empty());
  if (!ok) {
    r.settle(open);
    return false;
  }
  r.leave();
  if (open == '{') return r.end_object();
  // A buffered reader counts what is left so that the error can give the whole length; otherwise
  // end_array meets the surplus itself.
  if (r.buffered()) return text_array_rest(r, t.read_count);
  return r.end_array();
}

// With 2 elements taken and 3 more waiting it fails with "invalid length 5, expected 2 elements in
// sequence"; with none waiting it closes the array.
bool text_array_rest(json::TextReader& r, std::size_t taken) {
  std::size_t remaining;
  if (!r.count_rest(remaining)) return false;
  if (remaining == 0) return r.end_array();
  return r.fail(in_sequence(taken + remaining, taken));
}

// Gives the members in ascending key order, so which error is met first does not depend on how the
// object was built. The pointers lead into `o` and hold as long as it is not changed.
std::vector<const boost::json::key_value_pair*> sorted_entries(const boost::json::object& o) {
  std::vector<const boost::json::key_value_pair*> out;
  out.reserve(o.size());
  for (const auto& kv : o) out.push_back(&kv);
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  return out;
}

// The counterpart of read_record_text for a value already in memory: objects are read by key,
// arrays by position, with the same rules for absent fields, tags and leftovers.
bool read_record_value(ValueReader& r, const boost::json::value& v, const RecordTable& t, void* obj,
                       const VariantNames* names, std::string_view skip_tag) {
  const std::string& expecting = names ? names->expecting : t.expecting;
  if (const auto* o = v.if_object()) {
    std::vector<char> seen(t.fields.size(), 0);
    std::vector<const boost::json::key_value_pair*> leftovers;
    for (const auto* kv : sorted_entries(*o)) {
      std::string_view key = kv->key();
      int index = find_field(t, key);
      if (index < 0) {
        if (!skip_tag.empty() && key == skip_tag) continue;
        // Without deny_unknown a key that no flattened field claims is kept as well and simply not
        // picked up later. With it, a claimed key is kept and an unclaimed one goes on to the
        // error below.
        if (t.has_flatten && !(t.deny_unknown && !flattened_claim(t, key))) {
          leftovers.push_back(kv);
          continue;
        }
        if (t.deny_unknown) return r.fail(unknown_field(t, key));
        continue;
      }
      const FieldInfo& f = t.fields[static_cast<std::size_t>(index)];
      // An object holds a key once, so what this catches is a key given together with its alias,
      // or two aliases of the same field.
      if (seen[static_cast<std::size_t>(index)]) {
        return r.fail(fmt::format("duplicate field `{}`", f.key));
      }
      seen[static_cast<std::size_t>(index)] = 1;
      bool ok = f.read == ReadRule::kOmissible
                    ? f.ops->read_value_inner(r, kv->value(), member_of(obj, f))
                    : f.ops->read_value(r, kv->value(), member_of(obj, f));
      if (!ok) return false;
    }
    std::string missing;
    if (!settle_absent(t, obj, seen, missing)) return r.fail(std::move(missing));
    if (t.has_flatten) return read_flattened_value(r, t, obj, leftovers);
    return true;
  }
  const auto* a = v.if_array();
  // As in text, an array cannot stand for a record with flattened fields.
  if (!a || t.has_flatten) return value_invalid_type(r, v, expecting);
  const std::string& positional = names ? names->positional_expecting : t.positional_expecting;
  // `at` is the index in the array and starts behind the tag if there is one; `n` counts fields,
  // so the lengths in errors leave the tag out.
  std::size_t at = skip_tag.empty() ? 0 : 1;
  std::size_t n = 0;
  for (const FieldInfo& f : t.fields) {
    if (f.read == ReadRule::kSkipped) {
      if (f.default_value) f.assign(member_of(obj, f), f.default_value.get());
      continue;
    }
    if (at >= a->size()) {
      if (f.read == ReadRule::kDefaulted || f.read == ReadRule::kOmissible ||
          (t.optional_tail && f.read == ReadRule::kOptional)) {
        if (f.default_value) f.assign(member_of(obj, f), f.default_value.get());
        ++n;
        continue;
      }
      return r.fail(fmt::format("invalid length {}, expected {}", n, positional));
    }
    const auto& e = (*a)[at++];
    bool ok = f.read == ReadRule::kOmissible ? f.ops->read_value_inner(r, e, member_of(obj, f))
                                             : f.ops->read_value(r, e, member_of(obj, f));
    if (!ok) return false;
    ++n;
  }
  // The tag is taken off both numbers. For a tag and 3 fields, an array of 5 ends with `at` 4, and
  // the lengths passed on are 4 and 3.
  std::size_t base = skip_tag.empty() ? 0 : 1;
  if (a->size() > at) return value_array_too_long(r, a->size() - base, at - base);
  return true;
}

bool value_array_too_long(ValueReader& r, std::size_t length, std::size_t taken) {
  // Buffered content uses the wording of text_array_rest, so an enum's content gives the same
  // error from text and from a value.
  if (r.buffered) return r.fail(in_sequence(length, taken));
  return r.fail(fmt::format("invalid length {}, expected fewer elements in array", length));
}

// Writes the members without braces, in declaration order, into an object the caller has opened,
// so it can also add to an object that already has members.
void write_record_fields(json::Writer& w, const RecordTable& t, const void* obj) {
  for (const FieldInfo& f : t.fields) {
    const char* m = member_of(obj, f);
    switch (f.write) {
      case WriteRule::kNever:
        // `continue` goes on to the next field and leaves this one out, while `break` below leaves
        // just the switch and the field is written.
        continue;
      case WriteRule::kOmitIfNone:
        // A field without an is_none test is written. The is_empty and equal tests below are
        // called unchecked, so a field with those rules must have them set.
        if (f.is_none && f.is_none(m)) continue;
        break;
      case WriteRule::kOmitIfEmpty:
        if (f.is_empty(m)) continue;
        break;
      case WriteRule::kOmitIfEqual:
        if (f.equal(m, f.compare_value.get())) continue;
        break;
      case WriteRule::kAlways:
        break;
    }
    if (f.flatten) {
      // No key is written for a flattened field: its members go straight into the object that is
      // open.
      f.ops->write_inline(w, m);
      continue;
    }
    w.key(f.key);
    f.ops->write(w, m);
  }
}

void write_record(json::Writer& w, const RecordTable& t, const void* obj) {
  w.begin_object();
  write_record_fields(w, t, obj);
  w.end_object();
}

// Adds the fields to `out` beside what it already holds; a member with the same key is replaced.
// The write rules are those of write_record_fields, and the two switches must stay alike, or a
// record's value and its text would differ in their members.
void record_to_value(boost::json::object& out, const RecordTable& t, const void* obj) {
  // Room for every field at once: growing one member at a time rehashed the object repeatedly.
  out.reserve(out.size() + t.fields.size());
  for (const FieldInfo& f : t.fields) {
    const char* m = member_of(obj, f);
    switch (f.write) {
      case WriteRule::kNever:
        continue;
      case WriteRule::kOmitIfNone:
        if (f.is_none && f.is_none(m)) continue;
        break;
      case WriteRule::kOmitIfEmpty:
        if (f.is_empty(m)) continue;
        break;
      case WriteRule::kOmitIfEqual:
        if (f.equal(m, f.compare_value.get())) continue;
        break;
      case WriteRule::kAlways:
        break;
    }
    if (f.flatten) {
      f.ops->to_value_inline(out, m);
      continue;
    }
    boost::json::value item;
    f.ops->to_value(item, m);
    out.insert_or_assign(f.key, std::move(item));
  }
}

// ---- enums ----

namespace {

// A listed name wins over the fallback variant. Callers take a negative result as an unknown name,
// so `fallback` has to be negative when no variant is marked for it.
int find_variant(const EnumTable& t, std::string_view name) {
  for (std::size_t i = 0; i < t.variants.size(); ++i) {
    if (t.variants[i].name == name) return static_cast<int>(i);
  }
  return t.fallback;
}

std::string unknown_variant(const EnumTable& t, std::string_view name) {
  if (t.variants.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, t.names_list);
}

// Selects variant `i` in `obj` and returns the storage of its content (null for a scalar).
void* select(const EnumTable& t, void* obj, std::size_t i) {
  if (t.scalar) {
    // `values` runs parallel to `variants`, so index i means the same variant in both.
    t.set_scalar(obj, t.values[i]);
    return nullptr;
  }
  return t.emplace(obj, t.variants[i].alt);
}

// The reverse of select: finds the table index of what `obj` holds now. If two entries share a
// value or an alternative, the first is reported. -1 means the table has no entry for it, which
// the writers must handle before they index `variants`.
int active_variant(const EnumTable& t, const void* obj) {
  if (t.scalar) {
    std::int64_t v = t.get_scalar(obj);
    for (std::size_t i = 0; i < t.values.size(); ++i) {
      if (t.values[i] == v) return static_cast<int>(i);
    }
    return -1;
  }
  std::size_t alt = t.active(obj);
  for (std::size_t i = 0; i < t.variants.size(); ++i) {
    if (t.variants[i].alt == alt) return static_cast<int>(i);
  }
  return -1;
}

// Reads a variant name in text; `i` is the variant or a failure.
bool read_variant_name(json::TextReader& r, const EnumTable& t, int& i) {
  std::string name;
  if (!r.read_string(name, "variant identifier")) return false;
  i = find_variant(t, name);
  if (i < 0) return r.fail_here(unknown_variant(t, name));
  return true;
}

bool read_variant_name_value(ValueReader& r, const boost::json::value& v, const EnumTable& t,
                             int& i) {
  const auto* s = v.if_string();
  if (!s) return value_invalid_type(r, v, "variant identifier");
  i = find_variant(t, *s);
  if (i < 0) return r.fail(unknown_variant(t, *s));
  return true;
}

// The content of variant `i` read directly from text (external and adjacent forms).
bool read_content_text(json::TextReader& r, const EnumTable& t, void* obj, int i) {
  const VariantInfo& v = t.variants[static_cast<std::size_t>(i)];
  // The variant is switched before its content is read, so after a failed read `obj` holds the new
  // variant and not the one it had.
  void* alt = select(t, obj, static_cast<std::size_t>(i));
  switch (v.shape) {
    case VariantShape::kUnit:
      // With unit_takes_empty_object set, {} is accepted for a unit as well; an object with a
      // member is still refused. Other input is left to read_unit.
      if (t.unit_takes_empty_object && r.peek() == '{') {
        char open;
        bool first = true;
        std::string_view key;
        if (!r.begin(false, true, "unit", open)) return false;
        if (r.next_key(first, key) != 0) return r.fail("invalid type: map, expected unit");
        r.leave();
        return r.end_object();
      }
      return r.read_unit();
    case VariantShape::kNewtype:
      return v.ops->read_text(r, alt);
    case VariantShape::kStruct:
      return read_record_text(r, *v.ops->record(), alt, &v.names);
    case VariantShape::kTuple:
      return v.tuple->read_text(r, alt, v.names.expecting);
  }
  return false;
}

bool read_content_value(ValueReader& r, const boost::json::value& c, const EnumTable& t, void* obj,
                        int i) {
  const VariantInfo& v = t.variants[static_cast<std::size_t>(i)];
  void* alt = select(t, obj, static_cast<std::size_t>(i));
  switch (v.shape) {
    case VariantShape::kUnit:
      // The same allowance for {} as in read_content_text; without the flag an empty object fails
      // as a map.
      if (t.unit_takes_empty_object && c.is_object() && c.get_object().empty()) return true;
      if (!c.is_null()) return value_invalid_type(r, c, "unit");
      return true;
    case VariantShape::kNewtype:
      return v.ops->read_value(r, c, alt);
    case VariantShape::kStruct:
      // Positional (array) content is read as from text, so both read paths take the same input.
      return read_record_value(r, c, *v.ops->record(), alt, &v.names);
    case VariantShape::kTuple:
      return v.tuple->read_value(r, c, alt, v.names.expecting);
  }
  return false;
}

// Content buffered whole (internally tagged), read again as variant `i`.
bool read_tagged_content(json::TextReader& child, const EnumTable& t, void* obj, int i) {
  const VariantInfo& v = t.variants[static_cast<std::size_t>(i)];
  void* alt = select(t, obj, static_cast<std::size_t>(i));
  switch (v.shape) {
    case VariantShape::kUnit: {
      // In the object form a unit variant ignores whatever stands beside the tag.
      if (child.peek() == '{') return child.skip_value();
      child.eat();
      bool first = true;
      // In the array form the tag must stand alone: ["clear",1] fails with "invalid length 1,
      // expected 0 elements in sequence". The tag is skipped first, so it is not counted.
      if (child.next_element(first) != 1 || !child.skip_value()) return false;
      std::size_t remaining;
      if (!child.count_rest(remaining)) return false;
      if (remaining > 0) {
        return child.fail(
            fmt::format("invalid length {}, expected 0 elements in sequence", remaining));
      }
      return true;
    }
    case VariantShape::kNewtype:
      // The text still contains the tag, so its name goes along for the record reader to step
      // over.
      if (v.ops->record) return read_record_text(child, *v.ops->record(), alt, nullptr, t.tag);
      return v.ops->read_text(child, alt);
    case VariantShape::kStruct:
      return read_record_text(child, *v.ops->record(), alt, &v.names, t.tag);
    case VariantShape::kTuple:
      break;  // refused when the enum is declared
  }
  return child.fail(fmt::format("invalid type: map, expected {}", v.names.expecting));
}

// The content of an internally tagged newtype variant that is not a record (a map): the
// entries or elements beside the tag, the tag itself left out.
std::string content_without_tag(std::string_view text, char open,
                                const std::vector<Leftover>& rest) {
  // From {"type":"m","a":1} the leftover `a` gives {"a":1}, and from ["m",1,2] come the elements
  // [1,2]. `open` chooses the closing bracket and whether keys are written.
  std::string out(1, open);
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (i) out.push_back(',');
    if (open == '{') {
      json::append_string(out, rest[i].key);
      out.push_back(':');
    }
    out.append(text.substr(rest[i].begin, rest[i].end - rest[i].begin));
  }
  out.push_back(open == '{' ? '}' : ']');
  return out;
}

// Reads in two passes, because the tag may stand after the members whose meaning it decides. The
// first pass finds the variant and notes where the other values are; the second reads the content
// with a child reader over text already passed.
bool read_internal_text(json::TextReader& r, const EnumTable& t, void* obj) {
  char open;
  std::size_t begin = r.index();
  r.peek();
  // Taken again once peek() has reached the bracket, so the span for the second pass starts right
  // at it.
  begin = r.index();
  if (!r.begin(true, true, t.expecting, open)) return false;
  int variant = -1;
  bool ok = true;
  std::vector<Leftover> rest;
  if (open == '{') {
    bool first = true;
    for (;;) {
      std::string_view key;
      int next = r.next_key(first, key);
      if (next < 0) return false;
      if (next == 0) break;
      if (key == t.tag) {
        if (variant >= 0) {
          ok = r.fail(fmt::format("duplicate field `{}`", t.tag));
          break;
        }
        if (!r.colon() || !read_variant_name(r, t, variant)) return false;
        continue;
      }
      Leftover l{std::string(key), 0, 0};
      if (!r.colon() || !r.capture_value(l.begin, l.end)) return false;
      rest.push_back(std::move(l));
    }
    if (ok && variant < 0) ok = r.fail(fmt::format("missing field `{}`", t.tag));
    if (!ok) {
      r.settle('{');
      return false;
    }
    r.leave();
    if (!r.end_object()) return false;
  } else {
    bool first = true;
    int next = r.next_element(first);
    if (next < 0) return false;
    // In the array form the tag is the first element, so an empty array is reported like an object
    // without the tag.
    if (next == 0) {
      r.fail(fmt::format("missing field `{}`", t.tag));
      r.settle('[');
      return false;
    }
    if (!read_variant_name(r, t, variant)) return false;
    for (;;) {
      next = r.next_element(first);
      if (next < 0) return false;
      if (next == 0) break;
      Leftover l{std::string(), 0, 0};
      if (!r.capture_value(l.begin, l.end)) return false;
      rest.push_back(std::move(l));
    }
    r.leave();
    if (!r.end_array()) return false;
  }
  const VariantInfo& info = t.variants[static_cast<std::size_t>(variant)];
  // A map would take the tag for one of its entries, so content that is not a record is read from
  // a text rebuilt without it.
  if (info.shape == VariantShape::kNewtype && !info.ops->record) {
    std::string content = content_without_tag(r.text(), open, rest);
    json::TextReader child(content, r.depth_budget());
    child.set_buffered(true);
    if (!info.ops->read_text(child, select(t, obj, static_cast<std::size_t>(variant)))) {
      return r.fail(child.message());
    }
    return true;
  }
  // The other shapes read the whole span again, from the opening bracket to where `r` now stands;
  // read_tagged_content steps over the tag.
  json::TextReader child(r.text().substr(begin, r.index() - begin), r.depth_budget());
  child.set_buffered(true);
  if (!read_tagged_content(child, t, obj, variant)) return r.fail(child.message());
  return true;
}

// Accepts the tag and the content in either order. When the tag comes first the content is read
// straight from `r`; when the content comes first its range is kept in `cb` and `ce` and read by a
// child reader as soon as the tag is known.
bool read_adjacent_text(json::TextReader& r, const EnumTable& t, void* obj) {
  char open;
  if (!r.begin(true, true, t.expecting, open)) return false;
  int variant = -1;
  bool have_content = false;
  bool content_read = false;
  std::size_t cb = 0, ce = 0;
  if (open == '[') {
    bool first = true;
    int next = r.next_element(first);
    if (next < 0) return false;
    bool ok = true;
    if (next == 0) {
      ok = r.fail(fmt::format("invalid length 0, expected {}", t.expecting));
    } else if (!read_variant_name(r, t, variant)) {
      return false;
    } else {
      next = r.next_element(first);
      if (next < 0) return false;
      // The array form is a name and its content, so even a unit variant needs a second element
      // here, though it may leave the content out of an object.
      if (next == 0) {
        ok = r.fail(fmt::format("invalid length 1, expected {}", t.expecting));
      } else {
        ok = read_content_text(r, t, obj, variant);
      }
    }
    if (!ok) {
      r.settle('[');
      return false;
    }
    r.leave();
    return r.end_array();
  }
  bool first = true;
  bool ok = true;
  for (;;) {
    std::string_view key;
    int next = r.next_key(first, key);
    if (next < 0) return false;
    if (next == 0) break;
    if (key == t.tag) {
      if (variant >= 0) {
        ok = r.fail(fmt::format("duplicate field `{}`", t.tag));
        break;
      }
      if (!r.colon() || !read_variant_name(r, t, variant)) return false;
      // The content was passed earlier and is read now. The child works on the kept range, so the
      // position of `r` does not change.
      if (have_content) {
        json::TextReader child(r.text().substr(cb, ce - cb), r.depth_budget());
        child.set_buffered(true);
        if (!read_content_text(child, t, obj, variant)) {
          ok = r.fail(child.message());
          break;
        }
        content_read = true;
      }
      continue;
    }
    if (key == t.content) {
      if (have_content) {
        ok = r.fail(fmt::format("duplicate field `{}`", t.content));
        break;
      }
      have_content = true;
      if (!r.colon()) return false;
      if (variant >= 0) {
        if (!read_content_text(r, t, obj, variant)) {
          ok = false;
          break;
        }
        content_read = true;
      } else if (!r.capture_value(cb, ce)) {
        return false;
      }
      continue;
    }
    // Keys other than the tag and the content are ignored, whatever they hold.
    if (!r.colon() || !r.skip_value()) return false;
  }
  if (ok && variant < 0) ok = r.fail(fmt::format("missing field `{}`", t.tag));
  // Content left out is fine for a unit variant, which still has to be selected, since no content
  // reader has done it. Any other shape needs its content.
  if (ok && !content_read) {
    if (t.variants[static_cast<std::size_t>(variant)].shape == VariantShape::kUnit) {
      select(t, obj, static_cast<std::size_t>(variant));
    } else {
      ok = r.fail(fmt::format("missing field `{}`", t.content));
    }
  }
  if (!ok) {
    r.settle('{');
    return false;
  }
  r.leave();
  return r.end_object();
}

// Captures the value once and tries the variants in table order, each with a new child reader over
// the same text. The first that reads wins, so a variant that accepts much must be declared after
// the narrower ones. The messages of failed tries are dropped for one general text.
bool read_untagged_text(json::TextReader& r, const EnumTable& t, void* obj) {
  std::size_t b, e;
  if (!r.capture_value(b, e)) return false;
  std::string_view span = r.text().substr(b, e - b);
  for (std::size_t i = 0; i < t.variants.size(); ++i) {
    const VariantInfo& v = t.variants[i];
    json::TextReader child(span, r.depth_budget());
    child.set_buffered(true);
    // Selected anew for each try, so when none fits `obj` is left on the last variant and not on
    // its former one.
    void* alt = select(t, obj, i);
    bool ok = false;
    switch (v.shape) {
      case VariantShape::kUnit:
        ok = child.read_unit();
        break;
      case VariantShape::kNewtype:
        ok = v.ops->read_text(child, alt);
        break;
      case VariantShape::kStruct:
        ok = read_record_text(child, *v.ops->record(), alt, &v.names);
        break;
      case VariantShape::kTuple:
        ok = v.tuple->read_text(child, alt, v.names.expecting);
        break;
    }
    if (ok) return true;
  }
  return r.fail(fmt::format("data did not match any variant of untagged enum {}", t.name));
}

}  // namespace

// Hands three of the forms to their own readers and reads the external form itself: a bare string
// names a unit variant, and an object with one member carries the variant's name as key and its
// content as value.
bool read_enum_text(json::TextReader& r, const EnumTable& t, void* obj) {
  switch (t.form) {
    case EnumForm::kInternal:
      return read_internal_text(r, t, obj);
    case EnumForm::kAdjacent:
      return read_adjacent_text(r, t, obj);
    case EnumForm::kUntagged:
      return read_untagged_text(r, t, obj);
    case EnumForm::kExternal:
      break;
  }
  int c = r.peek();
  if (c == '"') {
    int i;
    if (!read_variant_name(r, t, i)) return false;
    const VariantInfo& v = t.variants[static_cast<std::size_t>(i)];
    select(t, obj, static_cast<std::size_t>(i));
    // A bare name is enough for a unit variant alone; the other shapes have content that a string
    // cannot give.
    if (v.shape == VariantShape::kNewtype) {
      return r.fail("invalid type: unit variant, expected newtype variant");
    }
    if (v.shape == VariantShape::kStruct) {
      return r.fail("invalid type: unit variant, expected struct variant");
    }
    if (v.shape == VariantShape::kTuple) {
      return r.fail("invalid type: unit variant, expected tuple variant");
    }
    return true;
  }
  if (c == '{') {
    char open;
    if (!r.begin(false, true, t.expecting, open)) return false;
    int i;
    if (!read_variant_name(r, t, i) || !r.colon()) return false;
    if (!read_content_text(r, t, obj, i)) return false;
    r.leave();
    // After the one member just the closing brace may follow, so {"a":1,"b":2} fails at the comma.
    int close = r.peek();
    if (close == '}') {
      r.eat();
      return true;
    }
    return r.fail_here(close < 0 ? "EOF while parsing an object" : "expected value");
  }
  if (c < 0) return r.fail_peek("EOF while parsing a value");
  return r.fail_peek("expected value");
}

// Reads the four forms from a value in memory. Nothing has to be captured or read twice here,
// since the tag can be looked up by key before the content is touched.
bool read_enum_value(ValueReader& r, const boost::json::value& v, const EnumTable& t, void* obj) {
  switch (t.form) {
    case EnumForm::kExternal: {
      if (const auto* s = v.if_string()) {
        int i = find_variant(t, *s);
        if (i < 0) return r.fail(unknown_variant(t, *s));
        const VariantInfo& info = t.variants[static_cast<std::size_t>(i)];
        select(t, obj, static_cast<std::size_t>(i));
        if (info.shape == VariantShape::kNewtype) {
          return r.fail("invalid type: unit variant, expected newtype variant");
        }
        if (info.shape == VariantShape::kStruct) {
          return r.fail("invalid type: unit variant, expected struct variant");
        }
        if (info.shape == VariantShape::kTuple) {
          return r.fail("invalid type: unit variant, expected tuple variant");
        }
        return true;
      }
      const auto* o = v.if_object();
      if (!o) return value_invalid_type(r, v, "string or map");
      // The single key is the variant's name; with none or several there would be no telling which
      // one is meant.
      if (o->size() != 1) return r.fail("invalid value: map, expected map with a single key");
      const auto& kv = *o->begin();
      int i = find_variant(t, kv.key());
      if (i < 0) return r.fail(unknown_variant(t, kv.key()));
      return read_content_value(r, kv.value(), t, obj, i);
    }
    case EnumForm::kInternal: {
      int i = -1;
      if (const auto* o = v.if_object()) {
        const auto* tag = o->if_contains(t.tag);
        if (!tag) return r.fail(fmt::format("missing field `{}`", t.tag));
        if (!read_variant_name_value(r, *tag, t, i)) return false;
      } else if (const auto* a = v.if_array()) {
        if (a->empty()) return r.fail(fmt::format("missing field `{}`", t.tag));
        if (!read_variant_name_value(r, a->front(), t, i)) return false;
      } else {
        return value_invalid_type(r, v, t.expecting);
      }
      const VariantInfo& info = t.variants[static_cast<std::size_t>(i)];
      void* alt = select(t, obj, static_cast<std::size_t>(i));
      // Buffered like the child in read_internal_text, so too many elements give the same wording
      // on both paths.
      ValueReader child;
      child.buffered = true;
      bool ok = true;
      switch (info.shape) {
        case VariantShape::kUnit:
          // The first element is the tag, so ["clear",1] has one too many and reports length 1;
          // members beside the tag in an object are ignored.
          if (v.is_array() && v.get_array().size() > 1) {
            ok = child.fail(fmt::format("invalid length {}, expected 0 elements in sequence",
                                        v.get_array().size() - 1));
          }
          break;
        case VariantShape::kNewtype:
          if (info.ops->record) {
            ok = read_record_value(child, v, *info.ops->record(), alt, nullptr, t.tag);
          } else {
            // The content is what stands beside the tag, not the tag itself.
            boost::json::value content = v;
            // Works on a copy, because `v` belongs to the caller and the tag has to be cut out. A
            // record needs no copy, since its reader skips the tag.
            if (auto* o = content.if_object()) {
              o->erase(t.tag);
            } else {
              auto& a = content.get_array();
              a.erase(a.begin());
            }
            ok = info.ops->read_value(child, content, alt);
          }
          break;
        case VariantShape::kStruct:
          ok = read_record_value(child, v, *info.ops->record(), alt, &info.names, t.tag);
          break;
        case VariantShape::kTuple:  // refused when the enum is declared
          ok = value_invalid_type(child, v, info.names.expecting);
          break;
      }
      if (!ok) return r.fail(std::move(child.message));
      return true;
    }
    case EnumForm::kAdjacent: {
      int i = -1;
      if (const auto* o = v.if_object()) {
        const auto* tag = o->if_contains(t.tag);
        if (!tag) return r.fail(fmt::format("missing field `{}`", t.tag));
        if (!read_variant_name_value(r, *tag, t, i)) return false;
        const auto* content = o->if_contains(t.content);
        // As in text, a unit variant may come without content, but it still has to be selected.
        if (!content) {
          if (t.variants[static_cast<std::size_t>(i)].shape == VariantShape::kUnit) {
            select(t, obj, static_cast<std::size_t>(i));
            return true;
          }
          return r.fail(fmt::format("missing field `{}`", t.content));
        }
        return read_content_value(r, *content, t, obj, i);
      }
      if (const auto* a = v.if_array()) {
        if (a->empty()) return r.fail(fmt::format("invalid length 0, expected {}", t.expecting));
        if (!read_variant_name_value(r, (*a)[0], t, i)) return false;
        if (a->size() < 2) return r.fail(fmt::format("invalid length 1, expected {}", t.expecting));
        if (!read_content_value(r, (*a)[1], t, obj, i)) return false;
        // Checked after the content, so an error inside the content is reported before the surplus
        // elements.
        if (a->size() > 2) return value_array_too_long(r, a->size(), 2);
        return true;
      }
      return value_invalid_type(r, v, t.expecting);
    }
    case EnumForm::kUntagged: {
      // Tries the variants in the order of read_untagged_text, so the first that fits wins here
      // too; the child's message is lost with each failed try.
      for (std::size_t i = 0; i < t.variants.size(); ++i) {
        const VariantInfo& info = t.variants[i];
        ValueReader child;
        child.buffered = true;
        void* alt = select(t, obj, i);
        bool ok = false;
        switch (info.shape) {
          case VariantShape::kUnit:
            ok = v.is_null();
            break;
          case VariantShape::kNewtype:
            ok = info.ops->read_value(child, v, alt);
            break;
          case VariantShape::kStruct:
            ok = read_record_value(child, v, *info.ops->record(), alt, &info.names);
            break;
          case VariantShape::kTuple:
            ok = info.tuple->read_value(child, v, alt, info.names.expecting);
            break;
        }
        if (ok) return true;
      }
      return r.fail(fmt::format("data did not match any variant of untagged enum {}", t.name));
    }
  }
  return false;
}

namespace {

// A tuple variant goes through `tuple`, any other through `ops`. Unit variants have nothing to
// write, so callers must sort them out first.
void write_content(json::Writer& w, const VariantInfo& v, const void* alt) {
  if (v.tuple) {
    v.tuple->write(w, alt);
  } else {
    v.ops->write(w, alt);
  }
}

void content_to_value(boost::json::value& out, const VariantInfo& v, const void* alt) {
  if (v.tuple) {
    v.tuple->to_value(out, alt);
  } else {
    v.ops->to_value(out, alt);
  }
}

}  // namespace

void write_enum(json::Writer& w, const EnumTable& t, const void* obj) {
  int i = active_variant(t, obj);
  if (i < 0) {
    // The object holds something the table does not list; null keeps the output valid where a
    // value is due.
    w.null();
    return;
  }
  const VariantInfo& v = t.variants[static_cast<std::size_t>(i)];
  // A scalar enum has no stored content to point to, so its variants can be written by name alone.
  const void* alt = t.scalar ? nullptr : t.get(obj, v.alt);
  switch (t.form) {
    case EnumForm::kExternal:
      if (v.shape == VariantShape::kUnit) {
        w.string(v.name);
        return;
      }
      w.begin_object();
      w.key(v.name);
      write_content(w, v, alt);
      w.end_object();
      return;
    case EnumForm::kInternal:
      w.begin_object();
      w.key(t.tag);
      w.string(v.name);
      // The content's members go beside the tag in the same object; a content type that cannot be
      // written inline leaves the tag alone there.
      if (v.shape != VariantShape::kUnit && v.ops->write_inline) v.ops->write_inline(w, alt);
      w.end_object();
      return;
    case EnumForm::kAdjacent:
      w.begin_object();
      w.key(t.tag);
      w.string(v.name);
      if (v.shape != VariantShape::kUnit) {
        w.key(t.content);
        write_content(w, v, alt);
      }
      w.end_object();
      return;
    case EnumForm::kUntagged:
      if (v.shape == VariantShape::kUnit) {
        w.null();
      } else {
        write_content(w, v, alt);
      }
      return;
  }
}

// Builds the same shapes as write_enum, form by form, as a value: "x" for an external unit and
// {"x":...} for one with content. A change to the layout of one belongs in both.
void enum_to_value(boost::json::value& out, const EnumTable& t, const void* obj) {
  int i = active_variant(t, obj);
  if (i < 0) {
    out = nullptr;
    return;
  }
  const VariantInfo& v = t.variants[static_cast<std::size_t>(i)];
  const void* alt = t.scalar ? nullptr : t.get(obj, v.alt);
  switch (t.form) {
    case EnumForm::kExternal: {
      if (v.shape == VariantShape::kUnit) {
        out = v.name;
        return;
      }
      boost::json::value content;
      content_to_value(content, v, alt);
      auto& o = out.emplace_object();
      o.insert_or_assign(v.name, std::move(content));
      return;
    }
    case EnumForm::kInternal: {
      auto& o = out.emplace_object();
      o.insert_or_assign(t.tag, v.name);
      if (v.shape != VariantShape::kUnit && v.ops->to_value_inline) v.ops->to_value_inline(o, alt);
      return;
    }
    case EnumForm::kAdjacent: {
      auto& o = out.emplace_object();
      o.insert_or_assign(t.tag, v.name);
      if (v.shape != VariantShape::kUnit) {
        boost::json::value content;
        content_to_value(content, v, alt);
        o.insert_or_assign(t.content, std::move(content));
      }
      return;
    }
    case EnumForm::kUntagged:
      if (v.shape == VariantShape::kUnit) {
        out = nullptr;
      } else {
        content_to_value(out, v, alt);
      }
      return;
  }
}

// Writes an enum's members into an object that is already open. Whatever has no key to stand under
// is left out: a value the table lacks, an external unit, and an untagged unit or tuple.
void write_enum_inline(json::Writer& w, const EnumTable& t, const void* obj) {
  int i = active_variant(t, obj);
  if (i < 0) return;
  const VariantInfo& v = t.variants[static_cast<std::size_t>(i)];
  const void* alt = t.scalar ? nullptr : t.get(obj, v.alt);
  const bool unit = v.shape == VariantShape::kUnit;
  switch (t.form) {
    case EnumForm::kExternal:
      // Written alone this would be a bare string, which cannot stand in an object without a key.
      if (unit) return;
      w.key(v.name);
      write_content(w, v, alt);
      return;
    case EnumForm::kInternal:
      w.key(t.tag);
      w.string(v.name);
      if (!unit && v.ops->write_inline) v.ops->write_inline(w, alt);
      return;
    case EnumForm::kAdjacent:
      w.key(t.tag);
      w.string(v.name);
      if (!unit) {
        w.key(t.content);
        write_content(w, v, alt);
      }
      return;
    case EnumForm::kUntagged:
      if (!unit && !v.tuple && v.ops->write_inline) v.ops->write_inline(w, alt);
      return;
  }
}

// Builds the whole value first and then moves its members over, replacing equal keys in `out`. A
// unit's string, a null or an array has no members, so nothing is added for it.
void enum_to_value_inline(boost::json::object& out, const EnumTable& t, const void* obj) {
  boost::json::value whole;
  enum_to_value(whole, t, obj);
  if (auto* members = whole.if_object()) {
    for (auto& m : *members) out.insert_or_assign(m.key(), std::move(m.value()));
  }
}

// ---- plain values from a free value ----

std::string describe_value(const boost::json::value& v) {
  // Booleans, numbers and strings are described with their content, arrays and objects just by
  // kind, so a large value does not fill the error text.
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return v.get_bool() ? "boolean `true`" : "boolean `false`";
    case boost::json::kind::uint64:
      return fmt::format("integer `{}`", v.get_uint64());
    case boost::json::kind::int64:
      return fmt::format("integer `{}`", v.get_int64());
    case boost::json::kind::double_:
      return fmt::format("floating point `{}`", json::describe_float(v.get_double()));
    case boost::json::kind::string:
      return json::describe_string(v.get_string());
    case boost::json::kind::array:
      return "sequence";
    case boost::json::kind::object:
      return "map";
  }
  return {};
}

// The number 3 where text is due gives "invalid type: integer `3`, expected a string".
bool value_invalid_type(ValueReader& r, const boost::json::value& v, std::string_view expecting) {
  return r.fail(fmt::format("invalid type: {}, expected {}", describe_value(v), expecting));
}

bool value_string(ValueReader& r, const boost::json::value& v, std::string& out) {
  const auto* s = v.if_string();
  if (!s) return value_invalid_type(r, v, "a string");
  out.assign(s->data(), s->size());
  return true;
}

bool value_bool(ValueReader& r, const boost::json::value& v, bool& out) {
  const bool* b = v.if_bool();
  if (!b) return value_invalid_type(r, v, "a boolean");
  out = *b;
  return true;
}

// Takes a whole number held as uint64 or int64, since the same number may be stored either way. A
// negative one or one above `max` is an invalid value; anything else, 2.0 included, is an invalid
// type. `out` is set on success alone.
bool value_unsigned(ValueReader& r, const boost::json::value& v, std::uint64_t max,
                    std::string_view kind, std::uint64_t& out) {
  std::uint64_t u;
  if (const auto* p = v.if_uint64()) {
    u = *p;
  } else if (const auto* q = v.if_int64(); q && *q >= 0) {
    u = static_cast<std::uint64_t>(*q);
  } else if (v.is_int64()) {
    return r.fail(fmt::format("invalid value: {}, expected {}", describe_value(v), kind));
  } else {
    return value_invalid_type(r, v, kind);
  }
  if (u > max) return r.fail(fmt::format("invalid value: integer `{}`, expected {}", u, kind));
  out = u;
  return true;
}

bool value_signed(ValueReader& r, const boost::json::value& v, std::int64_t min, std::int64_t max,
                  std::string_view kind, std::int64_t& out) {
  if (const auto* p = v.if_uint64()) {
    // Compared as unsigned, so a number above the signed range is refused before the cast could
    // make it negative. `max` must not be negative for this to hold.
    if (*p > static_cast<std::uint64_t>(max)) {
      return r.fail(fmt::format("invalid value: integer `{}`, expected {}", *p, kind));
    }
    out = static_cast<std::int64_t>(*p);
    return true;
  }
  if (const auto* q = v.if_int64()) {
    if (*q < min || *q > max) {
      return r.fail(fmt::format("invalid value: integer `{}`, expected {}", *q, kind));
    }
    out = *q;
    return true;
  }
  return value_invalid_type(r, v, kind);
}

// Whole numbers are taken for a float field too. Beyond 2^53 they may be rounded to the nearest
// double.
bool value_float(ValueReader& r, const boost::json::value& v, std::string_view kind, double& out) {
  if (const auto* d = v.if_double()) {
    out = *d;
  } else if (const auto* u = v.if_uint64()) {
    out = static_cast<double>(*u);
  } else if (const auto* i = v.if_int64()) {
    out = static_cast<double>(*i);
  } else {
    return value_invalid_type(r, v, kind);
  }
  return true;
}

bool value_raw(ValueReader&, const boost::json::value& v, std::string& out) {
  // A value no longer has its source text, so the raw text is written anew and may differ from the
  // source in spacing and key order.
  out = json::write(v);
  return true;
}

// Writes objects with their members in the order they are stored, at any depth; this is what keeps
// a record's declaration order in an ordered value. It calls itself for each level, so the value's
// depth is the depth of the calls.
void write_in_built_order(json::Writer& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object:
      w.begin_object();
      for (const auto& member : v.get_object()) {
        w.key(member.key());
        write_in_built_order(w, member.value());
      }
      w.end_object();
      return;
    case boost::json::kind::array:
      w.begin_array();
      for (const boost::json::value& element : v.get_array()) write_in_built_order(w, element);
      w.end_array();
      return;
    default:
      // Scalars are written as a free value writes them.
      w.value(v);
      return;
  }
}

// Text that does not parse becomes null, with no error given to the caller.
void raw_to_value(boost::json::value& out, const std::string& text) {
  auto parsed = json::parse(text);
  out = parsed ? std::move(*parsed) : boost::json::value(nullptr);
}

}  // namespace nuvra::record
