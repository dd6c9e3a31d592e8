/*
 * Asks text models for product profile suggestions and keeps those that the imported page text
 * supports. The prompt is built first, so input without a usable excerpt fails before the
 * configuration is loaded. The reply parser is handed to the model loop as the test of an answer,
 * so a reply it refuses counts as that model's failure. The parser refuses a badly shaped reply
 * whole, but drops single items that break a rule and counts them. Facts are compared as tokens,
 * which the value and its cited excerpts must share letter for letter.
 */
#include "commands/capability_runtime/media_provider/product_profile.h"

#include <algorithm>
#include <array>
#include <map>

#include <boost/json.hpp>
#include <re2/re2.h>

#include "commands/capability_runtime/media_provider/text_model_candidates.h"
#include "commands/capability_runtime/media_provider/text_model_client.h"
#include "commands/config/app_config.h"
#include "utils/text.h"
#include "utils/white_space.h"

namespace nuvra::commands::capability_runtime::media_provider {

namespace bj = boost::json;

namespace {

// Unit and claim words in the alternation's own order: at one position the first word whose
// letters match and that ends at a word boundary wins, as a backtracking matcher would pick.
constexpr std::string_view kUnitWords[] = {
    "nm",      "mm",      "cm",      "m",      "km",      "mg",       "g",          "kg",
    "ml",      "l",       "oz",      "lbs",    "lb",      "w",        "kw",         "v",
    "mah",     "wh",      "hz",      "khz",    "mhz",     "ghz",      "kb",         "mb",
    "gb",      "tb",      "fps",     "dpi",    "mp",      "celsius",  "fahrenheit", "hours",
    "hour",    "hrs",     "hr",      "minutes", "minute", "mins",     "min",        "seconds",
    "second",  "secs",    "sec"};
// "award-winning" must stand before "award": a hyphen ends a word, so the shorter entry would
// otherwise match first and hide the rest. Entries must be lower case, because only the text is
// lowered before comparison.
constexpr std::string_view kClaimWords[] = {
    "certified", "certification", "award-winning", "award",       "awarded",
    "patented",  "patent",        "clinically",    "clinical",    "certificado",
    "certificada", "premio",      "brevet",        "zertifiziert"};

// Digits of any script, the degree claims and the CJK claims; these never start with an ASCII
// letter, so they never compete with the words above at one position.
const RE2& non_word_tokens() {
  // Compiled once, on first use. A number takes at most one separator, so "1,234.5" gives "1,234"
  // and then "5". A percent sign directly behind belongs to the token, which makes "100%" differ
  // from "100".
  static const RE2 kPattern(
      "(?i)\\p{Nd}+(?:[.,]\\p{Nd}+)?%?|°[cf]|认证|获奖|奖项|专利|临床|認証|受賞|特許");
  return kPattern;
}

// The underscore joins words, so "mm_" does not contain the unit mm.
bool is_word_char(char32_t c) { return c == U'_' || is_unicode_alphanumeric(c); }

// The offset is a copy, so decoding here does not move the caller's position. The end of the text
// is no word character, which lets a unit match as the last word.
bool word_char_at(std::string_view text, std::size_t i) {
  if (i >= text.size()) return false;
  return is_word_char(next_utf8_scalar(text, i));
}

// Lowers only the first argument; the second must already be lower case.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lowercase(a) == b;
}

// The length of the word that matches at `i` with a boundary after it, else 0.
template <std::size_t N>
std::size_t match_word(std::string_view text, std::size_t i,
                       const std::string_view (&words)[N]) {
  for (std::string_view word : words) {
    if (i + word.size() > text.size()) continue;
    if (!ascii_iequal(text.substr(i, word.size()), word)) continue;
    // The boundary test makes the order of m and mm harmless: in "mm" the entry m is followed by a
    // word character and is passed over.
    if (!word_char_at(text, i + word.size())) return word.size();
  }
  return 0;
}

// Shows the model the first four entries at up to 240 characters each. This shortens the prompt
// only; the parser is given the full lists.
std::vector<std::string> clip_list(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < items.size() && i < 4; ++i) {
    out.push_back(collapse_whitespace_and_truncate(items[i], 240));
  }
  return out;
}

