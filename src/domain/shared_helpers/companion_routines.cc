/*
 * Builds companion JSON from loosely shaped input, looking members up one at a time and using a
 * default, or giving no result, where one is absent or of the wrong type. The message and part
 * previews differ in where they find the artifact node, and both end in the same card builder.
 * Activity events go through a conversion table that names the members to copy. A completed
 * message also gains its final text there, which the notification routine later reads to choose
 * its language, so conversion comes before notification. No state is kept between calls.
 */
#include "domain/shared_helpers/companion_routines.h"

#include <algorithm>

#include <boost/json.hpp>

#include "domain/nuvra_link/link_messages.h"
#include "utils/text.h"

namespace nuvra::domain::shared_helpers {
namespace {

namespace bj = boost::json;

// The error-code overload reports a failed lookup without throwing, and a null result already says
// enough, so the code is ignored. The pointer refers into the given value and is valid only while
// that value lives unchanged.
const bj::value* at_pointer(const bj::value& value, std::string_view pointer) {
  boost::system::error_code ec;
  return value.find_pointer(pointer, ec);
}

// The first of the pointers that exists decides: its text, else the fallback.
std::string text_or(const bj::value& node, std::initializer_list<std::string_view> pointers,
                    std::string_view fallback) {
  // A member that exists with a non-string value ends the search: {"subtitle":null,"summary":"S"}
  // gives the fallback, not "S". An empty string is text and is kept.
  for (std::string_view pointer : pointers) {
    if (const bj::value* v = at_pointer(node, pointer)) {
      return v->is_string() ? std::string(v->get_string()) : std::string(fallback);
    }
  }
  return std::string(fallback);
}

bj::object build_preview(const bj::value& node, std::string_view fallback_id,
                         std::string_view thread_id, std::optional<std::string_view> run_id,
                         std::optional<std::string_view> desktop_id) {
  bj::object preview;
  preview["id"] = text_or(node, {"/id"}, fallback_id);
  preview["title"] = text_or(node, {"/title"}, "Deliverable");
  preview["subtitle"] = text_or(node, {"/subtitle", "/summary"}, "From desktop");
  preview["kind"] = text_or(node, {"/kind", "/type"}, "summary");
  preview["status"] = text_or(node, {"/status"}, "ready");
  preview["actionLabel"] = "View";
  // "/preview" is tried only when "/previewText" is absent; a "/previewText" of another type
  // leaves the member out. This text and the thumbnail have no default, so readers must expect
  // either to be missing.
  const bj::value* text = at_pointer(node, "/previewText");
  if (text == nullptr) text = at_pointer(node, "/preview");
  if (text != nullptr && text->is_string()) {
    preview["previewText"] = truncate_chars(std::string_view(text->get_string()), 240);
  }
  if (const bj::value* thumb = at_pointer(node, "/thumbnailUrl"); thumb && thumb->is_string()) {
    preview["thumbnailUrl"] = thumb->get_string();
  }
  preview["route"] = "artifactPreview";
  // The source reference is built from owning strings, and a string view does not convert to one
  // implicitly. An absent id stays absent rather than becoming an empty string.
  const auto owned = [](std::optional<std::string_view> text) -> std::optional<std::string> {
    if (!text) return std::nullopt;
    return std::string(*text);
  };
  preview["source"] = to_json_value(domain::nuvra_link::MobileApprovalSourceRef{
      std::string(thread_id), owned(run_id), owned(desktop_id)});
  return preview;
}

// Copied from an activity event whatever their value, null included; a key the event lacks is left
// out of the result.
constexpr std::string_view kEnvelopeKeys[] = {"id",      "createdAt", "threadId", "emittedAt",
                                              "display", "runId",     "sequence"};

// An initializer_list only refers to its elements. Those of the table below are written in its own
// initializer and so last as long as the table; a Conversion filled in elsewhere needs the same
// care.
struct Conversion {
  std::string_view activity;
  std::string_view stream;
  std::initializer_list<std::string_view> fields;
};

// Doubles as the allow list: an activity type without a row gives no stream event, and a member
// not named in its row or among the envelope keys is dropped. A new member must be added here to
// reach the companion.
const Conversion kConversions[] = {
    {"run_status", "run_status", {"status", "title", "subtitle"}},
    {"tool_call_result", "tool_result", {"toolCallId", "status", "title", "summary"}},
    {"tool_call_started", "tool_started", {"toolCallId", "title", "subtitle", "toolKind"}},
    {"tool_call_progress", "tool_progress", {"toolCallId", "title", "progressLabel"}},
    {"assistant_message_completed", "message_completed", {"messageId"}},
    {"approval_requested", "approval_requested", {"approval"}},
    {"runtime_error", "runtime_error", {"title", "message", "recoverable"}},
};

// Whether the UTF-8 text holds a code point from U+4E00 to U+9FFF.
bool has_cjk_ideograph(std::string_view text) {
  // Written as i + 2 < size because size - 2 would wrap around for text shorter than two bytes.
  // Stepping one byte at a time is enough, since continuation bytes fail the lead-byte test.
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    // The whole range sought is encoded in three bytes, so only lead bytes of the form 1110xxxx
    // matter.
    if ((b0 & 0xF0) != 0xE0) continue;
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    const auto b2 = static_cast<unsigned char>(text[i + 2]);
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) continue;
    // 好 is E5 A5 BD: 0x5000 + 0x940 + 0x3D = 0x597D, which is in range. Kana such as あ, U+3042,
    // lie below it.
    const unsigned cp = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
    if (cp >= 0x4E00 && cp <= 0x9FFF) return true;
  }
  return false;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lowercase(a) == ascii_lowercase(b);
}

}  // namespace

