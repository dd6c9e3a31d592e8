// Capability target input checks.
#include "commands/capability_runtime/capability_target_checks.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "utils/text.h"

namespace nuvra::commands::capability_runtime {

namespace bj = boost::json;

namespace {

// The value at a pointer of the input; nothing without an input or at a pointer that misses
// (or is not a valid pointer).
const bj::value* at(const std::optional<bj::value>& input, std::string_view pointer) {
  if (!input) return nullptr;
  boost::system::error_code ec;
  // The result points into the input, so it is valid only while the request lives. A stored JSON
  // null still gives a non-null pointer, which the required-field rule relies on.
  const bj::value* found = input->find_pointer(pointer, ec);
  return ec ? nullptr : found;
}

// The first pointer whose value is of the wanted type wins; others are passed over.
template <class Pick>
auto first_of(const std::optional<bj::value>& input, std::initializer_list<std::string_view> ptrs,
              Pick pick) -> decltype(pick(std::declval<const bj::value&>())) {
  for (std::string_view p : ptrs) {
    if (const bj::value* v = at(input, p)) {
      // Tests whether a value was picked, not what it is, so a picked false, zero or empty string
      // ends the search.
      if (auto picked = pick(*v)) return picked;
    }
  }
  return std::nullopt;
}

// An empty string is still text: with {"prompt":"","text":"hi"} the result is "", and /text is not
// tried. The view refers to the input's own storage.
std::optional<std::string_view> first_text(const std::optional<bj::value>& input,
                                           std::initializer_list<std::string_view> ptrs) {
  return first_of(input, ptrs, [](const bj::value& v) -> std::optional<std::string_view> {
    if (const bj::string* s = v.if_string()) return std::string_view(*s);
    return std::nullopt;
  });
}

// Accepts JSON booleans only; the string "true" or the number 1 is passed over.
std::optional<bool> first_bool(const std::optional<bj::value>& input,
                               std::initializer_list<std::string_view> ptrs) {
  return first_of(input, ptrs, [](const bj::value& v) -> std::optional<bool> {
    if (const bool* b = v.if_bool()) return *b;
    return std::nullopt;
  });
}

// A non-negative integer: negative and fractional numbers are passed over.
std::optional<std::uint64_t> first_integer(const std::optional<bj::value>& input,
                                           std::initializer_list<std::string_view> ptrs) {
  return first_of(input, ptrs, [](const bj::value& v) -> std::optional<std::uint64_t> {
    if (const std::uint64_t* u = v.if_uint64()) return *u;
    if (const std::int64_t* i = v.if_int64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
    // The upper bound is 2^64, one past the largest result, because casting a double outside the
    // range is undefined. NaN fails the first comparison. So 5.0 gives 5 and 5.5 gives nothing.
    if (const double* d = v.if_double();
        d && *d >= 0 && *d < 18446744073709551616.0 && std::floor(*d) == *d) {
      return static_cast<std::uint64_t>(*d);
    }
    return std::nullopt;
  });
}

// The pointers are alternative spellings, not lists to add up: the first array found is counted,
// even an empty one. No array gives 0, so an absent list cannot exceed a maximum.
std::size_t array_length(const std::optional<bj::value>& input,
                         std::initializer_list<std::string_view> ptrs) {
  return first_of(input, ptrs,
                  [](const bj::value& v) -> std::optional<std::size_t> {
                    if (const bj::array* a = v.if_array()) return a->size();
                    return std::nullopt;
                  })
      .value_or(0);
}

}  // namespace

// Copies the views into owned strings, which lets callers pass temporaries such as the joined
// field name of a required field.
CapabilityValidationIssue validation_issue(std::string_view severity, std::string_view code,
                                           std::string_view field, std::string_view message) {
  return {std::string(severity), std::string(code), std::string(field), std::string(message)};
}

// Issues already in the vector are kept. An optional limit that is unset switches its rule off,
// and an issue names the camelCase field even when the value was read from a snake_case spelling.
void validate_target_input(const ValidateCapabilityRequestInput& request,
                           const CapabilityTarget& target,
                           std::vector<CapabilityValidationIssue>& issues) {
  const std::optional<bj::value>& input = request.input_json;
  const CapabilityInputConstraints& rules = target.input;
  const auto error = [&](std::string_view code, std::string_view field, std::string_view message) {
    issues.push_back(validation_issue("error", code, field, message));
  };

  const auto prompt = first_text(input, {"/prompt", "/text", "/content"});
  // A prompt of whitespace only counts as missing, though it can still break the length rule below
  // and then gives two issues.
  if (rules.prompt_required && (!prompt || is_blank(*prompt))) {
    error("prompt_required", "input.prompt", "Prompt is required for this capability target.");
  }
  // The limit is inclusive: a prompt of exactly prompt_max_chars passes.
  if (prompt && rules.prompt_max_chars && char_count(*prompt) > *rules.prompt_max_chars) {
    error("prompt_too_long", "input.prompt", "Prompt exceeds the target maximum length.");
  }

  // A duration beyond 32 bits only turns the duration rules off.
  if (auto duration = first_integer(input, {"/durationSeconds", "/duration_seconds"});
      duration && *duration <= std::numeric_limits<std::uint32_t>::max()) {
    // Both bounds are inclusive. With a range of 5 to 10, 4 is too short, 11 too long, and 5 and
    // 10 pass; an absent duration breaks neither rule.
    if (rules.duration_seconds_min && *duration < *rules.duration_seconds_min) {
      error("duration_too_short", "input.durationSeconds",
            "Duration is shorter than this target allows.");
    }
    if (rules.duration_seconds_max && *duration > *rules.duration_seconds_max) {
      error("duration_too_long", "input.durationSeconds", "Duration exceeds this target maximum.");
    }
  }

  // An empty list means the target does not restrict the ratio. A request that gives no ratio
  // passes as well.
  if (!rules.allowed_aspect_ratios.empty()) {
    if (auto ratio = first_text(input, {"/aspectRatio", "/aspect_ratio"})) {
      // Only the request's value is trimmed; after that the match is exact, so " 16:9 " matches
      // "16:9" but "16 : 9" does not.
      const std::string_view value = trim(*ratio);
      if (std::ranges::find(rules.allowed_aspect_ratios, value) ==
          rules.allowed_aspect_ratios.end()) {
        error("aspect_ratio_unsupported", "input.aspectRatio",
              "Aspect ratio is not supported by this target.");
      }
    }
  }

  if (rules.max_reference_images &&
      array_length(input, {"/referenceImages", "/referenceImagePaths", "/reference_image_paths"}) >
          *rules.max_reference_images) {
    error("reference_images_too_many", "input.referenceImages",
          "Too many reference images for this target.");
  }
  if (rules.max_media_assets &&
      array_length(input, {"/mediaAssets", "/media_assets"}) > *rules.max_media_assets) {
    error("media_assets_too_many", "input.mediaAssets", "Too many media assets for this target.");
  }

  // Any value counts as present, JSON null included.
  for (const std::string& name : rules.required_fields) {
    // Turns a dotted name into a JSON pointer, so "writeIntent.reason" is looked up as
    // /writeIntent/reason. The issue below still reports the dotted form.
    std::string pointer = "/" + name;
    std::ranges::replace(pointer, '.', '/');
    if (at(input, pointer) == nullptr) {
      error("input_field_required", "input." + name, "Required input field is missing.");
    }
  }

  if (target.resources.resource_required) {
    // One non-blank entry in the request's own list is enough; a missing, empty or all-blank list
    // falls through to the arrays inside the input.
    const bool listed =
        request.resource_refs &&
        std::ranges::any_of(*request.resource_refs, [](const std::string& r) { return !is_blank(r); });
    if (!listed && array_length(input, {"/resourceRefs", "/resource_refs"}) == 0) {
      error("resource_required", "resourceRefs",
            "A concrete resource reference is required for this target.");
    }
  }

  if (target.policy.write_intent_required) {
    const auto confirmed = first_bool(input, {"/writeIntent/confirmed", "/write_intent/confirmed"});
    // The outer and inner keys are spelled independently, so all four combinations are looked up,
    // and the first one holding a boolean decides.
    const auto accepted =
        first_bool(input, {"/writeIntent/riskAccepted", "/writeIntent/risk_accepted",
                           "/write_intent/riskAccepted", "/write_intent/risk_accepted"});
    // An absent flag counts as false, and a missing confirmation and a missing acceptance share
    // this one issue.
    if (!(confirmed.value_or(false) && accepted.value_or(false))) {
      error("write_intent_confirmation_required", "input.writeIntent",
            "Write targets require confirmed write intent and accepted risk.");
    }
    // Checked apart from the flags, so a request with no write intent at all gets two issues. The
    // first string found decides: a blank reason is not replaced by a filled purpose.
    const auto reason = first_text(input, {"/writeIntent/reason", "/writeIntent/purpose",
                                           "/write_intent/reason", "/write_intent/purpose"});
    if (!reason || is_blank(*reason)) {
      error("write_intent_reason_required", "input.writeIntent.reason",
            "Write targets require an audit reason.");
    }
  }
}

}  // namespace nuvra::commands::capability_runtime
