// Work objects in their fixed check order; ids are compared as written, texts are counted in
// UTF-16 code units.
#include "domain/design_boards/board_work_objects.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <vector>

#include <boost/json.hpp>

#include "domain/design_boards/board_store.h"
#include "domain/shared_helpers/small_routines.h"
#include "utils/text.h"

namespace nuvra::domain::design_boards {

namespace bj = boost::json;

namespace {

using NodeMap = std::map<std::string, const bj::object*, std::less<>>;

// Lives as long as the program, so `member` can hand out its address.
const bj::value kNull = nullptr;

// Never returns a null pointer. An absent key and an explicit null look the same to the caller,
// and both then fail the type check of whichever validator reads them.
const bj::value* member(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v ? v : &kNull;
}

// Absent, not a text and an empty text all give the same answer. Where the difference matters the
// caller also tests is_string. The view borrows from `v`.
std::string_view text_or_empty(const bj::value* v) {
  return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

// Refuses extra keys only; that an allowed key is present is left to the check of its value.
Status only_members(const bj::object& o, std::initializer_list<std::string_view> allowed) {
  for (const auto& m : o) {
    if (std::find(allowed.begin(), allowed.end(), m.key()) == allowed.end()) {
      return fail("Unknown work object field");
    }
  }
  return ok();
}

Result<const bj::object*> expect_object(const bj::value* v, std::string_view label) {
  if (v == nullptr || !v->is_object()) return fail("Invalid Design Board " + std::string(label));
  return &v->as_object();
}

// The loop has no step of its own because next_utf8_scalar moves `i` forward. U+1F600 takes four
// bytes and is one scalar, but counts as 2 units, while a two-byte letter such as U+00E4 counts as
// 1.
std::size_t utf16_units(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) units += next_utf8_scalar(s, i) >= 0x10000 ? 2 : 1;
  return units;
}

// Tells a data URL from prose that happens to begin with the same word. "
// DATA:image/png;base64,AAAA" is one, as leading blanks and case do not matter. "data: red, blue"
// is not, because there is a blank before the first comma, and neither is a text without a comma.
bool is_inline_data_url(std::string_view text) {
  const std::string_view rest = trim_start(text);
  const auto comma = rest.find(',');
  if (comma == std::string_view::npos) return false;
  const std::string_view head = rest.substr(0, comma);
  // Keeps the index in the loop below inside `head`.
  if (head.size() < 5) return false;
  static constexpr std::string_view kData = "data:";
  for (std::size_t k = 0; k < kData.size(); ++k) {
    // The cast is needed because tolower is undefined for a negative char, which a non-ASCII byte
    // can be.
    if (std::tolower(static_cast<unsigned char>(head[k])) != kData[k]) return false;
  }
  for (std::size_t i = 0; i < head.size();) {
    if (is_unicode_white_space(next_utf8_scalar(head, i))) return false;
  }
  return true;
}

// A malformed id and a well-formed one that no node carries fail with different texts. The pointer
// returned leads into the board document and lives no longer than it.
Result<const bj::object*> validate_work_object_ref(const bj::value* value, const NodeMap& nodes) {
  NUVRA_TRY_LET(std::string id, validate_work_object_id(value));
  auto it = nodes.find(id);
  if (it == nodes.end()) return fail("Missing work object reference");
  return it->second;
}

bool is_work_kind(const bj::object& node, std::string_view kind) {
  if (text_or_empty(node.if_contains("type")) != "work") return false;
  const auto* data = node.if_contains("data");
  return data && data->is_object() && text_or_empty(data->as_object().if_contains("kind")) == kind;
}

// Takes '#' and six hex digits in either case; the short form "#fff" is refused. The size is
// tested before the first character is read, so an empty text is not indexed.
bool is_hex_color(const bj::value* v) {
  const std::string_view s = text_or_empty(v);
  return v && v->is_string() && s.size() == 7 && s[0] == '#' &&
         std::all_of(s.begin() + 1, s.end(), [](char c) { return std::isxdigit(c) != 0; });
}

// The columns are read first because each cell is checked by the type of the column it names. A
// row may leave cells out, but it cannot have one without a column.
Status check_table(const bj::object& data, const NodeMap& nodes) {
  const auto* columns = member(data, "columns");
  NUVRA_TRY(validate_work_list(columns, 32));
  std::map<std::string, std::string, std::less<>> column_types;
  for (const auto& c : columns->as_array()) {
    NUVRA_TRY_LET(const bj::object* column, expect_object(&c, "table column"));
    NUVRA_TRY(only_members(*column, {"id", "label", "type"}));
    NUVRA_TRY_LET(std::string id, validate_work_object_id(member(*column, "id")));
    NUVRA_TRY(validate_work_text(member(*column, "label"), 120, true));
    const auto* type = member(*column, "type");
    if (!type->is_string()) return fail("Missing table column type");
    const std::string_view t = type->as_string();
    if (t != "text" && t != "date" && t != "tags" && t != "checkbox" && t != "reference") {
      return fail("Invalid table column");
    }
    // The emplace stores the type and detects a repeated column id in one step.
    if (!column_types.emplace(std::move(id), std::string(t)).second) {
      return fail("Invalid table column");
    }
  }
  const auto* rows = member(data, "rows");
  NUVRA_TRY(validate_work_list(rows, 120));
  std::set<std::string, std::less<>> row_ids;
  for (const auto& r : rows->as_array()) {
    NUVRA_TRY_LET(const bj::object* row, expect_object(&r, "table row"));
    NUVRA_TRY(only_members(*row, {"id", "cells", "sourceNodeId"}));
    NUVRA_TRY_LET(std::string id, validate_work_object_id(member(*row, "id")));
    if (!row_ids.insert(std::move(id)).second) return fail("Duplicate table row");
    // The field may be absent, but once present it must name a node: an explicit null is found
    // here and then fails as an id.
    if (const auto* source = row->if_contains("sourceNodeId")) {
      NUVRA_TRY(validate_work_object_ref(source, nodes));
    }
    NUVRA_TRY_LET(const bj::object* cells, expect_object(member(*row, "cells"), "table cells"));
    // Cells are visited in key order so that the error reported does not depend on how the
    // document orders them: with bad cells in both "b" and "a", the one in "a" is reported.
    // Pointers are sorted because the document itself is const.
    std::vector<const bj::key_value_pair*> ordered;
    for (const auto& m : *cells) ordered.push_back(&m);
    std::sort(ordered.begin(), ordered.end(),
              [](const auto* a, const auto* b) { return a->key() < b->key(); });
    for (const auto* cell : ordered) {
      auto column = column_types.find(std::string_view(cell->key()));
      if (column == column_types.end()) return fail("Invalid cell for this table column");
      const std::string& type = column->second;
      const bj::value* value = &cell->value();
      if (type == "text") {
        NUVRA_TRY(validate_work_text(value, 2000, false));
      } else if (type == "date") {
        // An empty date is refused here, unlike a ticket's due date; a row without a date leaves
        // the cell out.
        NUVRA_TRY(validate_work_date(value, false));
      } else if (type == "tags") {
        NUVRA_TRY(validate_work_tags(value));
      } else if (type == "checkbox") {
        if (!value->is_bool()) return fail("Invalid cell for this table column");
      } else {
        // Only "reference" is left, since the column pass admitted just five types.
        NUVRA_TRY(validate_work_object_ref(value, nodes));
      }
    }
  }
  return ok();
}

// `placed` is shared by all kanban objects of the document, so a ticket can stand in one kanban
// column at most across the whole board. Column ids need to be unique only within their own
// object.
Status check_kanban(const bj::object& data, const NodeMap& nodes,
                    std::set<std::string, std::less<>>& placed) {
  const auto* columns = member(data, "columns");
  NUVRA_TRY(validate_work_list(columns, 32));
  std::set<std::string, std::less<>> ids;
  for (const auto& c : columns->as_array()) {
    NUVRA_TRY_LET(const bj::object* column, expect_object(&c, "kanban column"));
    NUVRA_TRY(only_members(*column, {"id", "label", "ticketIds"}));
    NUVRA_TRY_LET(std::string id, validate_work_object_id(member(*column, "id")));
    if (!ids.insert(std::move(id)).second) return fail("Duplicate kanban column");
    NUVRA_TRY(validate_work_text(member(*column, "label"), 120, true));
    const auto* tickets = member(*column, "ticketIds");
    NUVRA_TRY(validate_work_list(tickets, 150));
    for (const auto& t : tickets->as_array()) {
      NUVRA_TRY_LET(const bj::object* ticket, validate_work_object_ref(&t, nodes));
      // The kind is tested first, so only real tickets enter `placed`. The failed emplace is what
      // reveals a second placement.
      if (!is_work_kind(*ticket, "ticket") || !placed.emplace(t.as_string()).second) {
        return fail("Invalid kanban ticket membership");
      }
    }
  }
  return ok();
}

// `listed` is local, so a result appears once per selects object but may appear in several of
// them.
Status check_selects(const bj::object& data, const NodeMap& nodes) {
  const auto* items = member(data, "items");
  NUVRA_TRY(validate_work_list(items, 60));
  std::set<std::string, std::less<>> listed;
  for (const auto& i : items->as_array()) {
    NUVRA_TRY_LET(const bj::object* item, expect_object(&i, "selects item"));
    NUVRA_TRY(only_members(*item, {"resultId", "verdict", "note"}));
    const auto* result_id = member(*item, "resultId");
    NUVRA_TRY_LET(const bj::object* result, validate_work_object_ref(result_id, nodes));
    const auto* result_data = result->if_contains("data");
    // The key alone decides: a result with "deliverable" set to false or null is excluded as well.
    const bool deliverable =
        result_data && result_data->is_object() && result_data->as_object().contains("deliverable");
    if (text_or_empty(result->if_contains("type")) != "result" || deliverable ||
        !listed.emplace(result_id->as_string()).second) {
      return fail("Invalid selects result");
    }
    const auto* verdict = member(*item, "verdict");
    const std::string_view v = text_or_empty(verdict);
    // An empty verdict is allowed but a missing one is not. Both read as "" in `v`, hence the
    // separate test on the value itself.
    if (!verdict->is_string() || (v != "" && v != "pick" && v != "maybe" && v != "no")) {
      return fail("Invalid selects verdict");
    }
    NUVRA_TRY(validate_work_text(member(*item, "note"), 500, false));
  }
  return ok();
}

// Follows the same scheme as check_kanban, but its `placed` set is a different one, so a ticket
// may stand in one kanban column and in one timeline phase at the same time.
Status check_timeline(const bj::object& data, const NodeMap& nodes,
                      std::set<std::string, std::less<>>& placed) {
  const auto* phases = member(data, "phases");
  NUVRA_TRY(validate_work_list(phases, 24));
  std::set<std::string, std::less<>> ids;
  for (const auto& p : phases->as_array()) {
    NUVRA_TRY_LET(const bj::object* phase, expect_object(&p, "timeline phase"));
    NUVRA_TRY(only_members(*phase, {"id", "label", "start", "end", "ticketIds"}));
    NUVRA_TRY_LET(std::string id, validate_work_object_id(member(*phase, "id")));
    if (!ids.insert(std::move(id)).second) return fail("Duplicate timeline phase");
    NUVRA_TRY(validate_work_text(member(*phase, "label"), 120, true));
    NUVRA_TRY(validate_work_date(member(*phase, "start"), true));
    NUVRA_TRY(validate_work_date(member(*phase, "end"), true));
    const std::string_view start = text_or_empty(member(*phase, "start"));
    const std::string_view end = text_or_empty(member(*phase, "end"));
    // Comparing texts gives date order because both have passed as YYYY-MM-DD with fixed widths:
    // "2025-09-30" sorts before "2025-10-01". A phase with either end empty is not compared, and
    // one that starts and ends on the same day passes.
    if (!start.empty() && !end.empty() && start > end) {
      return fail("Timeline phase ends before it starts");
    }
    const auto* tickets = member(*phase, "ticketIds");
    NUVRA_TRY(validate_work_list(tickets, 150));
    std::set<std::string, std::less<>> in_phase;
    for (const auto& t : tickets->as_array()) {
      NUVRA_TRY_LET(const bj::object* ticket, validate_work_object_ref(&t, nodes));
      if (!is_work_kind(*ticket, "ticket") || !in_phase.emplace(t.as_string()).second ||
          !placed.emplace(t.as_string()).second) {
        return fail("Invalid timeline ticket membership");
      }
    }
  }
  return ok();
}

using WallGraph = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;

// Walks the walls depth first. `path` holds the walls on the current descent, and meeting one of
// them again means a cycle: with A holding B and B holding A, the walk reaches A while A is still
// on the path. `finished` holds walls already cleared, so a wall shared by two others is expanded
// once and is not taken for a cycle. `wall` must be a key of `graph`.
Status check_wall_membership_acyclic(const std::string& wall, const WallGraph& graph,
                                     std::set<std::string>& path, std::set<std::string>& finished) {
  if (finished.contains(wall)) return ok();
  if (path.contains(wall)) return fail("Wall membership contains a cycle");
  path.insert(wall);
  for (const auto& m : graph.at(wall)) {
    // Members that are not walls have no entry and end the descent; graph.at would throw for them.
    if (graph.contains(m)) NUVRA_TRY(check_wall_membership_acyclic(m, graph, path, finished));
  }
  path.erase(wall);
  finished.insert(wall);
  return ok();
}

// The origin links a media node back to the work object it came from, so the node carrying it must
// be a result or generation and the source a work node. The row and the digest are optional.
Status check_work_origin(const bj::object& node, const bj::value& origin, const NodeMap& nodes) {
  const std::string_view type = text_or_empty(node.if_contains("type"));
  if (type != "result" && type != "generation") {
    return fail("Work origin requires a media step or result");
  }
  NUVRA_TRY_LET(const bj::object* o, expect_object(&origin, "work origin"));
  NUVRA_TRY(only_members(*o, {"nodeId", "rowId", "sourceDigest"}));
  if (const auto* digest = o->if_contains("sourceDigest")) {
    const std::string_view d = text_or_empty(digest);
    // Only the form is checked here: 8 to 32 lowercase hex digits.
    if (!digest->is_string() || d.size() < 8 || d.size() > 32 ||
        !std::all_of(d.begin(), d.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
      return fail("Invalid work origin digest");
    }
  }
  NUVRA_TRY_LET(const bj::object* source, validate_work_object_ref(member(*o, "nodeId"), nodes));
  if (text_or_empty(source->if_contains("type")) != "work") {
    return fail("Work origin must reference a work object on this board");
  }
  if (const auto* row = o->if_contains("rowId")) {
    NUVRA_TRY_LET(std::string row_id, validate_work_object_id(row));
    const auto* data = source->if_contains("data");
    // The source may stand later in the array and not have been validated yet, so every step down
    // to its rows tests the type first.
    const auto* d = data ? data->if_object() : nullptr;
    const auto* rows = d ? d->if_contains("rows") : nullptr;
    bool found = false;
    // For a source that is not a table `found` stays false, so naming a row of a note, for
    // example, is refused.
    if (d && text_or_empty(d->if_contains("kind")) == "table" && rows && rows->is_array()) {
      for (const auto& r : rows->as_array()) {
        const auto* ro = r.if_object();
        const auto* id = ro ? ro->if_contains("id") : nullptr;
        found = found || (id && id->is_string() && id->as_string() == row_id);
      }
    }
    if (!found) return fail("Work origin row must exist in its source table");
  }
  return ok();
}

}  // namespace

Result<std::string> validate_work_object_id(const bj::value* value) {
  // A null pointer is checked as a JSON null, which is no string and fails. Past this line `value`
  // is therefore a real string and can be read directly.
  NUVRA_TRY_LET(std::string id, check_design_board_id(value ? *value : kNull));
  // The id check trims, so a difference means the id was padded: " n1 " becomes "n1" and is
  // refused. References are looked up as written, so each id must have a single spelling.
  if (id != std::string_view(value->as_string())) return fail("Invalid work object identifier");
  return id;
}

// `limit` is inclusive and counts UTF-16 units, not bytes. `required` also refuses a text made
// only of blanks; without it an empty text passes, but the field must still be a text.
Status validate_work_text(const bj::value* value, std::size_t limit, bool required) {
  if (value == nullptr || !value->is_string()) return fail("Invalid work object text");
  const std::string_view s = value->as_string();
  if ((required && is_blank(s)) || utf16_units(s) > limit ||
      s.find('\0') != std::string_view::npos || is_inline_data_url(s)) {
    return fail("Invalid work object text");
  }
  return ok();
}

// Checks the shape and the count, with `maximum` itself allowed. Callers rely on it before
// as_array and check the elements themselves.
Status validate_work_list(const bj::value* value, std::size_t maximum) {
  if (value == nullptr || !value->is_array() || value->as_array().size() > maximum) {
    return fail("Invalid work object list");
  }
  return ok();
}

Status validate_work_date(const bj::value* value, bool allow_empty) {
  if (value == nullptr || !value->is_string()) return fail("Invalid work date");
  const std::string_view s = value->as_string();
  if (s.empty() && allow_empty) return ok();
  // Does not check the length itself, so it may run only once the size is known to be 10. The
  // order of the tests below ensures that.
  const auto digits = [&](std::size_t from, std::size_t n) {
    return std::all_of(s.begin() + from, s.begin() + from + n,
                       [](char c) { return c >= '0' && c <= '9'; });
  };
  if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !digits(0, 4) || !digits(5, 2) ||
      !digits(8, 2)) {
    return fail("Invalid work date");
  }
  // The conversions cannot throw, as each part is known to be two or four digits.
  const int year = std::stoi(std::string(s.substr(0, 4)));
  const int month = std::stoi(std::string(s.substr(5, 2)));
  const int day = std::stoi(std::string(s.substr(8, 2)));
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // By the Gregorian rule 2024 and 2000 are leap years, 1900 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // Must come before the table lookup: month 00 would read index -1 and month 13 index 12, both
  // outside it.
  if (month < 1 || month > 12) return fail("Invalid work date");
  // For 2023-02-29 this gives 28 and the date is refused; for 2024-02-29 it gives 29 and the date
  // passes.
  const int last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > last) return fail("Invalid work date");
  return ok();
}

