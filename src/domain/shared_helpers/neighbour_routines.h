// Small routines of features built elsewhere: the search's source domain, the design boards'
// clip and canvas reads, the auto-edit segment walk, deployment workspace names, managed
// catalog texts, media prompt colours and asset references and the chat-restore task test.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/inbox/inbox_records.h"

namespace nuvra::domain::shared_helpers {

// The registrable domain of a search hit's host: leading "www." repetitions removed, ASCII
// lower-cased, the outside AI provider's chat hosts mapped to its main domain, then the last
// two labels (three after a two-letter country label preceded by "co", "com", "org", "net",
// "gov" or "edu").
std::string registrable_domain_of_host(std::string_view host);

template <class R>
using JsonStep = std::function<std::optional<R>(const boost::json::value&)>;

// The first result of the step over the `clips` arrays of the values, in order.
template <class R>
std::optional<R> find_in_storyboard_clips(std::span<const boost::json::value> values,
                                          const JsonStep<R>& step) {
  for (const boost::json::value& v : values) {
    const boost::json::object* o = v.if_object();
    const boost::json::value* clips = o ? o->if_contains("clips") : nullptr;
    if (!clips || !clips->is_array()) continue;
    for (const boost::json::value& clip : clips->as_array()) {
      if (auto r = step(clip)) return r;
    }
  }
  return std::nullopt;
}

// The first result of the step over the `segments` of every object but the one at `skip`.
template <class R>
std::optional<R> find_in_auto_edit_segments(std::span<const boost::json::object> objects,
                                            std::size_t skip, const JsonStep<R>& step) {
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (i == skip) continue;
    const boost::json::value* segments = objects[i].if_contains("segments");
    if (!segments || !segments->is_array()) continue;
    const boost::json::array copy = segments->as_array();
    for (const boost::json::value& segment : copy) {
      if (auto r = step(segment)) return r;
    }
  }
  return std::nullopt;
}

// {"kind":"input","target":<node id>,"referencePurpose":"composition"}.
bool is_composition_input_reference(const boost::json::value& reference, std::string_view node_id);

struct CanvasNodeView {
  std::string_view kind;
  std::string_view label;
  double x = 0;
  double y = 0;
  const boost::json::value* node = nullptr;
};
// Nothing unless `data.kind` is a string; borrows from the node.
std::optional<CanvasNodeView> read_board_canvas_node(const boost::json::value& node);

// "/id" trimmed and non-blank, with "/name" trimmed and non-blank or the id.
std::optional<std::pair<std::string, std::string>> id_and_name_from_json(
    const boost::json::value& value);

// The text of the first entry with exactly this id.
std::optional<std::string> entry_text_by_id(
    std::string_view id,
    std::span<const std::pair<std::string, std::optional<std::string>>> entries);

// "#" and 3, 6 or 8 hexadecimal digits after trimming; the trimmed text.
std::optional<std::string> hex_colour_text(std::string_view text);

struct MediaAssetReference {
  std::string kind;
  std::optional<std::string> role;
  std::optional<std::string> path;
  std::optional<std::string> url;
  std::optional<std::string> id;
  std::optional<std::string> media_type;
  std::optional<std::string> name;
  std::optional<std::string> source_job_id;
  std::optional<std::string> source_artifact_id;
  friend bool operator==(const MediaAssetReference&, const MediaAssetReference&) = default;
};
// One `mediaAssets` element; `source` fills the id, url or path its `sourceType` names.
std::optional<MediaAssetReference> media_asset_reference_from_json(const boost::json::value& v);

// The object's string under the key, trimmed, when non-blank.
std::optional<std::string> trimmed_text_of_key(const boost::json::value& value,
                                               std::string_view key);

// A "chat_restore" task waiting for approval for exactly this session key and message.
bool is_pending_chat_restore_task(const inbox::InboxTask& task, std::string_view session_key,
                                  std::string_view message_id);

}  // namespace nuvra::domain::shared_helpers
