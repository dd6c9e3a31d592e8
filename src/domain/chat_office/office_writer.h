// The chat office writer as the deck command and the deck exports use it: deck slides,
// sections and requests, the deck model with its limits, and the writer interface (output
// folder, file name, PPTX runner, inspection). The local writer is in office_runners.h.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/chat_office/rendered_slide.h"

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::chat_office {

struct ChatOfficeDeckSlideInput {
  std::string title;
  std::vector<std::string> bullets;
  std::optional<std::string> notes;
  std::optional<std::string> layout;
  std::optional<std::string> kicker;
  std::optional<std::string> source_url;
  // A slide the interface drew; a deck whose slides carry one is an authored deck.
  std::optional<SlideScene> visual;
  friend bool operator==(const ChatOfficeDeckSlideInput&,
                         const ChatOfficeDeckSlideInput&) = default;
};
NUVRA_RECORD(ChatOfficeDeckSlideInput, "ChatOfficeDeckSlideInput", field("title", &T::title),
             field("bullets", &T::bullets).defaulted(), field("notes", &T::notes),
             field("layout", &T::layout), field("kicker", &T::kicker),
             field("sourceUrl", &T::source_url), field("visual", &T::visual), optional_tail())

// One section of a chat document or workbook.
struct ChatOfficeSectionInput {
  std::string title;
  std::vector<std::string> bullets;
};
NUVRA_RECORD(ChatOfficeSectionInput, "ChatOfficeSectionInput", field("title", &T::title),
             field("bullets", &T::bullets).defaulted())

// The source file forms the runners read: every key of the slide but "visual" (absent values
// as null), and the section's two keys.
boost::json::object slide_source_value(const ChatOfficeDeckSlideInput& slide);
boost::json::object section_source_value(const ChatOfficeSectionInput& section);

struct CreateChatOfficeDeckInput {
  std::optional<std::string> session_key;
  std::string title;
  std::vector<ChatOfficeDeckSlideInput> slides;
  std::optional<std::string> deck_mode;
  std::optional<std::string> primary_format;
  std::optional<std::string> export_source;
  std::optional<std::string> presentation_skill_id;
  std::optional<std::string> style_pack_id;
  std::optional<boost::json::value> design_system;
  std::vector<std::string> layout_pool;
  std::optional<boost::json::value> export_hints, qa_gate_summary, node_model, source_program;
  // Of "designSystem", "exportHints", "qaGateSummary", "nodeModel" and "sourceProgram", the
  // ones the request gave (null counts as not given): they go into the runner's source file as
  // they came, and their presence decides the bullet limit and the fallback.
  boost::json::object carried;
  friend bool operator==(const CreateChatOfficeDeckInput&,
                         const CreateChatOfficeDeckInput&) = default;
};
NUVRA_RECORD(CreateChatOfficeDeckInput, "CreateChatOfficeDeckInput",
             field("sessionKey", &T::session_key), field("title", &T::title),
             field("slides", &T::slides), field("deckMode", &T::deck_mode),
             field("primaryFormat", &T::primary_format), field("exportSource", &T::export_source),
             field("designSystem", &T::design_system),
             field("presentationSkillId", &T::presentation_skill_id),
             field("stylePackId", &T::style_pack_id),
             field("layoutPool", &T::layout_pool).defaulted(),
             field("exportHints", &T::export_hints), field("qaGateSummary", &T::qa_gate_summary),
             field("nodeModel", &T::node_model), field("sourceProgram", &T::source_program),
             optional_tail())

// The request with its carried keys gathered from the free values it was given.
CreateChatOfficeDeckInput with_carried_keys(CreateChatOfficeDeckInput request);
// The typed request with its carried keys gathered.
Result<CreateChatOfficeDeckInput> read_deck_request(const boost::json::value& input);

inline constexpr std::size_t kMaxDeckSlides = 12;
inline constexpr std::size_t kDeckBulletLimit = 8;
// A request that carries a node model describes richer slides than a plain chat deck.
inline constexpr std::size_t kNodeModelDeckBulletLimit = 32;

struct ChatOfficeDeckModel {
  std::string title;
  std::vector<ChatOfficeDeckSlideInput> slides;
};

// An authored deck (any slide drawn) is held to the authored rules and kept as it is; a quick
// deck to at most 12 slides and `max_bullets` bullets a slide
// ("presentation_source_limit_exceeded: ..."). No slides give one slide with the title and a
// fixed bullet.
Result<ChatOfficeDeckModel> validate_deck_source(
    const std::vector<ChatOfficeDeckSlideInput>& slides, std::string_view title,
    std::size_t max_bullets);

// Who wrote the deck ("pptxgenjs", "nuvra:authored_ooxml", "fallback=ooxml" or a name the
// runner reported) and what else the runner reported.
struct DeckRunnerResult {
  std::string source_runner;
  std::optional<std::string> html_path;
  std::optional<std::string> html_preview_html;
  std::optional<std::string> node_model_fingerprint;
  std::optional<boost::json::value> export_parity;
};

class ChatOfficeWriter {
 public:
  virtual ~ChatOfficeWriter() = default;
  // Creates a new time-stamped folder in the chat office staging area of the chat's project.
  virtual Result<std::filesystem::path> chat_office_output_dir(
      const std::optional<std::string>& session_key) = 0;
  // A file name from the title that does not exist in `folder` yet.
  virtual std::string chat_office_file_name(const std::filesystem::path& folder,
                                            std::string_view title, std::string_view stem,
                                            std::string_view extension) = 0;
  virtual Result<DeckRunnerResult> run_chat_pptx_runner(
      const ChatOfficeDeckModel& model, std::string_view title,
      const CreateChatOfficeDeckInput& request, const std::filesystem::path& target) = 0;
  // A description of the written PPTX; never fails.
  virtual boost::json::value inspect_chat_pptx(const std::filesystem::path& pptx) = 0;
};

// The slides of a deck without visuals, cleaned: texts normalised, empty bullets, layouts,
// kickers and source URLs dropped, visuals dropped, and slides without title or bullet left out.
std::vector<ChatOfficeDeckSlideInput> normalize_deck_slides(
    const std::vector<ChatOfficeDeckSlideInput>& slides);

}  // namespace nuvra::domain::chat_office
