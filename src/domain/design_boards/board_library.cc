// The board library over the board table: summaries with covers, get, create, duplicate and
// the title and archive metadata.
#include "domain/design_boards/board_library.h"

#include <algorithm>
#include <cmath>

#include <boost/json.hpp>

#include "domain/design_boards/board_document_check.h"
#include "domain/design_boards/video_posters.h"
#include "domain/image_materials/board_material_cover.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::design_boards {

namespace bj = boost::json;

namespace {

// Answers the board list and the operations on single boards from the design_boards table. Listing
// runs one query and turns each row into a summary whose cover, status and work preview are read
// out of the stored document; the helpers tolerate missing or mistyped members, so a malformed
// document gives a plain entry instead of failing the whole list. Opening is stricter: the
// document must parse and pass the document check. Duplicating is opening followed by creating, so
// the checks of both apply. Metadata changes run in one transaction, so the test for pending jobs
// and the update see the same row.
constexpr std::size_t kWorkPreviewLimit = 24;

// Gives null alike for a node that is no object, has no data or has data of another type, so
// callers need a single test. The pointer reaches into the node and lasts only as long as the
// document.
const bj::object* data_of(const bj::value& node) {
  const auto* n = node.if_object();
  const auto* d = n ? n->if_contains("data") : nullptr;
  return d ? d->if_object() : nullptr;
}

// A missing or non-text type gives an empty view, which equals none of the type names compared
// here.
std::string_view type_of(const bj::value& node) {
  const auto* n = node.if_object();
  const auto* t = n ? n->if_contains("type") : nullptr;
  return t && t->is_string() ? std::string_view(t->as_string()) : std::string_view();
}

// An empty string counts as absent, so an empty path is never picked as a cover.
std::optional<std::string> text_member(const bj::object* o, std::string_view key) {
  const auto* v = o ? o->if_contains(key) : nullptr;
  if (v == nullptr || !v->is_string() || v->as_string().empty()) return std::nullopt;
  return std::string(v->as_string());
}

// The last primary result preview of the kind, else the last of any delivery state.
std::optional<std::string> find_result_preview(const bj::array& nodes, std::string_view kind) {
  // Both are overwritten on a forward pass, so the last match in document order wins. With preview
  // A marked primary and a later preview B that is not, `any` ends as B and `primary` as A, and A
  // is returned.
  std::optional<std::string> any;
  std::optional<std::string> primary;
  for (const auto& node : nodes) {
    if (type_of(node) != "result") continue;
    const bj::object* data = data_of(node);
    if (data == nullptr) continue;
    const auto* media = data->if_contains("mediaKind");
    // A result without mediaKind counts as an image; one whose mediaKind is not text matches no
    // kind.
    const bool kind_matches =
        media ? (media->is_string() && media->as_string() == kind) : kind == "image";
    if (!kind_matches) continue;
    // A result without a preview is passed over before its delivery state is read, so a primary
    // one lacking a path does not displace an earlier primary that has one.
    auto preview = text_member(data, "previewPath");
    if (!preview) continue;
    const auto* state = data->if_contains("deliveryState");
    if (state && state->is_string() && state->as_string() == "primary") primary = preview;
    any = preview;
  }
  return primary ? primary : any;
}

// A null in either member means no job, as does an empty list. The list's elements are not looked
// at; its length alone decides.
bool has_job_member(const bj::object& data, std::string_view one, std::string_view many) {
  const auto* single = data.if_contains(one);
  const auto* list = data.if_contains(many);
  return (single && single->is_string()) || (list && list->is_array() && !list->as_array().empty());
}

// Sorts before cutting to the limit, so a board with 30 work items shows the 24 nearest the top,
// not the first 24 in the document.
std::vector<DesignBoardWorkPreview> work_preview(const bj::array& nodes) {
  std::vector<DesignBoardWorkPreview> items;
  for (const auto& node : nodes) {
    if (type_of(node) != "work") continue;
    const bj::object* data = data_of(node);
    const auto* kind = data ? data->if_contains("kind") : nullptr;
    if (kind == nullptr || !kind->is_string()) continue;
    // This cannot throw: data_of gave a non-null result, which it does only for an object node.
    const auto& n = node.as_object();
    const auto* label = data->if_contains("label");
    const std::string_view label_text =
        label && label->is_string() ? trim(label->as_string()) : std::string_view();
    const auto number = [](const bj::value* v) -> std::optional<double> {
      if (v == nullptr || !v->is_number()) return std::nullopt;
      return v->to_number<double>();
    };
    const auto* position = n.if_contains("position");
    const bj::object* p = position ? position->if_object() : nullptr;
    // A missing or non-numeric coordinate becomes 0, so the item is still listed and sorts at that
    // position.
    const double x = number(p ? p->if_contains("x") : nullptr).value_or(0);
    const double y = number(p ? p->if_contains("y") : nullptr).value_or(0);
    DesignBoardWorkPreview item{std::string(kind->as_string()),
                                std::string(truncate_chars(label_text, 60)), x, y};
    const auto* size = n.if_contains("size");
    const bj::object* s = size ? size->if_object() : nullptr;
    // A zero or negative size is treated as none, and the record then leaves the member out.
    const auto positive = [&](const char* key) -> std::optional<double> {
      const auto v = number(s ? s->if_contains(key) : nullptr);
      return v && *v > 0 ? v : std::nullopt;
    };
    item.width = positive("width");
    item.height = positive("height");
    if (const auto* color = n.if_contains("color"); color && color->is_string()) {
      item.color = std::string(color->as_string());
    }
    items.push_back(std::move(item));
  }
  // Orders by y, then x: (x 50, y 0), (x 5, y 10), (x 20, y 0) becomes x 20, x 50, x 5.
  // strong_order is a total order over doubles, which keeps the comparator valid for the sort, and
  // the stable sort leaves items at the same position in document order.
  std::stable_sort(items.begin(), items.end(),
                   [](const DesignBoardWorkPreview& a, const DesignBoardWorkPreview& b) {
                     if (std::strong_order(a.y, b.y) != 0) return std::strong_order(a.y, b.y) < 0;
                     return std::strong_order(a.x, b.x) < 0;
                   });
  if (items.size() > kWorkPreviewLimit) items.resize(kWorkPreviewLimit);
  return items;
}

// The column numbers follow the SELECT in list_design_boards, so a change to that column list must
// be matched here. The caller owns both memos and passes the same ones for each row of a listing.
DesignBoardSummary build_board_summary(storage::Connection& c, storage::Statement& row,
                                       image_materials::BoardRootMemo& roots,
                                       image_materials::BoardCoverMemo& covers) {
  const std::string project_id = row.column_text(1);
  auto parsed = json::parse(row.column_text(5));
  // Static, so the `nodes` reference below can bind to it. A document that does not parse, or has
  // no nodes array, is handled as an empty board: no cover, idle, no work items.
  static const bj::array kNone;
  const bj::object* doc = parsed ? parsed->if_object() : nullptr;
  const auto* nodes_value = doc ? doc->if_contains("nodes") : nullptr;
  const bj::array& nodes = nodes_value && nodes_value->is_array() ? nodes_value->as_array() : kNone;

  std::optional<std::string> cover;
  std::optional<std::string> cover_kind;
  std::optional<std::string> fallback;
  // A video result outranks an image result wherever they stand in the document. Only a video
  // cover gets a fallback, the image preview that would otherwise have been the cover.
  if (auto video = find_result_preview(nodes, "video")) {
    cover = video;
    cover_kind = "video";
    fallback = find_result_preview(nodes, "image");
  } else if (auto image = find_result_preview(nodes, "image")) {
    cover = image;
  } else {
    // Walks backwards and stops at the first hit, so the last suitable node wins and `pick` is not
    // run for the nodes before it.
    const auto last_of = [&](auto&& pick) -> std::optional<std::string> {
      for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
        if (auto found = pick(*it)) return found;
      }
      return std::nullopt;
    };
    const auto material = [&](std::initializer_list<std::string_view> types) {
      // Copying an initializer_list copies no elements: `types` still points at the array made in
      // the call to `material`. The returned callable must therefore be used within that same full
      // expression, as both calls below do.
      return [&, types](const bj::value& node) -> std::optional<std::string> {
        if (std::find(types.begin(), types.end(), type_of(node)) == types.end()) {
          return std::nullopt;
        }
        return image_materials::board_node_material_cover(node, roots, project_id, covers, c);
      };
    };
    // Without a result preview the order is brand kit or product asset, then an image reference,
    // then a character asset. Brand kits and products share one pass, so the later of the two in
    // the document wins.
    cover = last_of(material({"brand_kit", "product_asset"}));
    if (!cover) {
      cover = last_of([](const bj::value& node) -> std::optional<std::string> {
        if (type_of(node) != "reference") return std::nullopt;
        const bj::object* data = data_of(node);
        const auto* kind = data ? data->if_contains("kind") : nullptr;
        if (kind == nullptr || *kind != bj::value("image")) return std::nullopt;
        return text_member(data, "path");
      });
    }
    if (!cover) cover = last_of(material({"character_asset"}));
  }
  // Each source but the video branch yields an image, so the kind is filled in here once; without
  // a cover it stays empty.
  if (cover && !cover_kind) cover_kind = "image";