std::optional<bj::value> message_artifact_preview(std::string_view thread_id,
                                                  std::optional<std::string_view> desktop_id,
                                                  const CompanionChatMessage& message) {
  const bj::value* node = nullptr;
  for (std::string_view pointer : {"/artifact", "/nuvra/artifact", "/deliverable"}) {
    // The first path that exists wins whatever its value; an "/artifact" of null still gives a
    // card, made of defaults.
    if ((node = at_pointer(message.metadata, pointer)) != nullptr) break;
  }
  if (node == nullptr) return std::nullopt;
  std::optional<std::string_view> run_id;
  // Only a view of the message's run id; the card builder copies it before returning.
  if (message.run_id) run_id = *message.run_id;
  return bj::value(build_preview(*node, message.id, thread_id, run_id, desktop_id));
}

std::optional<bj::value> part_artifact_preview(std::string_view thread_id, const bj::value& message,
                                               const bj::value& part,
                                               std::optional<std::string_view> desktop_id,
                                               std::optional<std::string_view> run_id) {
  const bj::value* node = at_pointer(part, "/artifact");
  if (node == nullptr) return std::nullopt;
  // The message id stands in for an artifact without its own "id"; if it is missing or not a
  // string, the card's id is empty.
  const bj::value* id = at_pointer(message, "/id");
  const std::string_view fallback_id =
      id && id->is_string() ? std::string_view(id->get_string()) : std::string_view();
  return bj::value(build_preview(*node, fallback_id, thread_id, run_id, desktop_id));
}

std::optional<bj::value> first_message_artifact_preview(std::string_view thread_id,
                                                        std::string_view desktop_id,
                                                        std::optional<std::string_view> run_id,
                                                        const bj::value& message) {
  const bj::value* parts = at_pointer(message, "/parts");
  if (parts == nullptr || !parts->is_array()) return std::nullopt;
  for (const bj::value& part : parts->get_array()) {
    const bj::value* type = at_pointer(part, "/type");
    // Unsuitable parts are skipped rather than ending the search, and so is an "artifact" part
    // without an artifact node.
    if (type == nullptr || !type->is_string() || type->get_string() != "artifact") continue;
    if (auto preview = part_artifact_preview(thread_id, message, part, desktop_id, run_id)) {
      return preview;
    }
  }
  return std::nullopt;
}

