// The chat office writer as the deck exports use it: deck slides and requests, the deck
// model with its limits, and the writer interface (output folder, file name, PPTX runner,
// inspection). Until the writer itself is built its stand-in refuses to write, so a PPTX
// export fails with a plain text instead of pretending.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::chat_office {

struct ChatOfficeDeckSlideInput {
  std::string title;
  std::vector<std::string> bullets;
  std::optional<std::string> notes;
  std::optional<std::string> layout;
  std::optional<std::string> kicker;
  std::optional<std::string> source_url;
  std::optional<boost::json::value> visual;
};

struct CreateChatOfficeDeckInput {
  std::string title;
  std::vector<ChatOfficeDeckSlideInput> slides;
  std::optional<std::string> thread_id;
  std::optional<std::string> deck_mode;
  std::optional<std::string> primary_format;
  std::optional<std::string> export_source;
  std::vector<std::string> layout_pool;
  std::optional<std::string> presentation_skill_id;
  std::optional<std::string> style_pack_id;
  std::optional<boost::json::value> design_system;
  std::optional<boost::json::value> export_hints;
  std::optional<boost::json::value> qa_gate_summary;
  std::optional<boost::json::value> node_model;
  std::optional<boost::json::value> source_program;
};

inline constexpr std::size_t kMaxDeckSlides = 12;
inline constexpr std::size_t kDeckBulletLimit = 8;
// A request that carries a node model describes richer slides than a plain chat deck.
inline constexpr std::size_t kNodeModelDeckBulletLimit = 32;

struct ChatOfficeDeckModel {
  std::string title;
  std::vector<ChatOfficeDeckSlideInput> slides;
};

// Line breaks and tabs become spaces, white space runs collapse to one, the ends are trimmed;
// a limit keeps the first `limit` characters.
std::string normalize_chat_deck_title(std::string_view text,
                                      std::optional<std::size_t> limit = std::nullopt);

// At most 12 slides and `bullet_limit` bullets a slide ("presentation_source_limit_exceeded:
// ..."); no slides give one slide with the title and a fixed bullet.
Result<ChatOfficeDeckModel> build_chat_deck_model(
    const std::vector<ChatOfficeDeckSlideInput>& slides, std::string_view title,
    std::size_t bullet_limit);

// What the PPTX runner reports about the file it wrote.
struct ChatPptxRunnerReport {
  std::string source_runner;
  std::optional<std::string> html_preview_path;
  std::optional<std::string> html_preview_html;
  std::optional<std::string> node_model_fingerprint;
  boost::json::value export_parity;
};

class ChatOfficeWriter {
 public:
  virtual ~ChatOfficeWriter() = default;
  // Creates a new time-stamped folder in the chat office staging area of the thread's project.
  virtual Result<std::filesystem::path> chat_office_output_dir(
      const std::optional<std::string>& thread_id) = 0;
  // A file name from the title that does not exist in `folder` yet.
  virtual std::string chat_office_file_name(const std::filesystem::path& folder,
                                            std::string_view title, std::string_view stem,
                                            std::string_view extension) = 0;
  virtual Result<ChatPptxRunnerReport> run_chat_pptx_runner(
      const ChatOfficeDeckModel& model, std::string_view title,
      const CreateChatOfficeDeckInput& request, const std::filesystem::path& target) = 0;
  // A description of the written PPTX; never fails.
  virtual boost::json::value inspect_chat_pptx(const std::filesystem::path& pptx) = 0;
};

inline constexpr std::string_view kOfficeWriterUnavailable = "chat office writer is not available";

// White space collapsed as for the deck title; over `limit` characters, the first limit - 1
// followed by "…".
std::string normalize_slide_text(std::string_view text, std::optional<std::size_t> limit);
// The slides of a deck without visuals, cleaned: texts normalised, empty bullets, layouts,
// kickers and source URLs dropped, visuals dropped, and slides without title or bullet left out.
std::vector<ChatOfficeDeckSlideInput> normalize_deck_slides(
    const std::vector<ChatOfficeDeckSlideInput>& slides);

// The stand-in: no output folder is made and nothing is written; every call that would write
// answers kOfficeWriterUnavailable.
ChatOfficeWriter& unavailable_chat_office_writer();

}  // namespace nuvra::domain::chat_office
