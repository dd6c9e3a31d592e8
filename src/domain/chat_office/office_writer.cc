/*
 * Prepares what a chat deck request asks for before a runner draws it. read_deck_request turns
 * JSON into the typed request and gathers its carried keys; validate_deck_source then turns the
 * slides into a deck model, passing drawn slides through untouched and cleaning plain ones with
 * normalize_deck_slides. The two source value functions go the other way, from typed slides and
 * sections back to JSON. No state is shared between calls: each function works on its arguments
 * and returns a new value.
 */
#include "domain/chat_office/office_writer.h"

#include <algorithm>
#include <utility>

#include <boost/json.hpp>

#include "domain/chat_office/authored_slides.h"
#include "domain/chat_office/office_text.h"
#include "utils/text.h"

namespace nuvra::domain::chat_office {

namespace fs = std::filesystem;
namespace json = boost::json;

json::object slide_source_value(const ChatOfficeDeckSlideInput& slide) {
  auto text = [](const std::optional<std::string>& v) -> json::value {
    return v ? json::value(*v) : json::value(nullptr);
  };
  json::array bullets;
  for (const std::string& b : slide.bullets) bullets.emplace_back(b);
  return json::object{{"title", slide.title},         {"bullets", std::move(bullets)},
                      {"notes", text(slide.notes)},   {"layout", text(slide.layout)},
                      {"kicker", text(slide.kicker)}, {"sourceUrl", text(slide.source_url)}};
}

json::object section_source_value(const ChatOfficeSectionInput& section) {
  json::array bullets;
  for (const std::string& b : section.bullets) bullets.emplace_back(b);
  return json::object{{"title", section.title}, {"bullets", std::move(bullets)}};
}

CreateChatOfficeDeckInput with_carried_keys(CreateChatOfficeDeckInput request) {
  // The table points into `request`, the function's own by-value copy, so the pointers stay valid
  // while the loop writes to `carried`, a different member. A key whose optional is empty is
  // skipped and gets no entry, which lets later code test for presence alone.
  const std::pair<std::string_view, const std::optional<json::value>*> given[] = {
      {"designSystem", &request.design_system},
      {"exportHints", &request.export_hints},
      {"qaGateSummary", &request.qa_gate_summary},
      {"nodeModel", &request.node_model},
      {"sourceProgram", &request.source_program}};
  for (const auto& [key, value] : given) {
    if (*value) request.carried[key] = **value;
  }
  return request;
}

Result<CreateChatOfficeDeckInput> read_deck_request(const json::value& input) {
  NUVRA_TRY_LET(CreateChatOfficeDeckInput request,
                from_json_value<CreateChatOfficeDeckInput>(input));
  return with_carried_keys(std::move(request));
}

std::vector<ChatOfficeDeckSlideInput> normalize_deck_slides(
    const std::vector<ChatOfficeDeckSlideInput>& slides) {
  std::vector<ChatOfficeDeckSlideInput> out;
  // Text that is empty after clipping becomes an absent value, so slide_source_value later writes
  // null for it and not "".
  auto kept = [](const std::optional<std::string>& text, std::optional<std::size_t> limit) {
    if (!text) return std::optional<std::string>();
    std::string n = clip_text(*text, limit);
    return n.empty() ? std::optional<std::string>() : std::optional<std::string>(std::move(n));
  };
  for (const ChatOfficeDeckSlideInput& slide : slides) {
    ChatOfficeDeckSlideInput clean;
    clean.title = clip_text(slide.title, std::nullopt);
    for (const std::string& bullet : slide.bullets) {
      std::string b = clip_text(bullet, std::nullopt);
      if (!b.empty()) clean.bullets.push_back(std::move(b));
    }
    // Notes bypass `kept`: notes that clip to nothing stay present as an empty string.
    if (slide.notes) clean.notes = clip_text(*slide.notes, std::nullopt);
    clean.layout = kept(slide.layout, 64);
    clean.kicker = kept(slide.kicker, std::nullopt);
    clean.source_url = kept(slide.source_url, std::nullopt);
    // Only title and bullets decide whether a slide stays. One that has just notes, a kicker or a
    // source URL is left out.
    if (clean.title.empty() && clean.bullets.empty()) continue;
    out.push_back(std::move(clean));
  }
  return out;
}

Result<ChatOfficeDeckModel> validate_deck_source(
    const std::vector<ChatOfficeDeckSlideInput>& slides, std::string_view title,
    std::size_t max_bullets) {
  // One drawn slide makes the whole deck authored. That branch returns before the slide limit,
  // `max_bullets` and the cleaning, because normalize_deck_slides does not copy `visual` and would
  // lose the drawing.
  const bool authored = std::any_of(slides.begin(), slides.end(),
                                    [](const auto& slide) { return slide.visual.has_value(); });
  if (authored) {
    NUVRA_TRY(validate_authored_deck(slides));
    return ChatOfficeDeckModel{std::string(title), slides};
  }
  if (slides.size() > kMaxDeckSlides) {
    return fail("presentation_source_limit_exceeded: at most {} slides are supported",
                kMaxDeckSlides);
  }
  for (const ChatOfficeDeckSlideInput& slide : slides) {
    // Blank bullets count here: with a limit of 8, a slide of nine bullets is refused even if two
    // are blank and only seven would survive the cleaning.
    if (slide.bullets.size() > max_bullets) {
      return fail("presentation_source_limit_exceeded: at most {} bullets per slide are supported",
                  max_bullets);
    }
  }
  // The limits hold for the slides as given; what is built is their cleaned form, so a slide
  // left with neither title nor bullet is not drawn as an empty page.
  ChatOfficeDeckModel model{std::string(title), normalize_deck_slides(slides)};
  // Reached for an empty slide list and also when the cleaning dropped every slide, so a plain
  // deck has at least one page.
  if (model.slides.empty()) {
    ChatOfficeDeckSlideInput only;
    only.title = std::string(title);
    only.bullets = {"Nuvra generated this deck from the chat request."};
    model.slides.push_back(std::move(only));
  }
  return model;
}

}  // namespace nuvra::domain::chat_office