  const std::string status = parsed ? board_document_status(*parsed) : "idle";

  const auto archived = row.column_is_null(4) ? std::optional<std::string>()
                                              : std::optional<std::string>(row.column_text(4));
  // The values are positional and must follow the member order of DesignBoardSummary. The nullopt
  // is cover_poster_path, which list_design_boards fills in afterwards.
  return DesignBoardSummary{
      row.column_text(0), project_id,       row.column_text(2),    row.column_text(3),
      archived,           std::move(cover), std::move(cover_kind), std::move(fallback),
      std::nullopt,       status,           work_preview(nodes)};
}

}  // namespace

Result<std::string> validate_board_title(std::string_view title) {
  const std::string_view t = trim(title);
  const std::size_t count = char_count(t);
  bool control = false;
  // The loop has no increment of its own and relies on next_utf8_scalar moving `i` past the scalar
  // it reads.
  for (std::size_t i = 0; i < t.size() && !control;) {
    const char32_t c = next_utf8_scalar(t, i);
    // Covers the C0 controls, DEL and the C1 range, so a tab or line break inside a title is
    // refused; trimming only deals with the ends.
    control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
  if (count < 1 || count > 100 || control) {
    return fail("Board name must contain 1\u2013100 characters");
  }
  return std::string(t);
}

// One pending node decides at once, even after a failed one: a failedJobId on the first node and a
// pendingJobId on the second give "pending". "failed" is known only after all nodes were seen.
std::string board_document_status(const bj::value& document) {
  const auto* doc = document.if_object();
  const auto* nodes = doc ? doc->if_contains("nodes") : nullptr;
  if (nodes == nullptr || !nodes->is_array()) return "idle";
  bool failed = false;
  for (const auto& node : nodes->as_array()) {
    const bj::object* data = data_of(node);
    if (data == nullptr) continue;
    if (has_job_member(*data, "pendingJobId", "pendingJobIds")) return "pending";
    failed = failed || has_job_member(*data, "failedJobId", "failedJobIds");
  }
  return failed ? "failed" : "idle";
}

Result<std::vector<DesignBoardSummary>> list_design_boards(
    const std::optional<std::string>& project_id) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // A null ?1 switches the project filter off. The id breaks ties between equal updated_at values,
  // so the order does not vary between calls.
  NUVRA_TRY_LET(auto s, c.prepare("SELECT id,project_id,title,updated_at,archived_at,"
                                  "document_json FROM design_boards WHERE (?1 IS NULL OR "
                                  "project_id=?1) ORDER BY updated_at DESC,id"));
  if (project_id) {
    NUVRA_TRY(s.bind_text(1, *project_id));
  } else {
    NUVRA_TRY(s.bind_null(1));
  }
  // Created per listing and shared by its rows, so nothing remembered here carries over to the
  // next call.
  image_materials::BoardRootMemo roots;
  image_materials::BoardCoverMemo covers;
  std::vector<DesignBoardSummary> out;
  for (;;) {
    NUVRA_TRY_LET(auto step, s.step());
    if (step != storage::StepResult::kRow) break;
    out.push_back(build_board_summary(c, s, roots, covers));
  }
  // Posters are looked up in a second pass, once the query is finished, so no statement is
  // mid-read while board_video_cover runs.
  NUVRA_TRY(s.reset());
  for (auto& summary : out) {
    if (summary.cover_kind == "video" && summary.cover_path) {
      summary.cover_poster_path = board_video_cover(*summary.cover_path);
    }
  }
  return out;
}

