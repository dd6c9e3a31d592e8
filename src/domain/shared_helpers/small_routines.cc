#include "domain/shared_helpers/small_routines.h"

#include <cctype>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <pugixml.hpp>

#include "storage/atomic_file.h"
#include "utils/json_reader.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::shared_helpers {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

bool is_pending_marker_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

// The entry's name when it is readable, valid UTF-8 and not hidden, with its link and folder
// facts; nothing for entries to skip.
struct VisibleEntry {
  std::string name;
  bool directory = false;
  bool link = false;
};
std::optional<VisibleEntry> visible_entry(const fs::directory_entry& entry) {
  std::error_code ec;
  const fs::file_status link_status = entry.symlink_status(ec);
  if (ec) return std::nullopt;
  VisibleEntry out;
  out.name = entry.path().filename().string();
  if (!is_valid_utf8(out.name) || out.name.starts_with('.')) return std::nullopt;
  out.link = fs::is_symlink(link_status);
  out.directory = fs::is_directory(link_status);
  return out;
}

template <class Keep>
std::optional<std::string> next_visible(fs::directory_iterator& it, Keep keep) {
  for (std::error_code ec; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    auto entry = visible_entry(*it);
    if (entry && keep(*entry)) {
      std::string name = std::move(entry->name);
      it.increment(ec);
      if (ec) it = fs::directory_iterator();
      return name;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> format_railway_deployment_line(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return " Railway: " + *value;
}

Status pending_presentation_child_query_error(Status status) {
  if (status) return status;
  return fail("query pending Presentation child: {}", status.error().text());
}

Status pending_presentation_child_decode_error(Status status) {
  if (status) return status;
  return fail("decode pending Presentation child: {}", status.error().text());
}

Status check_sketch_number_bounds(const bj::value& value, double low, double high) {
  if (value.is_number()) {
    const double v = value.to_number<double>();
    if (low <= v && v <= high) return ok();
  }
  return fail("Sketch number outside its bounds");
}

std::optional<std::string> next_visible_subdirectory(fs::directory_iterator& it) {
  return next_visible(it, [](const VisibleEntry& e) { return e.directory && !e.link; });
}

std::optional<std::string> next_visible_file(fs::directory_iterator& it) {
  return next_visible(it, [](const VisibleEntry& e) { return !e.directory && !e.link; });
}

std::vector<PendingMarker> recent_pending_markers(const fs::path& folder) {
  constexpr std::string_view kSuffix = ".pending.json";
  std::vector<PendingMarker> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  const auto now = fs::file_time_type::clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || entry_ec) continue;
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kSuffix)) continue;
    const std::string_view id = std::string_view(name).substr(0, name.size() - kSuffix.size());
    if (!is_pending_marker_id(id)) continue;
    std::chrono::nanoseconds age{0};
    const auto modified = it->last_write_time(entry_ec);
    if (!entry_ec && modified <= now) {
      age = std::chrono::duration_cast<std::chrono::nanoseconds>(now - modified);
    }
    if (age <= std::chrono::seconds(60)) out.push_back({std::string(id), age});
  }
  return out;
}

std::vector<KnowledgeEvalCaseInput> parse_knowledge_eval_cases(
    const std::vector<bj::value>& values) {
  std::vector<KnowledgeEvalCaseInput> out;
  for (const bj::value& v : values) {
    auto parsed = from_json_value<KnowledgeEvalCaseInput>(v);
    if (parsed && !trim(parsed->query).empty()) out.push_back(std::move(*parsed));
  }
  return out;
}

std::optional<std::string> gmail_message_id_of_item(const bj::value& item) {
  static constexpr std::string_view kGmailWebHost = "mail.google.com";
  const bj::value* url = item.is_object() ? item.as_object().if_contains("url") : nullptr;
  if (!url || !url->is_string()) return std::nullopt;
  auto parsed = boost::urls::parse_uri(url->as_string());
  if (!parsed || parsed->scheme() != "https" || parsed->host() != kGmailWebHost ||
      parsed->path() != "/mail/" || !parsed->has_fragment()) {
    return std::nullopt;
  }
  const std::string fragment = parsed->fragment();
  const std::size_t slash = fragment.rfind('/');
  const std::string_view last =
      trim(slash == std::string::npos ? std::string_view(fragment)
                                      : std::string_view(fragment).substr(slash + 1));
  if (last.empty() || last.size() > 128) return std::nullopt;
  for (char c : last) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return std::string(last);
}

