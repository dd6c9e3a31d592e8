/*
 * Turns a question and a few local image paths into one visual model call, and the outcome into an
 * answer or a reason code. Control runs from answer_chat_image_question through
 * admit_visual_review_images, which has admit_one check and read each file, to
 * bounded_visual_model_call, which runs the client on the shared runtime and waits for it.
 * Admission also takes slides, which the chat path leaves empty. The installed client pointer is
 * shared by all calls, so install_visual_model_client has to run before the first question; until
 * then, unless an override is set, the fallback client refuses.
 */
#include "commands/chat_vision/chat_vision.h"

#include "commands/chat_vision/presentation_structured_text.h"
#include "commands/chat_vision/presentation_visual_review.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>

#include <boost/json.hpp>

#include "commands/page_playtest/image_intake.h"
#include "invoke/handler_frame.h"
#include "platform/override.h"
#include "utils/blocking.h"
#include "utils/hash.h"
#include "utils/installed_hooks.h"
#include "utils/runtime.h"
#include "utils/text.h"

namespace nuvra::commands::chat_vision {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

constexpr std::size_t kMaxQuestionChars = 6000;
// Characters and bytes are limited separately: the chat path counts characters first, then
// admission counts UTF-8 bytes. 2,000 three-byte characters make exactly 6,000 bytes and still
// fit.
constexpr std::size_t kMaxQuestionBytes = 6000;
constexpr std::size_t kMaxLabelBytes = 160;
constexpr std::uint32_t kMinSide = 64;
constexpr std::uint32_t kMaxSide = 8192;
// Tighter than the side limits together: 5000x4000 is exactly 20,000,000 and passes, while
// 8192x8192 keeps both sides in range but has 67,108,864 pixels and fails.
constexpr std::uint64_t kMaxPixels = 20'000'000;

class NoVisualModel final : public VisualModelClient {
 public:
  Result<VisualModelReply> run_visual_model_request(const VisualModelRequest&) const override {
    return fail("visual_review_credential_unavailable");
  }
};

bool has_image_extension(const fs::path& path) {
  const std::string ext = ascii_lowercase(path.extension().string());
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp";
}

struct AdmittedOne {
  AdmittedReviewImage record;
  std::string bytes;
};

// Checks run from cheap to costly: the path text, the file's metadata, its size as read, the
// decoded pixels, then a possible re-encoding. The first failure decides the code.
Result<AdmittedOne> admit_one(const std::string& path_text, std::optional<std::int32_t> slide,
                              std::string_view role) {
  const fs::path path(path_text);
  bool dot_dot = false;
  // Compares whole path components, so "a/../b.png" is refused but a file named "a..b.png" is not.
  for (const auto& part : path) dot_dot = dot_dot || part == "..";
  if (!path.is_absolute() || dot_dot || !has_image_extension(path)) {
    return fail("visual_review_image_path_invalid");
  }
  struct stat info {};
  // lstat describes a link itself rather than its target; with stat the S_ISLNK test below could
  // never be true.
  if (::lstat(path.c_str(), &info) != 0) return fail("visual_review_image_missing");
  if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) > kMaxReviewImageBytes) {
    return fail("visual_review_image_budget_invalid");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("visual_review_image_missing");
  // One byte more than the limit, so a file that grew after lstat shows up as too large instead of
  // being cut to a size that passes.
  std::string bytes(kMaxReviewImageBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer ends the read with eofbit and failbit set, which is the normal
  // case here. Only badbit means a real read error, and gcount gives the true length.
  if (in.bad()) return fail("visual_review_image_read_failed");
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kMaxReviewImageBytes) return fail("visual_review_image_invalid");
  const std::vector<std::uint8_t> raw(bytes.begin(), bytes.end());
  NUVRA_TRY_LET(auto image,
                page_playtest::decode_checked_image(raw, "visual_review_image_invalid"));
  if (image.width < kMinSide || image.height < kMinSide || image.width > kMaxSide ||
      image.height > kMaxSide ||
      static_cast<std::uint64_t>(image.width) * image.height > kMaxPixels) {
    return fail("visual_review_image_dimensions_invalid");
  }
  // Decided by the leading bytes, not the extension: JPEG content in a file named .png is
  // re-encoded too, while real PNG bytes go on unchanged.
  const bool png = bytes.starts_with("\x89PNG\r\n\x1a\n");
  if (!png) {
    auto encoded = page_playtest::encode_png(image);
    // The PNG can be larger than the JPEG or WebP it came from, so the per-image limit has to be
    // applied again.
    if (!encoded || encoded->size() > kMaxReviewImageBytes) {
      return fail("visual_review_image_budget_invalid");
    }
    bytes.assign(encoded->begin(), encoded->end());
  }
  AdmittedOne out;
  // Hash and length describe the bytes to be sent, which for a re-encoded image differ from the
  // file on disk. They are taken before `bytes` is moved out below.
  out.record = AdmittedReviewImage{.slide_index = slide,
                                   .role = std::string(role),
                                   .sha256 = sha256_hex_bytes(bytes),
                                   .width = static_cast<std::int32_t>(image.width),
                                   .height = static_cast<std::int32_t>(image.height),
                                   .byte_length = static_cast<std::int64_t>(bytes.size())};
  out.bytes = std::move(bytes);
  return out;
}