// An archived board reads as not found, so it must be unarchived before it can be opened or
// duplicated.
Result<DesignBoardRecord> get_design_board(std::string_view project_id, std::string_view board_id) {
  NUVRA_TRY_LET(std::string checked, check_design_board_project(project_id));
  NUVRA_TRY_LET(DesignBoardProject project, resolve_design_board_project(checked));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(auto s, c.prepare("SELECT id,project_id,revision,document_json FROM "
                                  "design_boards WHERE project_id=?1 AND id=?2 AND archived_at "
                                  "IS NULL"));
  NUVRA_TRY(s.bind_text(1, project.id));
  NUVRA_TRY(s.bind_text(2, board_id));
  NUVRA_TRY_LET(auto step, s.step());
  if (step != storage::StepResult::kRow) return fail("Design Board not found or archived");
  NUVRA_TRY_LET(bj::value document, json::parse(s.column_text(3)));
  // Filled before the reset below, because the column values belong to the current row.
  DesignBoardRecord record{s.column_text(0), s.column_text(1),
                           static_cast<std::uint64_t>(s.column_int64(2)), std::move(document),
                           false};
  NUVRA_TRY(s.reset());
  NUVRA_TRY(validate_board_document(record.document, project.id));
  // Opening a board also writes its projection into the project workspace. A failed write does not
  // fail the open; it only marks the returned record as stale.
  record.projection_stale =
      !write_design_board_projection(project.workspace_root, record).has_value();
  return record;
}

