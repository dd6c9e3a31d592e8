/*
 * Small stateless readers that turn loosely shaped JSON and plain text into typed values, giving
 * an empty optional rather than an error when the input does not fit. The JSON readers look a
 * member up, check its type and mostly trim its text, so a missing key and a value of the wrong
 * type look alike to the caller. Most text is copied out into strings, but the canvas view keeps
 * pointing into the JSON it was read from, which must outlive it. The host routine works on text
 * alone and returns a string for whatever it is given.
 */
#include "domain/shared_helpers/neighbour_routines.h"

#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::domain::shared_helpers {
namespace {

namespace bj = boost::json;

// The outside AI provider's two chat hosts and its main domain.
constexpr std::string_view kProviderChatHosts[] = {"chatgpt.com", "chat.openai.com"};
constexpr std::string_view kProviderMainDomain = "openai.com";

// Null for a parent that is not an object as well as for a missing key, so callers need not check
// the parent's type first.
const bj::value* member(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

// The view points into the JSON string, so it is valid only while that value lives unchanged.
std::optional<std::string_view> string_at(const bj::value& v, std::string_view key) {
  const bj::value* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string_view(m->as_string());
}

// Blank text counts as absent. The result is a copy and no longer depends on the JSON.
std::optional<std::string> non_blank(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Boost.JSON holds signed, unsigned and floating numbers as separate kinds, so each is tested: -3
// is an int64 and 2.5 a double. The text "1" is no number and gives 0.
double number_or_zero(const bj::value* v) {
  if (!v) return 0;
  if (v->is_uint64()) return static_cast<double>(v->as_uint64());
  if (v->is_int64()) return static_cast<double>(v->as_int64());
  if (v->is_double()) return v->as_double();
  return 0;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string registrable_domain_of_host(std::string_view host) {
  std::string_view rest = trim(host);
  while (rest.starts_with("www.")) rest.remove_prefix(4);
  std::string lowered(rest);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The whole host has to match. Without this step "chatgpt.com" would come out as itself, having
  // just two labels.
  for (std::string_view chat : kProviderChatHosts) {
    if (lowered == chat) return std::string(kProviderMainDomain);
  }
  std::vector<std::string_view> labels;
  // The labels are views into this string, so it must not change until they have been joined.
  std::string_view all = lowered;
  // The piece after the last dot is pushed even when empty: "" gives one empty label and "." gives
  // two.
  for (std::size_t start = 0;;) {
    const std::size_t dot = all.find('.', start);
    labels.push_back(all.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A single label such as "localhost" is returned whole; this also keeps the size() - 2 below
  // from wrapping.
  if (labels.size() < 2) return lowered;
  // Needs n to be no more than the number of labels, because the subtraction is unsigned.
  auto join_last = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = labels.size() - n; i < labels.size(); ++i) {
      if (i > labels.size() - n) out += '.';
      out += labels[i];
    }
    return out;
  };
  if (labels.size() > 2) {
    const std::string_view last = labels.back();
    const std::string_view second = labels[labels.size() - 2];
    // "news.bbc.co.uk" ends in "co" and "uk" and keeps "bbc.co.uk"; "a.b.co.com" ends in a
    // three-letter label and falls through to "co.com".
    if (last.size() == 2 && (second == "co" || second == "com" || second == "org" ||
                             second == "net" || second == "gov" || second == "edu")) {
      return join_last(3);
    }
  }
  return join_last(2);
}

// An empty optional is unequal to any text, so a missing member fails even against an empty node
// id.
bool is_composition_input_reference(const bj::value& reference, std::string_view node_id) {
  return string_at(reference, "kind") == "input" && string_at(reference, "target") == node_id &&
         string_at(reference, "referencePurpose") == "composition";
}

std::optional<CanvasNodeView> read_board_canvas_node(const bj::value& node) {
  const bj::value* data = member(node, "data");
  if (!data || !data->is_object()) return std::nullopt;
  auto kind = string_at(*data, "kind");
  if (!kind) return std::nullopt;
  CanvasNodeView view;
  view.kind = *kind;
  // A label that is missing or not a string becomes empty text, whereas a missing kind has already
  // rejected the node.
  view.label = trim(string_at(*data, "label").value_or(""));
  if (const bj::value* position = member(node, "position"); position && position->is_object()) {
    view.x = number_or_zero(member(*position, "x"));
    view.y = number_or_zero(member(*position, "y"));
  }
  view.node = &node;
  return view;
}

std::optional<std::pair<std::string, std::string>> id_and_name_from_json(const bj::value& value) {
  auto text_at = [&](std::string_view pointer) -> std::optional<std::string> {
    boost::system::error_code ec;
    // The error code overload reports a path that does not resolve by returning null instead of
    // throwing, so the pointer is all that needs checking.
    const bj::value* v = value.find_pointer(pointer, ec);
    if (!v || !v->is_string()) return std::nullopt;
    return non_blank(std::string_view(v->as_string()));
  };
  auto id = text_at("/id");
  if (!id) return std::nullopt;
  // The fallback copies the id, which must happen before the id is moved out below.
  std::string name = text_at("/name").value_or(*id);
  return std::pair(std::move(*id), std::move(name));
}

std::optional<std::string> entry_text_by_id(
    std::string_view id,
    std::span<const std::pair<std::string, std::optional<std::string>>> entries) {
  for (const auto& [entry_id, text] : entries) {
    // The first match ends the search even when it holds no text, so a later duplicate is not
    // consulted.
    if (entry_id == id) return text;
  }
  return std::nullopt;
}

std::optional<std::string> hex_colour_text(std::string_view text) {
  const std::string_view t = trim(text);
  if (!t.starts_with('#')) return std::nullopt;
  const std::string_view digits = t.substr(1);
  // A lone "#" has to stop here, since the loop below would accept an empty run of digits.
  if (digits.size() != 3 && digits.size() != 6 && digits.size() != 8) return std::nullopt;
  for (char c : digits) {
    if (!is_hex_digit(c)) return std::nullopt;
  }
  return std::string(t);
}

std::optional<MediaAssetReference> media_asset_reference_from_json(const bj::value& v) {
  auto kind = non_blank(string_at(v, "kind"));
  if (!kind) return std::nullopt;
  auto text = [&](std::string_view key) { return non_blank(string_at(v, key)); };
  const std::optional<std::string> source_type = text("sourceType");
  const std::optional<std::string> source = text("source");
  MediaAssetReference ref;
  ref.kind = std::move(*kind);
  ref.id = text("id");
  // An explicit id wins over the source. The source type is compared after trimming but with its
  // case kept, and for types other than id, url and path the source is dropped.
  if (!ref.id && source_type == "id") ref.id = source;
  ref.role = text("role");
  if (source_type == "url") ref.url = source;
  if (source_type == "path") ref.path = source;
  ref.media_type = text("mediaType");
  ref.name = text("name");
  ref.source_job_id = text("sourceJobId");
  ref.source_artifact_id = text("sourceArtifactId");
  return ref;
}

std::optional<std::string> trimmed_text_of_key(const bj::value& value, std::string_view key) {
  return non_blank(string_at(value, key));
}

bool is_pending_chat_restore_task(const inbox::InboxTask& task, std::string_view session_key,
                                  std::string_view message_id) {
  return task.source == "chat_restore" && task.status == "waiting_approval" &&
         task.source_session_key && *task.source_session_key == session_key &&
         task.source_message_id && *task.source_message_id == message_id;
}

}  // namespace nuvra::domain::shared_helpers