// The strings as the model wrote them; trimming and all checks of content come later, in the
// parser.
struct RawSuggestionItem {
  std::string field;
  std::string value;
  std::vector<std::string> excerpt_ids;
};
// A reply that adds keys or drops the citations is not the shape we asked for, so it is refused
// whole rather than read loosely.
NUVRA_RECORD(RawSuggestionItem, "RawSuggestionItem", field("field", &T::field),
             field("value", &T::value), field("excerptIds", &T::excerpt_ids),
             deny_unknown_fields())
struct RawSuggestion {
  std::vector<RawSuggestionItem> items;
};
// An extra key beside "items" also makes the reply unreadable as a whole.
NUVRA_RECORD(RawSuggestion, "RawSuggestion", field("items", &T::items), deny_unknown_fields())

constexpr std::array<std::string_view, 6> kProfileFields = {
    "category", "audience", "sellingPoints", "immutableDetails", "permittedVariations",
    "generationGuidance"};

}  // namespace

// Collapsing comes first so that runs of white space do not use up the limit, which counts
// characters and so does not split a multi-byte one.
std::string collapse_whitespace_and_truncate(std::string_view text, std::size_t max_chars) {
  return std::string(truncate_chars(collapse_white_space(text), max_chars));
}

// Scans from left to right and returns views into the text, in its own spelling, so the text must
// outlive the result. For "5mAh" it returns just "5", for "5 mAh" both parts.
std::vector<std::string_view> product_fact_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  bool previous_word = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = 0;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) {
      // Inside a word no letter may start a token, or the g in "bag" would count as grams. Numbers
      // have no such condition and are found in the middle of a word too.
      if (!previous_word) {
        length = match_word(text, i, kUnitWords);
        if (length == 0) length = match_word(text, i, kClaimWords);
      }
    } else {
      re2::StringPiece match;
      // Anchored at the current position, so the pattern cannot skip ahead past letters that the
      // branch above must judge.
      if (non_word_tokens().Match(text, i, text.size(), RE2::ANCHOR_START, &match, 1)) {
        length = match.size();
      }
    }
    if (length > 0) {
      tokens.push_back(text.substr(i, length));
      std::size_t last = i;
      // The token's last character decides the boundary for what follows.
      std::size_t j = i;
      // Walks by whole characters to the start of the token's last one, which can be several bytes
      // long.
      while (j < i + length) {
        last = j;
        next_utf8_scalar(text, j);
      }
      // After "5%" the last character is no word character, so a unit may follow at once; after
      // "5" it may not.
      previous_word = word_char_at(text, last);
      i += length;
      continue;
    }
    // Moves on by a whole character, which keeps the position off the middle of a multi-byte
    // sequence.
    previous_word = is_word_char(next_utf8_scalar(text, i));
  }
  return tokens;
}

// A value without facts passes whatever it cites, so that test comes before the one for missing
// citations. Otherwise each token must be found in at least one cited text, with the same case and
// spelling.
bool facts_grounded_in_excerpts(std::string_view value, const std::vector<std::string>& cited) {
  const auto tokens = product_fact_tokens(value);
  if (tokens.empty()) return true;
  if (cited.empty()) return false;
  std::vector<std::vector<std::string_view>> cited_tokens;
  for (const std::string& text : cited) cited_tokens.push_back(product_fact_tokens(text));
  for (std::string_view token : tokens) {
    const bool found = std::any_of(cited_tokens.begin(), cited_tokens.end(), [&](const auto& t) {
      return std::find(t.begin(), t.end(), token) != t.end();
    });
    if (!found) return false;
  }
  return true;
}

// A line needs an id to cite and text to support a claim; without either there is none. Kind and
// label may be empty.
std::optional<std::string> source_excerpt_line(const ProductProfileSourceExcerpt& excerpt) {
  const std::string id = collapse_whitespace_and_truncate(excerpt.id, 80);
  const std::string text = collapse_whitespace_and_truncate(excerpt.text, 800);
  if (id.empty() || text.empty()) return std::nullopt;
  return fmt::format("[{}] {} / {}: {}", id,
                     collapse_whitespace_and_truncate(excerpt.source_kind, 80),
                     collapse_whitespace_and_truncate(excerpt.label, 120), text);
}