// A key whose value is unusable (negative, fractional, a string) does not end the search; the next
// key is tried.
std::optional<std::int64_t> first_count(const bj::object& usage,
                                        std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const bj::value* v = usage.if_contains(key);
    if (v == nullptr) continue;
    // Boost.JSON keeps a parsed integer as int64 when it fits, so a parsed uint64 is above
    // INT64_MAX and is passed over rather than wrapped to a negative count.
    if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      return static_cast<std::int64_t>(v->get_uint64());
    }
    if (v->is_int64() && v->get_int64() >= 0) return v->get_int64();
  }
  return std::nullopt;
}

}  // namespace

namespace {
std::atomic<VisualModelClient*>& installed_visual_model_client() {
  static std::atomic<VisualModelClient*> slot{nullptr};
  return slot;
}
}  // namespace

const VisualModelClient& visual_model_client() {
  // Allocated once and never deleted, so the reference stays valid for work that finishes during
  // exit.
  static auto& standin = *new NoVisualModel();
  VisualModelClient* installed = installed_visual_model_client().load();
  return platform::current_or<VisualModelClient>(installed != nullptr ? *installed : standin);
}

// Stores the address only. A call already under way keeps the client it picked at its start.
void install_visual_model_client(VisualModelClient& client) {
  installed_visual_model_client().store(&client);
  note_hook_installed("visual_model_client");
}

Result<VisualModelReply> bounded_visual_model_call(VisualModelRequest request,
                                                   std::chrono::milliseconds bound,
                                                   std::string_view timeout_code) {
  // Owned jointly by the waiting caller, the `cancelled` function and the completion callback, so
  // it outlives whichever of them finishes first. The mutex guards both `result` and `abandoned`.
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<VisualModelReply>> result;
    bool abandoned = false;
  };
  auto shared = std::make_shared<Shared>();
  // Replaces any `cancelled` the caller had set.
  request.cancelled = [shared] {
    // The program's stop ends the call too: its stop waits for this work.
    if (!runtime::Runtime::shared().running()) return true;
    std::lock_guard lock(shared->mutex);
    return shared->abandoned;
  };
  const VisualModelClient& client = visual_model_client();
  // Blocking work of the shared runtime, so a call given up on never runs on into the exit.
  (void)run_blocking(
      runtime::Runtime::shared(), "visual_model_call",
      [request = std::move(request), &client] { return client.run_visual_model_request(request); },
      [shared](Result<VisualModelReply> result) {
        std::lock_guard lock(shared->mutex);
        shared->result = std::move(result);
        shared->done.notify_all();
      });
  std::unique_lock lock(shared->mutex);
  // The predicate is tested before sleeping, so a result that arrived before this wait is not
  // missed, and a spurious wake-up does not count as an answer.
  if (!shared->done.wait_for(lock, bound, [&] { return shared->result.has_value(); })) {
    // Set with the mutex held again, so the client sees it at its next `cancelled` check. A later
    // result lands in `shared`, where nobody reads it.
    shared->abandoned = true;
    return fail("{}", timeout_code);
  }
  return std::move(*shared->result);
}