bool run_needs_attention(std::string_view status) {
  return status == "queued" || status == "running" || status == "needsApproval" ||
         status == "failed";
}

bool is_finished_assistant_message(const CompanionChatMessage& message) {
  // Any other status counts as finished, including "failed" and an empty one.
  return message.role == "assistant" && message.status != "streaming";
}

std::optional<bj::value> activity_event_to_stream_event(
    const std::vector<CompanionMessageText>& messages, const bj::value& activity) {
  // An activity that is not an object leaves the type null as well, so the one check below also
  // covers the later uses of this pointer.
  const bj::object* in = activity.if_object();
  const bj::value* type = in ? in->if_contains("type") : nullptr;
  if (type == nullptr || !type->is_string()) return std::nullopt;
  const std::string_view type_text = type->get_string();
  const auto conversion =
      std::find_if(std::begin(kConversions), std::end(kConversions),
                   [&](const Conversion& c) { return c.activity == type_text; });
  if (conversion == std::end(kConversions)) return std::nullopt;
  bj::object out;
  out["type"] = conversion->stream;
  for (std::string_view key : kEnvelopeKeys) {
    if (const bj::value* v = in->if_contains(key)) out[key] = *v;
  }
  for (std::string_view key : conversion->fields) {
    if (const bj::value* v = in->if_contains(key)) out[key] = *v;
  }
  if (conversion->stream == "message_completed") {
    // Present in every completed message, and null unless a message with this id and non-blank
    // text is found. With duplicate ids the first entry decides, even if its text is blank and a
    // later one's is not.
    out["finalText"] = nullptr;
    const bj::value* id = in->if_contains("messageId");
    if (id != nullptr && id->is_string()) {
      const auto found =
          std::find_if(messages.begin(), messages.end(), [&](const CompanionMessageText& m) {
            return m.id == std::string_view(id->get_string());
          });
      if (found != messages.end() && !is_blank(found->text)) out["finalText"] = found->text;
    }
  }
  return bj::value(std::move(out));
}

std::optional<DesktopReplyNotification> desktop_reply_notification(const bj::value& stream_event) {
  const bj::object* event = stream_event.if_object();
  const bj::value* type = event ? event->if_contains("type") : nullptr;
  if (type == nullptr || !type->is_string() || type->get_string() != "message_completed") {
    return std::nullopt;
  }
  auto text_of = [&](std::string_view key) {
    const bj::value* v = event->if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  const std::string thread_id = text_of("threadId");
  const std::string final_text = text_of("finalText");
  DesktopReplyNotification n;
  // Built from the thread and message ids alone, so converting the same message again gives the
  // same notification id, such as "t1:m1". A missing member contributes an empty string.
  n.notification_id = thread_id + ":" + text_of("messageId");
  n.thread_id = thread_id;
  n.title = "Nuvra";
  // The reply's text only picks the language and is not itself shown. A null final text reads as
  // empty and so gives the English body.
  n.body = has_cjk_ideograph(final_text) ? "桌面上的对话有新回复，打开看看。"
                                         : "A desktop chat has a new reply.";
  return n;
}

bool workflow_id_matches(std::string_view target, std::string_view workflow_id) {
  // Only the workflow's side is lowered: a target of "WF-1" would match nothing, not even the id
  // "WF-1".
  return ascii_lowercase(workflow_id) == target;
}

bool workflow_id_or_name_matches(std::string_view target, std::string_view workflow_id,
                                 std::string_view workflow_name) {
  return workflow_id_matches(target, workflow_id) || ascii_lowercase(workflow_name) == target;
}

bool is_proxy_authorization_header(std::string_view name) {
  // The whole name must match; surrounding spaces are not trimmed.
  return ascii_equal_ignoring_case(name, "Proxy-Authorization");
}

bool is_connection_header(std::string_view name) {
  return ascii_equal_ignoring_case(name, "Connection");
}

}  // namespace nuvra::domain::shared_helpers
