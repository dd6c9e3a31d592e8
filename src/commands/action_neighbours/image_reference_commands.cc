/*
 * Serves the picture reference library to the command layer: a paged listing, a removal, a usage
 * mark and a statistics read. A listing opens app.db, adopts older captures, reads one page, puts
 * a focused record in front if asked, and then settles each item's path and availability against
 * its project's workspace root. The registered list command passes that page on to the preview
 * grants, which rely on the availability being settled first. The two writes check the read-only
 * guard before they open the database; the listing checks it around adoption alone, so a refusal
 * there skips adoption and not the listing.
 */
#include "commands/action_neighbours/image_reference_commands.h"

#include <map>

#include <boost/json.hpp>

#include "domain/browser_capture/capture_references.h"
#include "domain/browser_capture/capture_usage_stats.h"
#include "domain/browser_capture/image_references.h"
#include "domain/company/project_workspace.h"
#include "invoke/asset_scope_grants.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "utils/logging.h"
#include "utils/time.h"

namespace nuvra::commands::action_neighbours {
namespace {

namespace bc = domain::browser_capture;
namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "nuvra::commands::image::references";

std::unexpected<Error> code_of(const bc::ImageCaptureError& error) {
  return fail(std::string(bc::image_capture_error_code(error)));
}

// Drops the lookup's error, because callers here treat an unresolved project as one to skip or to
// show by relative path.
std::optional<fs::path> workspace_root_of(std::string_view project_id) {
  auto entry = domain::company::resolve_project_workspace_root(project_id);
  if (!entry) return std::nullopt;
  return entry->workspace_root;
}

// Older web-capture material sets into the library; it never fails the listing.
void adopt_earlier_captures(storage::Connection& db) {
  if (!storage::guard_read_only_write("image.reference.adopt")) return;
  auto projects = bc::list_projects_with_material_captures(db);
  if (!projects) {
    log::log(log::Level::kWarn, kLogTarget,
             "[ImageReferences] earlier captures were not listed: {}", projects.error().text());
    return;
  }
  // An unresolved root or a failed adoption moves on to the next project, so one broken project
  // does not hold back the rest.
  for (const std::string& project : *projects) {
    auto root = workspace_root_of(project);
    if (!root) continue;
    if (auto adopted = bc::adopt_web_capture_material_sets(db, project, *root); !adopted) {
      log::log(log::Level::kWarn, kLogTarget,
               "[ImageReferences] earlier captures stayed in materials: {}",
               adopted.error().text());
    }
  }
}

}  // namespace

void allow_image_reference_previews(std::vector<bc::ImageReference>& items) {
  for (bc::ImageReference& item : items) {
    if (!item.available) continue;
    std::error_code ec;
    // weakly_canonical also accepts a path whose tail does not exist, so ec reports a failed
    // resolution and not mere absence.
    const fs::path canonical = fs::weakly_canonical(item.path, ec);
    Status granted = ec ? fail(ec.message()) : invoke::grant_asset_file(canonical);
    if (!granted) {
      log::log(log::Level::kWarn, kLogTarget, "[ImageReferences] a picture cannot be previewed: {}",
               granted.error().text());
      // Just the flag changes: the item keeps its place and path in the page.
      item.available = false;
    }
  }
}

Result<bc::ImageReferencePage> image_reference_list(const ImageReferenceListQuery& query) {
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  adopt_earlier_captures(db);
  const std::uint32_t offset = query.offset.value_or(0);
  auto page = bc::list_image_references(
      db, query.project_id ? std::optional<std::string_view>(*query.project_id) : std::nullopt,
      query.query ? std::optional<std::string_view>(*query.query) : std::nullopt,
      query.limit.value_or(60), offset);
  if (!page) return code_of(page.error());
  // The focused record is looked up by id alone, so the project and text filters do not apply to
  // it. It is added without dropping another item, so a full first page can hold one more than the
  // limit: 61 with the default of 60.
  if (query.focus_id && offset == 0 &&
      std::ranges::none_of(page->items,
                           [&](const bc::ImageReference& r) { return r.id == *query.focus_id; })) {
    auto focus = bc::get_image_reference(db, *query.focus_id);
    if (!focus) return code_of(focus.error());
    if (*focus) page->items.insert(page->items.begin(), std::move(**focus));
  }
  std::map<std::string, std::optional<fs::path>> roots;  // one resolution per project
  for (bc::ImageReference& item : page->items) {
    // try_emplace adds an empty entry when a project is first seen, and `fresh` then triggers the
    // lookup. A failed lookup is remembered as empty too, so three items of one unresolved project
    // cost one lookup.
    auto [at, fresh] = roots.try_emplace(item.project_id);
    if (fresh) at->second = workspace_root_of(item.project_id);
    if (at->second) {
      bc::resolve_reference_availability(item, *at->second);
    } else {
      // Without a root no absolute path can be built; the item shows its stored relative path and
      // its availability is left as read.
      item.path = item.relative_path;
    }
  }
  return std::move(*page);
}

Result<bj::value> image_reference_delete(std::string_view id) {
  NUVRA_TRY(storage::guard_read_only_write("image.reference.delete"));
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  auto reference = bc::get_image_reference(db, id);
  if (!reference) return code_of(reference.error());
  // An id with no record answers null like a completed delete, so repeating a delete is not an
  // error.
  if (!*reference) return bj::value(nullptr);
  // The caller supplies just the id, so the record is read first to learn its project. An
  // unresolved project fails the command here, unlike in the listing.
  NUVRA_TRY_LET(auto entry, domain::company::resolve_project_workspace_root(
                                std::string_view((*reference)->project_id)));
  if (auto deleted = bc::delete_image_reference(db, entry.workspace_root, id); !deleted) {
    return code_of(deleted.error());
  }
  return bj::value(nullptr);
}

Result<bj::value> image_reference_mark_used(std::string_view id) {
  NUVRA_TRY(storage::guard_read_only_write("image.reference.mark_used"));
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  if (auto marked = bc::mark_image_reference_used(db, id, now_rfc3339()); !marked) {
    return code_of(marked.error());
  }
  return bj::value(nullptr);
}

Status register_image_reference_commands(invoke::CommandTable& table) {
  using invoke::add_blocking_command;
  using invoke::json_arg;
  NUVRA_TRY(add_blocking_command(
      table, "image_reference_list", "image_reference_list",
      [](std::optional<std::string> project_id, std::optional<std::string> query,
         std::optional<std::uint32_t> limit, std::optional<std::uint32_t> offset,
         std::optional<std::string> focus_id) {
        auto page = image_reference_list(
            {std::move(project_id), std::move(query), limit, offset, std::move(focus_id)});
        // Granting happens in this wrapper, so a direct call to image_reference_list grants
        // nothing. A failed page skips it and returns its error.
        if (page) allow_image_reference_previews(page->items);
        return page;
      },
      json_arg<std::optional<std::string>>("projectId"),
      json_arg<std::optional<std::string>>("query"),
      json_arg<std::optional<std::uint32_t>>("limit"),
      json_arg<std::optional<std::uint32_t>>("offset"),
      json_arg<std::optional<std::string>>("focusId")));
  NUVRA_TRY(add_blocking_command(
      table, "image_reference_delete", "image_reference_delete",
      [](std::string id) { return image_reference_delete(id); }, json_arg<std::string>("id")));
  NUVRA_TRY(add_blocking_command(
      table, "image_reference_mark_used", "image_reference_mark_used",
      [](std::string id) { return image_reference_mark_used(id); }, json_arg<std::string>("id")));
  NUVRA_TRY(add_blocking_command(table, "browser_capture_usage_stats",
                                 "browser_capture_usage_stats",
                                 [] { return bc::compute_browser_capture_usage_stats(); }));
  return ok();
}

}  // namespace nuvra::commands::action_neighbours
