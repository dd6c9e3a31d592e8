#include "domain/chat_office/office_writer.h"

#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::domain::chat_office {

namespace fs = std::filesystem;

namespace {

class UnavailableChatOfficeWriter final : public ChatOfficeWriter {
 public:
  Result<fs::path> chat_office_output_dir(const std::optional<std::string>&) override {
    return fail(std::string(kOfficeWriterUnavailable));
  }
  std::string chat_office_file_name(const fs::path&, std::string_view, std::string_view stem,
                                    std::string_view extension) override {
    return std::string(stem) + "." + std::string(extension);
  }
  Result<ChatPptxRunnerReport> run_chat_pptx_runner(const ChatOfficeDeckModel&, std::string_view,
                                                    const CreateChatOfficeDeckInput&,
                                                    const fs::path&) override {
    return fail(std::string(kOfficeWriterUnavailable));
  }
  boost::json::value inspect_chat_pptx(const fs::path&) override { return nullptr; }
};

}  // namespace

std::string normalize_chat_deck_title(std::string_view text, std::optional<std::size_t> limit) {
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = next_utf8_scalar(text, i);
    if (is_unicode_white_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(text.substr(start, i - start));
  }
  if (limit) out = std::string(truncate_chars(out, *limit));
  return out;
}

std::string normalize_slide_text(std::string_view text, std::optional<std::size_t> limit) {
  std::string out = normalize_chat_deck_title(text);
  if (limit && char_count(out) > *limit) {
    out = std::string(truncate_chars(out, *limit > 0 ? *limit - 1 : 0)) + "\u2026";
  }
  return out;
}

std::vector<ChatOfficeDeckSlideInput> normalize_deck_slides(
    const std::vector<ChatOfficeDeckSlideInput>& slides) {
  std::vector<ChatOfficeDeckSlideInput> out;
  auto kept = [](const std::optional<std::string>& text, std::optional<std::size_t> limit) {
    if (!text) return std::optional<std::string>();
    std::string n = normalize_slide_text(*text, limit);
    return n.empty() ? std::optional<std::string>() : std::optional<std::string>(std::move(n));
  };
  for (const ChatOfficeDeckSlideInput& slide : slides) {
    ChatOfficeDeckSlideInput clean;
    clean.title = normalize_slide_text(slide.title, std::nullopt);
    for (const std::string& bullet : slide.bullets) {
      std::string b = normalize_slide_text(bullet, std::nullopt);
      if (!b.empty()) clean.bullets.push_back(std::move(b));
    }
    if (slide.notes) clean.notes = normalize_slide_text(*slide.notes, std::nullopt);
    clean.layout = kept(slide.layout, 64);
    clean.kicker = kept(slide.kicker, std::nullopt);
    clean.source_url = kept(slide.source_url, std::nullopt);
    if (clean.title.empty() && clean.bullets.empty()) continue;
    out.push_back(std::move(clean));
  }
  return out;
}

Result<ChatOfficeDeckModel> build_chat_deck_model(
    const std::vector<ChatOfficeDeckSlideInput>& slides, std::string_view title,
    std::size_t bullet_limit) {
  if (slides.size() > kMaxDeckSlides) {
    return fail("presentation_source_limit_exceeded: at most {} slides are supported",
                kMaxDeckSlides);
  }
  for (const ChatOfficeDeckSlideInput& slide : slides) {
    if (slide.bullets.size() > bullet_limit) {
      return fail("presentation_source_limit_exceeded: at most {} bullets per slide are supported",
                  bullet_limit);
    }
  }
  ChatOfficeDeckModel model{std::string(title), slides};
  if (model.slides.empty()) {
    ChatOfficeDeckSlideInput only;
    only.title = std::string(title);
    only.bullets = {"Nuvra generated this deck from the chat request."};
    model.slides.push_back(std::move(only));
  }
  return model;
}

ChatOfficeWriter& unavailable_chat_office_writer() {
  static UnavailableChatOfficeWriter writer;
  return writer;
}

}  // namespace nuvra::domain::chat_office
