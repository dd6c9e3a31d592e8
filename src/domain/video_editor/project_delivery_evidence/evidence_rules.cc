// Delivery evidence vocabulary: codes, identifiers, tokens, references and revisions.
#include "domain/video_editor/project_delivery_evidence/evidence_rules.h"

#include <algorithm>
#include <array>

#include <boost/json.hpp>

#include "domain/video_records/visual_review_records.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {

namespace bj = boost::json;

namespace {

// Checks and reshapes the JSON values and texts that delivery evidence is made of, reporting bad
// input as error codes instead of throwing. Most reference checks rest on one identifier rule:
// they test a type or prefix, pass the text to that rule and return an owned string. Revision
// parsing adds a sequence and hash check and rebuilds the object. The remaining helpers compare
// JSON or read single values from it, treating missing members as null, absent or false. Nothing
// is kept between calls.
constexpr std::string_view kAsrProducerInvalid = "video_project_asr_producer_invalid";

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_identifier_byte(unsigned char c) {
  return is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
}

bool is_hex_digit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// The label goes in unchanged, spaces included: "revision id" gives
// "video_project_delivery_evidence_revision id_invalid".
std::string labelled_evidence_code(std::string_view label) {
  return "video_project_delivery_evidence_" + std::string(label) + "_invalid";
}

bool is_delivery_identifier(std::string_view value) {
  // The empty test must come first, because front() on an empty view is undefined.
  if (value.empty() || value.size() > 240) return false;
  if (!is_ascii_alnum(static_cast<unsigned char>(value.front()))) return false;
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return is_identifier_byte(static_cast<unsigned char>(c)); });
}

std::optional<std::string> delivery_evidence_error_code(std::string_view value,
                                                        std::string_view label) {
  if (is_delivery_identifier(value)) return std::nullopt;
  return labelled_evidence_code(label);
}

Status check_delivery_identifier(std::string_view value, std::string_view label) {
  if (auto code = delivery_evidence_error_code(value, label)) return fail(std::move(*code));
  return ok();
}

Result<std::string> check_asr_beat_evidence(const bj::value& item) {
  const auto invalid = [] { return fail(std::string(kAsrProducerInvalid)); };
  const bj::object* o = item.if_object();
  // Four members here, together with the four lookups below, rule out extra members: a fifth fails
  // the size test and a misspelt one fails its lookup.
  if (!o || o->size() != 4) return invalid();
  const bj::value* status = o->if_contains("status");
  const bj::value* rate = o->if_contains("scriptMatchRate");
  const bj::value* mode = o->if_contains("verificationMode");
  const bj::value* id = o->if_contains("id");
  if (!status || !rate || !mode || !id) return invalid();
  if (!status->is_string() || status->as_string() != "pass") return invalid();
  if (!rate->is_number()) return invalid();
  // Integers are converted too, so a rate written as 1 is accepted like 1.0.
  const double r = rate->to_number<double>();
  // Written as a negated range so that NaN, for which both comparisons are false, is refused as
  // well.
  if (!(r >= 0.0 && r <= 1.0)) return invalid();
  if (!mode->is_string() ||
      (mode->as_string() != "bounded_context_retry" && mode->as_string() != "exact")) {
    return invalid();
  }
  constexpr std::string_view kPrefix = "postflight-asr:";
  if (!id->is_string()) return invalid();
  const std::string_view text = id->as_string();
  if (!text.starts_with(kPrefix)) return invalid();
  // "postflight-asr:beat-3" leaves "beat-3". An empty rest is refused by the identifier check.
  const std::string_view beat = text.substr(kPrefix.size());
  if (!is_delivery_identifier(beat)) return invalid();
  return std::string(beat);
}

Result<std::string> check_narration_beat_ids(const bj::value& item,
                                             const std::set<std::string, std::less<>>& known) {
  if (!item.is_string()) return fail(std::string(kAsrProducerInvalid));
  const std::string_view id = item.as_string();
  // The set's transparent comparator allows this lookup by view, without building a string first.
  if (!is_delivery_identifier(id) || !known.contains(id)) {
    return fail(std::string(kAsrProducerInvalid));
  }
  return std::string(id);
}

Result<std::string> check_alignment_refs(const bj::value& item) {
  if (!item.is_string()) return fail(std::string(kAsrProducerInvalid));
  const std::string_view id = item.as_string();
  // A colon is a legal identifier byte, so the whole reference is checked at once. Its prefix
  // counts towards the 240 bytes and stays in the result.
  if (!is_delivery_identifier(id) ||
      !(id.starts_with("audio-synthesis:") || id.starts_with("audio-transcription:"))) {
    return fail(std::string(kAsrProducerInvalid));
  }
  return std::string(id);
}

