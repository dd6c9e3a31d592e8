// Tesseract behind the computer-use service's text recognition request.
#include "platform/text_recognition/text_recognition.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::platform {
namespace {

namespace bj = boost::json;

ComputerUseError service_error(std::string message) {
  return ComputerUseError{ComputerUseError::Kind::kService, std::move(message), 0, false, 1, 0};
}

// Where the language packs are: the engine's default folder, asked once.
bool language_installed(const std::string& pack) {
  static const std::vector<std::string> installed = [] {
    std::vector<std::string> out;
    tesseract::TessBaseAPI api;
    if (api.Init(nullptr, "eng") == 0) api.GetAvailableLanguagesAsVector(&out);
    api.End();
    return out;
  }();
  return std::find(installed.begin(), installed.end(), pack) != installed.end();
}

std::string pack_of(std::string_view tag) {
  std::string lower = ascii_lowercase(trim(tag));
  std::replace(lower.begin(), lower.end(), '_', '-');
  if (lower == "zh-hans" || lower == "zh-cn" || lower == "zh-sg" || lower == "zh") return "chi_sim";
  if (lower == "zh-hant" || lower == "zh-tw" || lower == "zh-hk") return "chi_tra";
  if (lower == "en" || lower.starts_with("en-")) return "eng";
  return {};
}

struct PixDeleter {
  void operator()(Pix* p) const { pixDestroy(&p); }
};

}  // namespace

std::vector<std::string> tesseract_languages(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const auto& tag : tags) {
    std::string pack = pack_of(tag);
    if (pack.empty() || !language_installed(pack)) continue;
    if (std::find(out.begin(), out.end(), pack) == out.end()) out.push_back(std::move(pack));
  }
  if (out.empty()) out.push_back("eng");
  return out;
}

std::expected<bj::value, ComputerUseError> TesseractTextRecognition::call(
    std::string_view method, const bj::value& request) const {
  if (method != "recognize_text_png") return ComputerUseService::call(method, request);
  const bj::object* o = request.if_object();
  const bj::value* path = o ? o->if_contains("path") : nullptr;
  if (path == nullptr || !path->is_string()) return std::unexpected(service_error("path required"));
  std::vector<std::string> tags;
  if (const bj::value* l = o->if_contains("languages"); l && l->is_array()) {
    for (const auto& t : l->as_array())
      if (t.is_string()) tags.emplace_back(t.as_string());
  }
  std::size_t max_regions = 96;
  if (const bj::value* m = o->if_contains("maxRegions"); m && m->is_number()) {
    max_regions = static_cast<std::size_t>(m->to_number<std::uint64_t>());
  }
  std::string languages;
  for (const auto& pack : tesseract_languages(tags)) {
    languages += (languages.empty() ? "" : "+") + pack;
  }

  std::unique_ptr<Pix, PixDeleter> image(pixRead(std::string(path->as_string()).c_str()));
  if (!image) return std::unexpected(service_error("image could not be decoded"));
  tesseract::TessBaseAPI api;
  if (api.Init(nullptr, languages.c_str()) != 0) {
    return std::unexpected(service_error("text recognition engine could not start"));
  }
  api.SetPageSegMode(tesseract::PSM_AUTO);
  api.SetImage(image.get());
  if (api.Recognize(nullptr) != 0) {
    api.End();
    return std::unexpected(service_error("text recognition failed"));
  }
  bj::array regions;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (it) {
    do {
      if (regions.size() >= max_regions) break;
      std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
      if (!text) continue;
      const std::string_view line = trim(text.get());
      if (line.empty()) continue;
      int left = 0, top = 0, right = 0, bottom = 0;
      it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom);
      regions.emplace_back(
          bj::object{{"text", line},
                     {"confidence", it->Confidence(tesseract::RIL_TEXTLINE) / 100.0},
                     {"x", left},
                     {"y", top},
                     {"width", right - left},
                     {"height", bottom - top}});
    } while (it->Next(tesseract::RIL_TEXTLINE));
  }
  api.End();
  return bj::object{{"status", "completed"},
                    {"engine", "tesseract"},
                    {"imageWidth", pixGetWidth(image.get())},
                    {"imageHeight", pixGetHeight(image.get())},
                    {"regions", std::move(regions)}};
}

const ComputerUseService& tesseract_text_recognition() {
  static const TesseractTextRecognition engine;
  return engine;
}

}  // namespace nuvra::platform