Result<std::string> build_product_profile_prompt(const SuggestProductProfileInput& input) {
  std::string excerpts;
  // The limit counts places in the list, not lines produced, so a blank excerpt among the first
  // twelve is not made up for by a later one.
  for (std::size_t i = 0; i < input.source_excerpts.size() && i < 12; ++i) {
    const std::optional<std::string> line = source_excerpt_line(input.source_excerpts[i]);
    if (!line) continue;
    // Adds the break between lines only, so the prompt does not end in an empty line.
    if (!excerpts.empty()) excerpts += '\n';
    excerpts += *line;
  }
  if (excerpts.empty()) {
    return fail("Import a product page with source text before asking for a draft");
  }
  // A shortened copy for display; the caller's profile stays as it is for the later checks.
  const ExistingProductProfile& p = input.existing_profile;
  const ExistingProductProfile shown{collapse_whitespace_and_truncate(p.category, 500),
                                     collapse_whitespace_and_truncate(p.audience, 500),
                                     clip_list(p.selling_points),
                                     clip_list(p.immutable_details),
                                     clip_list(p.permitted_variations),
                                     collapse_whitespace_and_truncate(p.generation_guidance, 1200)};
  // The doubled braces are literal ones for fmt. The excerpts are placed last, so the final cut
  // takes from them first and spares the instructions.
  std::string prompt = fmt::format(
      "You help a designer draft editable Product profile candidates from cited source "
      "excerpts.\n"
      "Write every value in this language: {}.\n"
      "Return only JSON, no prose: "
      "{{\"items\":[{{\"field\":\"category|audience|sellingPoints|immutableDetails|"
      "permittedVariations|generationGuidance\",\"value\":string,\"excerptIds\":[\"excerpt-1\"]}}]"
      "}}.\n"
      "Every item must cite one or more supplied excerpt IDs. Do not return price, website, "
      "title, performance claims, certifications, awards, patents or customer claims unless the "
      "exact wording is in that item's cited excerpt. Preserve every number, percentage, unit "
      "and factual claim verbatim.\n"
      "Only suggest blank scalar fields or new list items; never replace existing values. Keep "
      "category and audience to one item each; keep selling points and rules concise.\n"
      "\n"
      "Product: {}\n"
      "Website: {}\n"
      "Description: {}\n"
      "Structured price (context only; never return it): {}\n"
      "Structured category candidate: {}\n"
      "Existing profile: {}\n"
      "\n"
      "Source excerpts:\n"
      "{}",
      collapse_whitespace_and_truncate(input.language, 32),
      collapse_whitespace_and_truncate(input.title, 200),
      collapse_whitespace_and_truncate(input.website, 300),
      collapse_whitespace_and_truncate(input.description, 1000),
      collapse_whitespace_and_truncate(input.price, 120),
      collapse_whitespace_and_truncate(input.category, 500), to_json_text(shown), excerpts);
  return std::string(truncate_chars(prompt, 20000));
}