// The critic records hold the same token and text rules; they are the one copy of them.
bool is_evidence_token(std::string_view text) {
  return video_records::is_visual_critic_identifier(text);
}

bool is_safe_evidence_text(std::string_view text, std::size_t maximum) {
  return video_records::is_visual_critic_text(text, maximum);
}

// Unlike the alignment references, the prefix is cut off before the identifier check, so the
// 240-byte limit applies to the rest alone.
Result<std::string> parse_prefixed_ref(std::string_view value, std::string_view prefix) {
  if (!value.starts_with(prefix)) {
    return fail(std::string("video_project_baseline_registration_ref_invalid"));
  }
  const std::string_view rest = value.substr(prefix.size());
  NUVRA_TRY(check_delivery_identifier(rest, "registration ref"));
  return std::string(rest);
}

Result<std::string> parse_artifact_ref(const bj::value& value) {
  if (!value.is_string()) return fail(std::string("video_project_delivery_artifact_ref_invalid"));
  const std::string_view text = value.get_string();
  // Run for its check only; the stripped identifier is dropped and the full text returned. A text
  // without the prefix therefore fails with the baseline registration code, not the artifact one.
  NUVRA_TRY(parse_prefixed_ref(text, kArtifactRefPrefix));
  return std::string(text);
}

std::string render_job_ref(std::string_view render_job_id) {
  return std::string(kRenderJobRefPrefix) + std::string(render_job_id);
}

// Only adds the prefix; the digest's length and digits are not checked here.
std::optional<std::string> sha256_digest_text(const std::optional<std::string>& bare_digest) {
  if (!bare_digest) return std::nullopt;
  return "sha256:" + *bare_digest;
}

Status check_content_hash(std::string_view text) {
  // Either case is accepted and nothing is normalised, so two spellings of one hash remain
  // different texts to later comparisons.
  if (text.size() != 64 || !std::all_of(text.begin(), text.end(), [](char c) {
        return is_hex_digit(static_cast<unsigned char>(c));
      })) {
    return fail(std::string(kContentHashInvalid));
  }
  return ok();
}

// Missing members and wrong types give the general revision code; a malformed id or hash gives its
// own. Extra members are not refused, but they do not reach the result, which is rebuilt from the
// three parsed values.
Result<bj::value> parse_revision_ref(const bj::value& value) {
  const bj::object* object = value.if_object();
  if (object == nullptr) return fail(std::string(kRevisionInvalid));
  const bj::value* revision_id = object->if_contains("revisionId");
  const bj::value* sequence = object->if_contains("sequence");
  if (revision_id == nullptr || !revision_id->is_string() || sequence == nullptr) {
    return fail(std::string(kRevisionInvalid));
  }
  // An integer of at least 1: 1.0 is a float and refused like 0 and negatives.
  std::uint64_t number = 0;
  // The library can hold a positive integer as signed or unsigned, so both kinds are read.
  // Anything else leaves the number at 0, which the test below refuses.
  if (sequence->is_uint64()) {
    number = sequence->get_uint64();
  } else if (sequence->is_int64() && sequence->get_int64() > 0) {
    number = static_cast<std::uint64_t>(sequence->get_int64());
  }
  if (number < 1) return fail(std::string(kRevisionInvalid));
  const bj::value* content_hash = object->if_contains("contentHash");
  if (content_hash == nullptr || !content_hash->is_string()) {
    return fail(std::string(kRevisionInvalid));
  }
  // These run after the type checks because get_string() requires a value that really is a string.
  NUVRA_TRY(check_delivery_identifier(revision_id->get_string(), "revision id"));
  NUVRA_TRY(check_content_hash(content_hash->get_string()));
  return to_json_value(VideoRevisionReference{std::string(revision_id->get_string()), number,
                                              std::string(content_hash->get_string())});
}

bool has_exactly_members(const bj::value& value, std::initializer_list<std::string_view> names) {
  const bj::object* object = value.if_object();
  if (object == nullptr) return false;
  std::size_t wanted = 0;
  for (std::string_view name : names) {
    // Blank names are skipped so that fixed-size name lists with unused slots can be passed.
    // {"ref", "status", ""} asks for exactly two members. Names must be distinct, as a repeated
    // one would raise the count beyond what the object can hold.
    if (name.empty()) continue;
    ++wanted;
    if (!object->contains(name)) return false;
  }
  return object->size() == wanted;
}