Result<AdmittedImages> admit_visual_review_images(const std::vector<ReviewSlideImage>& slides,
                                                  const std::vector<ReviewReferenceImage>& refs,
                                                  std::string_view question, bool chat_mode) {
  // `chat_mode` matters only without slides, where one to three references are needed. With slides
  // the sum counts as well: 9 slides and 3 references pass, 10 and 3 do not.
  const bool counts_ok =
      slides.empty() ? chat_mode && !refs.empty() && refs.size() <= 3
                     : slides.size() <= 12 && refs.size() <= 3 && slides.size() + refs.size() <= 12;
  const std::string_view trimmed = trim(question);
  const bool labels_ok = std::all_of(refs.begin(), refs.end(), [](const ReviewReferenceImage& r) {
    return !r.label || r.label->size() <= kMaxLabelBytes;
  });
  // All counts and text sizes are settled before a file is opened.
  if (!counts_ok || trimmed.empty() || trimmed.size() > kMaxQuestionBytes || !labels_ok) {
    return fail("visual_review_input_budget_invalid");
  }
  std::set<std::int32_t> indexes;
  for (const ReviewSlideImage& s : slides) {
    if (!indexes.insert(s.slide_index).second) return fail("visual_review_duplicate_slide");
  }
  AdmittedImages out;
  std::size_t total = 0;
  // Takes the Result itself, so an image's own error passes through unchanged. The total counts
  // bytes as sent but before Base64: four images of 4,000,000 bytes just fit. Record and payload
  // are appended together, which keeps their positions matched.
  auto add = [&](Result<AdmittedOne> one) -> Status {
    if (!one) return fail(one.error());
    total += one->bytes.size();
    if (total > kMaxReviewTotalBytes) return fail("visual_review_image_budget_exceeded");
    out.records.push_back(std::move(one->record));
    out.payloads.push_back(base64_encode(one->bytes));
    return ok();
  };
  for (const ReviewSlideImage& s : slides)
    NUVRA_TRY(add(admit_one(s.path, s.slide_index, "slide")));
  for (const ReviewReferenceImage& r : refs) {
    NUVRA_TRY(add(admit_one(r.path, std::nullopt, "reference")));
  }
  return out;
}

ChatImageAnswer blocked_image_answer(std::string reason_code) {
  return ChatImageAnswer{.status = "blocked", .reason_code = std::move(reason_code)};
}

std::optional<ChatImageAnswerUsage> image_answer_usage(const bj::value& usage) {
  if (!usage.is_object()) return std::nullopt;
  const bj::object& o = usage.get_object();
  // The order of each list is the precedence: with both "prompt_tokens" 12 and "input_tokens" 99
  // the count is 12.
  ChatImageAnswerUsage out{
      .input_tokens = first_count(o, {"prompt_tokens", "input_tokens", "promptTokenCount"}),
      .output_tokens =
          first_count(o, {"completion_tokens", "output_tokens", "candidatesTokenCount"})};
  // One count alone is enough for a usage; without either, the answer carries none instead of an
  // empty object.
  if (!out.input_tokens && !out.output_tokens) return std::nullopt;
  return out;
}

ChatImageAnswer answer_chat_image_question(const ChatImageAnswerInput& input,
                                           std::chrono::milliseconds model_bound) {
  const std::string_view question = trim(input.question);
  if (question.empty() || char_count(question) > kMaxQuestionChars) {
    return blocked_image_answer("chat_image_question_invalid");
  }
  std::vector<ReviewReferenceImage> refs;
  for (const std::string& path : input.image_paths) refs.push_back({.path = path});
  auto admitted = admit_visual_review_images({}, refs, question, true);
  if (!admitted) return blocked_image_answer(admitted.error().text());
  // The request's 180 s is shorter than the default 185 s bound, so a client that keeps its
  // timeout reports its own error before the wait is given up. Only the payloads are moved out;
  // the records stay for the answer.
  VisualModelRequest request{.timeout = std::chrono::seconds(180),
                             .prompt = std::string(kImageAnswerPrompt) + std::string(question),
                             .image_payloads = std::move(admitted->payloads),
                             .max_output_tokens = 4096};
  auto reply = bounded_visual_model_call(std::move(request), model_bound, "chat_image_model_timeout");
  if (!reply) return blocked_image_answer(reply.error().text());
  return ChatImageAnswer{.status = "ready",
                         .text = std::move(reply->text),
                         .provider_id = std::move(reply->provider_id),
                         .model = std::move(reply->model),
                         .images = std::move(admitted->records),
                         .usage = image_answer_usage(reply->usage)};
}

Status register_chat_vision_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(
      table, "chat_image_answer", "chat_vision.admit_images",
      [](ChatImageAnswerInput input) -> Result<ChatImageAnswer> {
        // A blocked answer is returned as a value, so the command itself succeeds.
        return answer_chat_image_question(input);
      },
      invoke::json_arg<ChatImageAnswerInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "presentation_structured_text", "presentation_structured_text",
      [](PresentationStructuredTextInput input) -> Result<PresentationStructuredTextOutput> {
        return run_presentation_structured_text(input);
      },
      invoke::json_arg<PresentationStructuredTextInput>("input")));
  return invoke::add_blocking_command(
      table, "presentation_visual_review", "presentation_visual_review",
      [](PresentationVisualReviewInput input) -> Result<PresentationVisualReviewOutput> {
        return review_presentation_visually(input);
      },
      invoke::json_arg<PresentationVisualReviewInput>("input"));
}

invoke::CommandFamily chat_vision_command_family() {
  return invoke::CommandFamily{.name = "chat_vision",
                               .register_commands = register_chat_vision_commands};
}

}  // namespace nuvra::commands::chat_vision