Status validate_work_tags(const bj::value* value) {
  NUVRA_TRY(validate_work_list(value, 32));
  std::set<std::string, std::less<>> seen;
  for (const auto& tag : value->as_array()) {
    NUVRA_TRY(validate_work_text(&tag, 80, true));
    // Tags are compared after trimming but with their case kept: "hero" and " hero " clash, "Hero"
    // and "hero" do not.
    if (!seen.emplace(trim(tag.as_string())).second) return fail("Duplicate work tag");
  }
  return ok();
}

// A null pointer is checked as a JSON null, held in a static so that the reference stays valid.
Status check_sketch_number(const bj::value* value, double minimum, double maximum) {
  static const bj::value kMissing;
  return shared_helpers::check_sketch_number_bounds(value ? *value : kMissing, minimum, maximum);
}

// Admits "kind" and "label" without looking at their values; validate_board_work_objects has
// checked both before it calls this. Coordinates of texts and strokes share one range, 0 to 640
// across and 0 to 400 down.
Status validate_sketch(const bj::object& data) {
  NUVRA_TRY(only_members(data, {"kind", "label", "elements"}));
  const auto* elements = member(data, "elements");
  NUVRA_TRY(validate_work_list(elements, 128));
  std::set<std::string, std::less<>> ids;
  for (const auto& e : elements->as_array()) {
    NUVRA_TRY_LET(const bj::object* element, expect_object(&e, "sketch element"));
    NUVRA_TRY_LET(std::string id, validate_work_object_id(member(*element, "id")));
    if (!ids.insert(std::move(id)).second) return fail("Duplicate sketch element id");
    if (!is_hex_color(member(*element, "color"))) return fail("Invalid sketch color");
    const std::string_view kind = text_or_empty(member(*element, "kind"));
    if (kind == "text") {
      // The allowed fields depend on the kind, so this test waits until the kind is known. A
      // stroke with a "fontSize" is refused, for example.
      NUVRA_TRY(only_members(*element, {"kind", "id", "color", "x", "y", "text", "fontSize"}));
      NUVRA_TRY(check_sketch_number(member(*element, "x"), 0, 640));
      NUVRA_TRY(check_sketch_number(member(*element, "y"), 0, 400));
      NUVRA_TRY(check_sketch_number(member(*element, "fontSize"), 8, 72));
      NUVRA_TRY(validate_work_text(member(*element, "text"), 240, true));
    } else if (kind == "stroke") {
      NUVRA_TRY(only_members(*element, {"kind", "id", "color", "width", "points"}));
      NUVRA_TRY(check_sketch_number(member(*element, "width"), 1, 16));
      const auto* points = member(*element, "points");
      NUVRA_TRY(validate_work_list(points, 256));
      // Together with the list check above this allows 2 to 256 points.
      if (points->as_array().size() < 2) return fail("A sketch stroke needs at least two points");
      for (const auto& p : points->as_array()) {
        if (!p.is_array() || p.as_array().size() != 2) {
          return fail("A sketch point needs two coordinates");
        }
        NUVRA_TRY(check_sketch_number(&p.as_array()[0], 0, 640));
        NUVRA_TRY(check_sketch_number(&p.as_array()[1], 0, 400));
      }
    } else {
      return fail("Unknown sketch element kind");
    }
  }
  return ok();
}