std::optional<double> number_value(const bj::value* value) { return nuvra::json_number(value); }

bool same_json(const bj::value& a, const bj::value& b, NumberMatch numbers) {
  // Numbers are handled before the kind comparison below, which would otherwise call a signed 1
  // and an unsigned 1 different.
  if (a.is_number() && b.is_number()) {
    if (a.is_double() || b.is_double()) {
      // With kSameKind, 1 and 1.0 differ; with kByValue both become doubles and are equal.
      if (numbers == NumberMatch::kSameKind && a.is_double() != b.is_double()) return false;
      return *number_value(&a) == *number_value(&b);
    }
    // Integers compare by value whichever of the signed and unsigned kinds holds them.
    if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
    if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
    const bj::value& s = a.is_int64() ? a : b;
    const bj::value& u = a.is_int64() ? b : a;
    // The sign is tested before the cast, since -1 would turn into the largest unsigned value and
    // could match it.
    return s.get_int64() >= 0 && static_cast<std::uint64_t>(s.get_int64()) == u.get_uint64();
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_object()) {
    const bj::object& x = a.get_object();
    const bj::object& y = b.get_object();
    // Keys are unique within an object, so equal sizes and finding each key of one in the other
    // prove the key sets equal.
    if (x.size() != y.size()) return false;
    for (const auto& member : x) {
      const bj::value* other = y.if_contains(member.key());
      if (other == nullptr || !same_json(member.value(), *other, numbers)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    const bj::array& x = a.get_array();
    const bj::array& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      // Array order counts, and the number rule is handed down so that nested values follow it
      // too.
      if (!same_json(x[i], y[i], numbers)) return false;
    }
    return true;
  }
  // Null, booleans and strings are what is left here.
  return a == b;
}

const bj::value& json_path(const bj::value& value, std::initializer_list<std::string_view> keys) {
  // Static so that the returned reference stays valid after the call. A found value is instead
  // part of the argument, which must outlive the use of the result.
  static const bj::value null_value;
  const bj::value* at = &value;
  for (std::string_view key : keys) {
    const bj::object* object = at->if_object();
    // A step into something that is not an object ends like a missing key, so callers cannot tell
    // either from a stored null. With no keys, the value itself is returned.
    at = object ? object->if_contains(key) : nullptr;
    if (at == nullptr) return null_value;
  }
  return *at;
}

bool is_text_value(const bj::value& value, std::string_view expected) {
  return value.is_string() && value.get_string() == expected;
}

std::optional<std::string> optional_text(const bj::value& value) {
  if (!value.is_string()) return std::nullopt;
  return std::string(value.get_string());
}

bool is_visible_frame_change(const bj::value& comparison) {
  const bj::object* o = comparison.if_object();
  if (o == nullptr) return false;
  const auto mean = number_value(o->if_contains("meanAbsoluteDifference"));
  const auto changed = number_value(o->if_contains("changedPixelRatio"));
  // Both limits are inclusive and both must be met: 0.08 with 0.16 counts, 0.30 with 0.15 does
  // not. The presence tests come first because they guard the dereferences.
  return mean && changed && *mean >= 0.08 && *changed >= 0.16;
}

bool observation_matches_revision(std::string_view revision_id, std::string_view content_hash,
                                  const bj::value& observation) {
  // Passing an error code makes a missing path give a null pointer, which is all the test below
  // looks at. The revision's sequence is not compared.
  boost::system::error_code ec;
  const bj::value* id = observation.find_pointer("/committedRevision/revisionId", ec);
  const bj::value* hash = observation.find_pointer("/committedRevision/contentHash", ec);
  return id != nullptr && id->is_string() && id->get_string() == revision_id && hash != nullptr &&
         hash->is_string() && hash->get_string() == content_hash;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> frame_sample_of(const bj::value& sample) {
  const bj::object* o = sample.if_object();
  if (o == nullptr) return std::nullopt;
  // Zero is allowed, so a first sample at frame 0 and 0 ms is valid. A floating-point 1000.0 is
  // refused even though it is whole.
  const auto whole = [](const bj::value* v) -> std::optional<std::uint64_t> {
    if (v == nullptr) return std::nullopt;
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return std::nullopt;
  };
  const auto frame = whole(o->if_contains("frame"));
  const auto time = whole(o->if_contains("timeMs"));
  if (!frame || !time) return std::nullopt;
  return std::pair{*frame, *time};
}

}  // namespace nuvra::domain::video_editor::project_delivery_evidence