Result<DesignBoardRecord> create_design_board(std::string_view project_id, const bj::value& seed,
                                              std::string_view title,
                                              std::optional<std::string_view> seed_text) {
  NUVRA_TRY(storage::guard_read_only_write("design_board.create"));
  NUVRA_TRY_LET(std::string checked, check_design_board_project(project_id));
  NUVRA_TRY_LET(DesignBoardProject project, resolve_design_board_project(checked));
  // A null seed is an empty document, which then fails the document check on its schema.
  if (!seed.is_object() && !seed.is_null()) return fail("Invalid Design Board document");
  const std::string now = now_rfc3339();
  // Works on a copy of the seed. The id and both timestamps are then overwritten even if the seed
  // has them, which is what gives a duplicate its own identity.
  bj::value document = seed.is_null() ? bj::value(bj::object()) : seed;
  auto& o = document.as_object();
  o["id"] = "board-" + new_uuid_v4();
  o["createdAt"] = now;
  o["updatedAt"] = now;
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(std::string trimmed, validate_board_title(title));
  return insert_design_board(c, project, std::move(document), trimmed, ExistingBoard::kInsertAnyway,
                             seed_text);
}

Result<DesignBoardRecord> duplicate_design_board(std::string_view project_id,
                                                 std::string_view board_id,
                                                 std::string_view title) {
  NUVRA_TRY_LET(DesignBoardRecord source, get_design_board(project_id, board_id));
  bj::value copy = std::move(source.document);
  auto* nodes = copy.is_object() ? copy.as_object().if_contains("nodes") : nullptr;
  if (nodes == nullptr || !nodes->is_array()) return fail("Invalid Board nodes");
  for (auto& node : nodes->as_array()) {
    if (type_of(node) != "generation") continue;
    auto* data = node.as_object().if_contains("data");
    if (data == nullptr || !data->is_object()) continue;
    // Left in place, these members would make the copy read as pending or failed on account of the
    // source board's jobs.
    for (const char* key :
         {"pendingJobId", "pendingJobIds", "failedJobId", "failedJobIds", "failureMessage"}) {
      data->as_object().erase(key);
    }
  }
  return create_design_board(project_id, copy, title);
}