// Runs in three steps: index all nodes by id, check each node, then look for cycles among the
// walls. The index has to be complete first because a node may refer to one that comes later in
// the array. The first failure ends the whole check.
Status validate_board_work_objects(const bj::array& nodes) {
  NodeMap map;
  for (const auto& n : nodes) {
    const auto* o = n.if_object();
    const auto* id = o ? o->if_contains("id") : nullptr;
    // Nodes without a text id are not indexed and so cannot be referred to. When an id repeats,
    // emplace keeps the first node.
    if (id && id->is_string()) map.emplace(std::string(id->as_string()), o);
  }
  // Declared outside the loop so that ticket placements are tracked across the whole document and
  // not per object.
  std::set<std::string, std::less<>> in_kanban, in_timeline;
  WallGraph walls;
  for (const auto& n : nodes) {
    const auto* node = n.if_object();
    const auto* data_value = node ? node->if_contains("data") : nullptr;
    const auto* data_object = data_value ? data_value->if_object() : nullptr;
    // Comes before the filter on "work" because origins belong to media nodes. A work node
    // carrying one is refused by check_work_origin itself.
    if (data_object != nullptr) {
      if (const auto* origin = data_object->if_contains("workOrigin")) {
        NUVRA_TRY(check_work_origin(*node, *origin, map));
      }
    }
    if (node == nullptr || text_or_empty(node->if_contains("type")) != "work") continue;
    // Position, size and color are admitted here, but their values are not examined.
    NUVRA_TRY(only_members(*node, {"id", "type", "position", "size", "color", "data"}));
    NUVRA_TRY_LET(std::string id, validate_work_object_id(member(*node, "id")));
    // Both fit the id alphabet, so they need a test of their own. It applies to work nodes only,
    // as other types have left the loop by now.
    if (id == "generation" || id == "brief") return fail("Reserved work object identifier");
    NUVRA_TRY_LET(const bj::object* data, expect_object(member(*node, "data"), "work data"));
    NUVRA_TRY(validate_work_text(member(*data, "label"), 256, true));
    const auto* kind_value = member(*data, "kind");
    const std::string_view kind = text_or_empty(kind_value);
    static constexpr std::string_view kKinds[] = {
        "heading", "note", "ticket", "table", "kanban", "selects", "timeline", "wall", "sketch"};
    if (!kind_value->is_string() ||
        std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds)) {
      return fail("Unknown work object kind");
    }
    if (kind == "heading") {
      // Each kind's branch starts with its own field list, so an unknown field is reported ahead
      // of a bad value.
      NUVRA_TRY(only_members(*data, {"kind", "label"}));
    } else if (kind == "note") {
      NUVRA_TRY(only_members(*data, {"kind", "label", "text"}));
      NUVRA_TRY(validate_work_text(member(*data, "text"), 8000, false));
    } else if (kind == "ticket") {
      NUVRA_TRY(
          only_members(*data, {"kind", "label", "assignee", "description", "tags", "dueDate"}));
      // All four fields must be present, since an absent one reads as null and fails its check.
      // Empty texts, an empty due date and an empty tag list pass.
      NUVRA_TRY(validate_work_text(member(*data, "description"), 8000, false));
      NUVRA_TRY(validate_work_text(member(*data, "assignee"), 120, false));
      NUVRA_TRY(validate_work_date(member(*data, "dueDate"), true));
      NUVRA_TRY(validate_work_tags(member(*data, "tags")));
    } else if (kind == "table") {
      NUVRA_TRY(only_members(*data, {"kind", "label", "columns", "rows"}));
      NUVRA_TRY(check_table(*data, map));
    } else if (kind == "kanban") {
      NUVRA_TRY(only_members(*data, {"kind", "label", "columns"}));
      NUVRA_TRY(check_kanban(*data, map, in_kanban));
    } else if (kind == "selects") {
      NUVRA_TRY(only_members(*data, {"kind", "label", "items"}));
      NUVRA_TRY(check_selects(*data, map));
    } else if (kind == "timeline") {
      NUVRA_TRY(only_members(*data, {"kind", "label", "phases"}));
      NUVRA_TRY(check_timeline(*data, map, in_timeline));
    } else if (kind == "wall") {
      NUVRA_TRY(only_members(*data, {"kind", "label", "memberIds"}));
      const auto* members = member(*data, "memberIds");
      NUVRA_TRY(validate_work_list(members, 150));
      std::set<std::string, std::less<>> listed;
      for (const auto& m : members->as_array()) {
        // A member may be any node of the board, other walls included, which is what makes cycles
        // possible.
        NUVRA_TRY(validate_work_object_ref(&m, map));
        if (!listed.emplace(m.as_string()).second) return fail("Duplicate wall member");
      }
      // The cycle check has to wait until the loop is done, because a member wall may not have
      // been read yet.
      walls[id] = std::move(listed);
    } else {
      // Sketch is the one kind left, as unknown kinds were refused above.
      NUVRA_TRY(validate_sketch(*data));
    }
  }
  std::set<std::string> finished;
  for (const auto& [wall, _] : walls) {
    // Each start gets an empty path, while `finished` carries over so that walls cleared from an
    // earlier start are not walked again.
    std::set<std::string> path;
    NUVRA_TRY(check_wall_membership_acyclic(wall, walls, path, finished));
  }
  return ok();
}

}  // namespace nuvra::domain::design_boards