std::expected<AcceptedProductProfileItems, std::string> parse_product_profile_reply(
    std::string_view reply, const std::vector<ProductProfileSourceExcerpt>& excerpts,
    const ExistingProductProfile& existing) {
  // Measured on the whole reply, prose included, before any JSON is read.
  if (char_count(reply) > 40000) return std::unexpected("The model reply is too large");
  const auto slice = extract_json_object_text(reply);
  if (!slice) return std::unexpected("The model reply has no JSON object");
  auto raw = from_json_text<RawSuggestion>(*slice);
  if (!raw) {
    return std::unexpected("The model reply is not valid suggestion JSON: " + raw.error().text());
  }
  if (raw->items.empty()) return std::unexpected("The model returned no Product profile candidates");

  // Holds all excerpts with their full text, not the twelve shortened ones of the prompt, so a
  // later excerpt may be cited. If an id occurs twice, the last text stands.
  std::map<std::string, std::string, std::less<>> excerpt_texts;
  for (const auto& excerpt : excerpts) excerpt_texts[excerpt.id] = excerpt.text;
  // Null means that the field is a list, which is how the checks below choose between the two
  // kinds.
  auto current_scalar = [&](std::string_view field) -> const std::string* {
    if (field == "category") return &existing.category;
    if (field == "audience") return &existing.audience;
    if (field == "generationGuidance") return &existing.generation_guidance;
    return nullptr;
  };
  // Any other name falls through to the permitted variations, so the field name must have been
  // checked before this is called.
  auto current_list = [&](std::string_view field) -> const std::vector<std::string>& {
    if (field == "sellingPoints") return existing.selling_points;
    if (field == "immutableDetails") return existing.immutable_details;
    return existing.permitted_variations;
  };

  AcceptedProductProfileItems out;
  // Counts accepted items per field; refused ones use up no room.
  std::map<std::string, std::size_t, std::less<>> per_field;
  for (std::size_t n = 0; n < raw->items.size(); ++n) {
    // Later items are counted as dropped without being looked at.
    if (n >= 48) {
      ++out.dropped_count;
      continue;
    }
    const RawSuggestionItem& item = raw->items[n];
    const std::string field(trim(item.field));
    const std::string value(trim(item.value));
    // Called on the spot: an empty result means that the item is dropped, and the order of the
    // checks matters, since the lookups rely on a known field name.
    auto accepted = [&]() -> std::optional<ProductProfileSuggestionItem> {
      if (std::find(kProfileFields.begin(), kProfileFields.end(), field) == kProfileFields.end()) {
        return std::nullopt;
      }
      const std::size_t limit = field == "generationGuidance" ? 4000 : 500;
      if (value.empty() || char_count(value) > limit) return std::nullopt;
      // Counts the ids as given, so nine copies of one id are too many.
      if (item.excerpt_ids.empty() || item.excerpt_ids.size() > 8) return std::nullopt;
      const std::string* scalar = current_scalar(field);
      std::size_t share = 1;
      if (scalar) {
        // A field that holds only white space counts as blank and may be filled.
        if (!trim(*scalar).empty()) return std::nullopt;
      } else {
        const auto& list = current_list(field);
        if (std::any_of(list.begin(), list.end(),
                        [&](const std::string& v) { return trim(v) == value; })) {
          return std::nullopt;
        }
        // Tests the size first because the subtraction is unsigned and would wrap for longer
        // lists. With 10 existing entries the share is 2.
        share = list.size() >= 12 ? 0 : 12 - list.size();
      }
      // The same value may appear under two fields, but not twice under one.
      for (const auto& earlier : out.items) {
        if (earlier.field == field && earlier.value == value) return std::nullopt;
      }
      std::vector<std::string> ids;
      std::vector<std::string> cited;
      for (const std::string& id : item.excerpt_ids) {
        // Repeated ids are reduced to one, while a single unknown id refuses the item even if the
        // others are known.
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
        auto text = excerpt_texts.find(id);
        if (text == excerpt_texts.end()) return std::nullopt;
        ids.push_back(id);
        cited.push_back(text->second);
      }
      // For a scalar field the share is 1, so the first acceptable item wins and later ones are
      // dropped.
      if (per_field[field] >= share) return std::nullopt;
      if (!facts_grounded_in_excerpts(value, cited)) return std::nullopt;
      return ProductProfileSuggestionItem{field, value, std::move(ids)};
    }();
    if (!accepted) {
      ++out.dropped_count;
      continue;
    }
    ++per_field[field];
    out.items.push_back(std::move(*accepted));
  }
  // With nothing accepted the reply is an error, which lets another model be tried.
  if (out.items.empty()) {
    return std::unexpected("The model returned no valid cited Product profile candidates");
  }
  return out;
}

Result<ProductProfileSuggestion> suggest_product_profile(const SuggestProductProfileInput& input) {
  // Comes before the configuration is loaded, so missing page text is reported even when no model
  // is set up.
  NUVRA_TRY_LET(std::string prompt, build_product_profile_prompt(input));
  NUVRA_TRY_LET(bj::value config, config::load_app_config(true));
  const auto candidates = collect_media_polish_model_candidates(config);
  if (candidates.empty()) return fail("No text model is available. Set one up under Models first.");
  auto asked = ask_media_writing_models<AcceptedProductProfileItems>(
      candidates, prompt, 1800, [&](const std::string& reply) {
        // Passes the original input, not the shortened prompt values, so the checks see full
        // excerpts and the complete profile.
        return parse_product_profile_reply(reply, input.source_excerpts, input.existing_profile);
      });
  if (!asked) {
    return fail("Could not suggest a Product profile: {}", join_failures(asked.error()));
  }
  // Provider and model are those of the candidate whose reply was accepted, which need not be the
  // first one asked.
  return ProductProfileSuggestion{std::move(asked->value.items), asked->value.dropped_count,
                                  asked->candidate->provider_id, asked->candidate->model_id};
}

}  // namespace nuvra::commands::capability_runtime::media_provider