// An absent title or archived flag leaves its column as it is, but updated_at moves with each
// successful call.
Status update_design_board_metadata(std::string_view project_id, std::string_view board_id,
                                    const std::optional<std::string>& title,
                                    std::optional<bool> archived) {
  NUVRA_TRY(storage::guard_read_only_write("design_board.metadata"));
  NUVRA_TRY_LET(std::string checked, check_design_board_project(project_id));
  // Only the check matters here; the resolved project is not used further.
  NUVRA_TRY(resolve_design_board_project(checked));
  std::optional<std::string> trimmed;
  if (title) {
    NUVRA_TRY_LET(std::string valid, validate_board_title(*title));
    trimmed = std::move(valid);
  }
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // An immediate transaction takes SQLite's write lock up front, so no other connection can store
  // a pending job between the status check and the update.
  NUVRA_TRY_LET(auto tx, storage::Transaction::immediate(c));
  // Only archiving needs the document. Renaming and unarchiving go straight to the update,
  // whatever the board's status.
  if (archived && *archived) {
    NUVRA_TRY_LET(auto s, c.prepare("SELECT document_json FROM design_boards WHERE project_id=?1 "
                                    "AND id=?2"));
    NUVRA_TRY(s.bind_text(1, checked));
    NUVRA_TRY(s.bind_text(2, board_id));
    NUVRA_TRY_LET(auto step, s.step());
    if (step != storage::StepResult::kRow) return fail("Design Board not found");
    NUVRA_TRY_LET(bj::value document, json::parse(s.column_text(0)));
    NUVRA_TRY(s.reset());
    if (board_document_status(document) == "pending") {
      return fail("Finish or cancel pending Board tasks before archiving");
    }
  }
  // ?4 has three states: null keeps archived_at, 1 sets it to ?5 and 0 clears it. Archiving at
  // time T thus gives archived_at and updated_at the same T. The WHERE clause does not exclude
  // archived boards, or they could not be unarchived.
  NUVRA_TRY_LET(auto u, c.prepare("UPDATE design_boards SET title=COALESCE(?3,title), "
                                  "archived_at=CASE WHEN ?4 IS NULL THEN archived_at WHEN ?4=1 "
                                  "THEN ?5 ELSE NULL END, updated_at=?5 WHERE project_id=?1 AND "
                                  "id=?2"));
  NUVRA_TRY(u.bind_text(1, checked));
  NUVRA_TRY(u.bind_text(2, board_id));
  if (trimmed) {
    NUVRA_TRY(u.bind_text(3, *trimmed));
  } else {
    NUVRA_TRY(u.bind_null(3));
  }
  if (archived) {
    NUVRA_TRY(u.bind_int64(4, *archived ? 1 : 0));
  } else {
    NUVRA_TRY(u.bind_null(4));
  }
  NUVRA_TRY(u.bind_text(5, now_rfc3339()));
  NUVRA_TRY(u.run());
  // For a rename or unarchive this is the one test that the board exists. Returning here leaves
  // the transaction uncommitted.
  if (c.changes() == 0) return fail("Design Board not found");
  return tx.commit();
}

}  // namespace nuvra::domain::design_boards
