// Context bindings and prompt mentions; characters are Unicode scalar values.
#include "domain/design_boards/board_context_inheritance.h"

#include <algorithm>
#include <set>

#include <boost/json.hpp>

#include "domain/design_boards/board_document_check.h"
#include "domain/design_boards/board_store.h"
#include "utils/text.h"

namespace nuvra::domain::design_boards {

namespace bj = boost::json;

namespace {

// Checks two members that a generation node's data may carry: contextInheritance bindings and
// promptMentions. Both public walks skip nodes without the member and refuse it on another node
// type or outside schema 4, then test its entries in order until one fails. The binding walk also
// records source-to-inheritor edges for a cycle check over the input graph. Both call as_object on
// the document directly, so the caller must pass an object. kNull stands in for an absent member
// where an id check needs a reference.
const bj::value kNull = nullptr;

Status inheritance_failure() { return fail("Invalid Board context inheritance"); }

// The result refers into `o` or to kNull, which outlives the call; a local null would leave a
// dangling reference. Absent and null ids therefore look the same to the id check.
const bj::value& member_or_null(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v ? *v : kNull;
}

bool is_text(const bj::value* v, std::string_view s) {
  return v && v->is_string() && v->as_string() == s;
}

bool schema_is_four(const bj::object& doc) {
  const auto v = board_integer(doc.if_contains("schemaVersion"));
  return v && *v == 4;
}

// Null for a node that is no object, has no data or has data of another kind; both walks then pass
// over that node instead of failing it.
const bj::object* data_of(const bj::value& node) {
  const auto* n = node.if_object();
  const auto* d = n ? n->if_contains("data") : nullptr;
  return d ? d->if_object() : nullptr;
}

Status check_accepted(const bj::value* accepted) {
  if (accepted == nullptr || !accepted->is_object()) return inheritance_failure();
  const auto& a = accepted->as_object();
  const auto* revision = a.if_contains("sourceRevision");
  // Boost.JSON parses ordinary integers as int64 and larger ones beyond that range as uint64, so
  // both kinds count. 1.5 is a double and fails, as does -1.
  if (revision == nullptr ||
      !(revision->is_uint64() || (revision->is_int64() && revision->as_int64() >= 0))) {
    return inheritance_failure();
  }
  if (!is_sha256_hex(a.if_contains("sourceDigest"))) return inheritance_failure();
  if (const auto* text = a.if_contains("text")) {
    if (!text->is_string() || char_count(text->as_string()) > 8000 ||
        std::string_view(text->as_string()).find('\0') != std::string_view::npos) {
      return inheritance_failure();
    }
  }
  const auto* materialized = a.if_contains("materialized");
  // The list is required but may be empty.
  if (materialized == nullptr || !materialized->is_array()) {
    return fail("Invalid context materialization");
  }
  if (materialized->as_array().size() > 8) return inheritance_failure();
  for (const auto& item : materialized->as_array()) {
    const auto* i = item.if_object();
    if (i == nullptr) return inheritance_failure();
    // Form only: these ids are not looked up on the board.
    NUVRA_TRY(check_design_board_id(member_or_null(*i, "nodeId")));
    NUVRA_TRY(check_design_board_id(member_or_null(*i, "edgeId")));
    if (!is_sha256_hex(i->if_contains("digest"))) return inheritance_failure();
  }
  return ok();
}

bool is_mention_char(char32_t c) {
  return c == '_' || c == '.' || c == '-' || is_unicode_alphanumeric(c);
}

}  // namespace

// Upper-case digits fail, so one digest has one accepted spelling.
bool is_sha256_hex(const bj::value* value) {
  if (value == nullptr || !value->is_string()) return false;
  const std::string_view s = value->as_string();
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Edges are appended as bindings pass, so after a failure edge_map may hold those of earlier
// bindings.
Status validate_context_inheritance(const bj::value& document,
                                    std::map<std::string, std::vector<std::string>>& edge_map) {
  const auto& doc = document.as_object();
  const auto* nodes = doc.if_contains("nodes");
  if (nodes == nullptr || !nodes->is_array()) return fail("Invalid Board nodes");
  const auto& all = nodes->as_array();
  for (const auto& node : all) {
    const auto* data = data_of(node);
    const auto* bindings = data ? data->if_contains("contextInheritance") : nullptr;
    if (bindings == nullptr) continue;
    const auto& n = node.as_object();
    // This precedes the shape tests, so even an empty list fails on a brief node or in schema 3.
    if (!schema_is_four(doc) || !is_text(n.if_contains("type"), "generation")) {
      return inheritance_failure();
    }
    if (!bindings->is_array()) return fail("Invalid Board context bindings");
    if (bindings->as_array().size() > 4) return inheritance_failure();
    // The set is rebuilt for each node, so two nodes may use the same binding id.
    std::set<std::string> ids;
    for (const auto& binding : bindings->as_array()) {
      const auto* b = binding.if_object();
      if (b == nullptr) return inheritance_failure();
      const auto schema = b->if_contains("schemaVersion");
      // The kind test refuses 1.0, which is stored as a double, before its value is looked at.
      if (schema == nullptr || !(schema->is_int64() || schema->is_uint64()) ||
          board_integer(schema) != 1) {
        return inheritance_failure();
      }
      const auto* mode = b->if_contains("mode");
      if (!is_text(mode, "follow") && !is_text(mode, "fixed")) return inheritance_failure();
      NUVRA_TRY_LET(std::string id, check_design_board_id(member_or_null(*b, "id")));
      if (!ids.insert(std::move(id)).second) return inheritance_failure();
      NUVRA_TRY_LET(std::string source, check_design_board_id(member_or_null(*b, "sourceNodeId")));
      NUVRA_TRY_LET(std::string own, check_design_board_id(member_or_null(n, "id")));
      // Catches only a node inheriting from itself; a loop through two nodes needs the collected
      // edges.
      if (source == own) return fail("Board context inheritance cycle");
      const auto* label = b->if_contains("sourceLabel");
      if (label == nullptr || !label->is_string()) return fail("Invalid context source label");
      // The label is not trimmed, so three spaces count as three characters and pass.
      const std::size_t label_chars = char_count(label->as_string());
      if (label_chars < 1 || label_chars > 256) return inheritance_failure();
      const auto* fields = b->if_contains("fields");
      if (fields == nullptr || !fields->is_array()) return fail("Invalid context fields");
      const auto& f = fields->as_array();
      if (f.empty() || f.size() > 5) return inheritance_failure();
      std::set<std::string, std::less<>> seen;
      for (const auto& field : f) {
        if (!field.is_string()) return fail("Invalid context field");
        const std::string_view name = field.as_string();
        if ((name != "text" && name != "brand" && name != "scene" && name != "character" &&
             name != "references") ||
            !seen.emplace(name).second) {
          return inheritance_failure();
        }
      }
      NUVRA_TRY(check_accepted(b->if_contains("accepted")));
      const bj::value* source_node = nullptr;
      for (const auto& candidate : all) {
        const auto* c = candidate.if_object();
        if (c && is_text(c->if_contains("id"), source)) {
          source_node = &candidate;
          break;
        }
      }
      // A source missing from the board is tolerated: the binding stays valid but adds no edge.
      if (source_node == nullptr) continue;
      const auto* type = source_node->as_object().if_contains("type");
      // By now f has at least one entry and each is a string, so f[0].as_string() holds. A brief
      // may give ["text"] but not ["text", "brand"].
      const bool text_only = f.size() == 1 && f[0].as_string() == "text";
      if (!is_text(type, "generation") && !(is_text(type, "brief") && text_only)) {
        return inheritance_failure();
      }
      // Sources need not differ, so two bindings from s on node g store g twice under s.
      edge_map[source].push_back(own);
    }
  }
  return ok();
}

// Aliases and sources must be unique within one node's list, but a source need not exist on the
// board.
Status validate_prompt_mentions(const bj::value& document) {
  const auto& doc = document.as_object();
  const auto* nodes = doc.if_contains("nodes");
  if (nodes == nullptr || !nodes->is_array()) return fail("Invalid Board nodes");
  for (const auto& node : nodes->as_array()) {
    const auto* data = data_of(node);
    const auto* mentions = data ? data->if_contains("promptMentions") : nullptr;
    if (mentions == nullptr) continue;
    if (!schema_is_four(doc) || !is_text(node.as_object().if_contains("type"), "generation")) {
      return inheritance_failure();
    }
    if (!mentions->is_array()) return fail("Invalid Board mentions");
    if (mentions->as_array().size() > 80) return inheritance_failure();
    std::set<std::string> sources, aliases;
    for (const auto& mention : mentions->as_array()) {
      const auto* m = mention.if_object();
      if (m == nullptr) return fail("Invalid Board mention");
      for (const auto& kv : *m) {
        if (kv.key() != "sourceId" && kv.key() != "alias" && kv.key() != "ownsConnection") {
          return inheritance_failure();
        }
      }
      NUVRA_TRY_LET(std::string source, check_design_board_id(member_or_null(*m, "sourceId")));
      if (!sources.insert(std::move(source)).second) return inheritance_failure();
      const auto* alias = m->if_contains("alias");
      if (alias == nullptr || !alias->is_string()) return fail("Invalid Board mention alias");
      const std::string_view a = alias->as_string();
      const std::size_t chars = char_count(a);
      // The count includes the "@", so 2 to 101 means 1 to 100 characters after it. The empty test
      // guards a[0].
      if (a.empty() || a[0] != '@' || chars < 2 || chars > 101) return inheritance_failure();
      // Starts past the "@"; next_utf8_scalar moves i on by a whole character, which is why the
      // loop has no step of its own.
      for (std::size_t i = 1; i < a.size();) {
        if (!is_mention_char(next_utf8_scalar(a, i))) return inheritance_failure();
      }
      if (!aliases.emplace(a).second) return inheritance_failure();
      const auto* owns = m->if_contains("ownsConnection");
      // False is refused, while absent, null and true pass.
      if (owns != nullptr && !owns->is_null() && !(owns->is_bool() && owns->as_bool())) {
        return inheritance_failure();
      }
    }
  }
  return ok();
}

}  // namespace nuvra::domain::design_boards
