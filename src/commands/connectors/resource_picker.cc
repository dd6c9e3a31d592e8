// The resource picker: the stored resources of one connection, after the projection refresh.
#include "commands/connectors/resource_picker.h"

#include <algorithm>
#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "commands/connectors/projection_reads.h"
#include "domain/connectors/catalog/adapter_registry.h"
#include "domain/connectors/catalog/connection_projection.h"
#include "domain/connectors/store/connection_store.h"
#include "domain/connectors/store/projection_sync.h"
#include "invoke/handler_frame.h"
#include "utils/ordered_json.h"
#include "utils/text.h"
#include "utils/json_helpers.h"

namespace nuvra::commands::connectors {
namespace {

namespace bj = boost::json;
namespace catalog = domain::connectors::catalog;
namespace store = domain::connectors::store;

std::size_t cursor_offset(const std::optional<std::string>& cursor) {
  if (!cursor) return 0;
  std::string_view text = trim(*cursor);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return static_cast<std::size_t>(value);
}

}  // namespace

ResourcePage page_connection_resources(std::vector<domain::connectors::records::ResourceHandle> all,
                                       const std::optional<std::string>& cursor,
                                       std::optional<std::uint32_t> limit) {
  ResourcePage page;
  page.offset = std::min(cursor_offset(cursor), all.size());
  page.limit = std::clamp<std::size_t>(limit.value_or(25), 1, 100);
  const std::size_t end = std::min(all.size(), page.offset + page.limit);
  page.resources.assign(
      std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(page.offset)),
      std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(end)));
  if (page.offset + page.limit < all.size()) {
    page.next_cursor = std::to_string(page.offset + page.limit);
    page.has_more = true;
  }
  return page;
}

Result<OrderedJson> pick_connection_resources(const ConnectionResourcePickerInput& input) {
  const std::string id(trim(input.instance_id));
  if (id.empty()) return fail("连接实例不能为空");
  NUVRA_TRY_LET(ConnectionProjectionInputs inputs, load_connection_projection_inputs(true));
  const catalog::ProjectionContext context = projection_context(inputs);
  const auto adapters = catalog::built_in_connector_adapters();
  const catalog::SharedConnectionProjection projection =
      catalog::build_shared_connection_projection(adapters, context);
  NUVRA_TRY(store::sync_shared_connection_projection(projection.instances, projection.resources));
  NUVRA_TRY_LET(auto instance, store::get_app_connection_instance(id));
  if (!instance) return fail("连接实例不存在: {}", id);

  store::ConnectionResourceListQuery query;
  query.instance_id = instance->id;
  query.connector_id = instance->connector_id;
  query.kind = input.kind;
  query.capability_id = input.capability_id;
  query.search = input.search;
  query.status = input.status.value_or("configured");
  NUVRA_TRY_LET(auto resources, store::list_connection_resources(query));
  const std::size_t total = resources.size();
  ResourcePage page = page_connection_resources(std::move(resources), input.cursor, input.limit);

  std::vector<catalog::PermissionScopeMapping> mappings;
  const catalog::PermissionScopeFilter filter{input.kind, input.capability_id};
  for (const auto& adapter : adapters) {
    if (auto offered = adapter->permission_scope_mappings(context, *instance, filter)) {
      mappings = std::move(*offered);
      break;
    }
  }
  bj::object out{{"schemaVersion", 1},
                 {"instanceId", instance->id},
                 {"connectorId", instance->connector_id},
                 {"resources", to_ordered_json(page.resources)},
                 {"totalCount", total}};
  // Null on the last page: the key keeps its place in the answer.
  out["nextCursor"] = page.next_cursor ? bj::value(*page.next_cursor) : bj::value(nullptr);
  out["hasMore"] = page.has_more;
  out["permissionScopeMappings"] = to_ordered_json(mappings);
  out["selectedScopeKind"] = text_or_null(input.scope_kind);
  out["selectedScopeId"] = text_or_null(input.scope_id);
  // A free value: written sorted, as it always was.
  out["detailJson"] = to_ordered_json(bj::value(
      bj::object{{"picker", "connection-resource-picker-v1"},
                 {"limit", page.limit},
                 {"offset", page.offset},
                 {"filters", bj::object{{"kind", text_or_null(input.kind)},
                                        {"capabilityId", text_or_null(input.capability_id)},
                                        {"status", text_or_null(input.status)},
                                        {"search", text_or_null(input.search)}}}}));
  return OrderedJson(std::move(out));
}

Status register_resource_picker_commands(invoke::CommandTable& table) {
  return invoke::add_blocking_command(table, "connection_pick_resources",
                                      "connection_pick_resources", pick_connection_resources,
                                      invoke::json_arg<ConnectionResourcePickerInput>("input"));
}

}  // namespace nuvra::commands::connectors