std::vector<bj::value> mlt_graph_refs(std::string_view mlt_document, MltGraphRefs which) {
  const char* name =
      which == MltGraphRefs::kFraming ? "nuvra_framing_graph_refs" : "nuvra_composition_graph_refs";
  std::vector<bj::value> out;
  pugi::xml_document doc;
  if (!doc.load_buffer(mlt_document.data(), mlt_document.size())) return out;
  for (const pugi::xpath_node& hit : doc.select_nodes("//property")) {
    const pugi::xml_node property = hit.node();
    if (std::string_view(property.attribute("name").value()) != name) continue;
    auto parsed = json::parse(property.text().get());
    if (!parsed || !parsed->is_array()) continue;
    for (bj::value& v : parsed->as_array()) out.push_back(std::move(v));
  }
  return out;
}

std::vector<bj::value> collect_matching_ids(std::span<const bj::value> items,
                                            const std::function<bool(const bj::value&)>& accept) {
  std::vector<bj::value> out;
  for (const bj::value& item : items) {
    if (!accept(item)) continue;
    const bj::object* o = item.if_object();
    const bj::value* id = o ? o->if_contains("id") : nullptr;
    out.push_back(id ? *id : bj::value(nullptr));
  }
  return out;
}

bool inbox_item_is_due(const std::optional<std::string>& decision_time, bool skip,
                       std::chrono::system_clock::time_point reference) {
  if (skip || !decision_time) return true;
  auto at = parse_rfc3339(*decision_time);
  if (!at) return true;
  return !(*at > reference);
}

std::string inbox_item_decision_id(const bj::value& item) {
  boost::system::error_code ec;
  const bj::value* decision = item.find_pointer("/payload/decision/id", ec);
  if (decision != nullptr && decision->is_string()) return std::string(decision->get_string());
  const bj::value* id = item.is_object() ? item.get_object().if_contains("id") : nullptr;
  if (id != nullptr && id->is_string()) return std::string(id->get_string());
  return {};
}

std::optional<InboxTriageDecision> next_inbox_triage_escalation(
    const std::vector<bj::value>& items,
    const std::function<const bj::value*(std::string_view decision_id)>& answer_of,
    bool include_settled, std::chrono::system_clock::time_point reference,
    const InboxTriageDecisionReader& apply) {
  for (const bj::value& item : items) {
    const bj::value* answer = answer_of(inbox_item_decision_id(item));
    if (answer == nullptr) continue;
    std::optional<InboxTriageDecision> decision = apply(item, *answer);
    if (!decision) continue;
    if (decision->action != "escalate" && decision->action != "notify") continue;
    if (!include_settled && (decision->status == "accepted" || decision->status == "dismissed")) {
      continue;
    }
    if (!inbox_item_is_due(decision->time, include_settled, reference)) continue;
    return decision;
  }
  return std::nullopt;
}

std::string note_trust_surface_kind(const NoteSource& source) {
  return trim(source.source_kind) == "external" ? "internal_projection" : "nuvra_managed";
}

Result<ProjectNoteRecord> build_project_note_record(const NoteSource& source, const fs::path& root,
                                                    std::string_view relative_path) {
  const fs::path path = root / fs::path(std::string(relative_path));
  auto text = storage::read_file_if_exists(path);
  if (!text) return fail("读取项目笔记失败: {}", text.error().text());
  ProjectNoteRecord note;
  note.id = source.id + ":" + std::string(relative_path);
  note.trust_surface_kind = note_trust_surface_kind(source);
  note.path = note.trust_surface_kind == "internal_projection"
                  ? "project-notes/" + source.id + "/" + std::string(relative_path)
                  : "Notes/" + std::string(relative_path);
  note.exists = text->has_value();
  if (note.exists) {
    std::string_view first = **text;
    first = first.substr(0, first.find('\n'));
    first = trim(first);
    while (first.starts_with('#')) first.remove_prefix(1);
    note.title = std::string(trim(first));
    std::error_code ec;
    const auto modified = fs::last_write_time(path, ec);
    if (!ec) note.modified_at = modified;
  }
  return note;
}

}  // namespace nuvra::domain::shared_helpers
