// Notion ids, append plans, summaries and block text.
#include "domain/connectors/service/branches/notion_support.h"

#include <boost/json.hpp>

#include "domain/connectors/service/branches/branch_support.h"
#include "utils/reply_fields.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service::branches {

namespace bj = boost::json;

namespace {

constexpr std::size_t kMaxBlocks = 50;
constexpr std::size_t kMaxChars = 16000;

std::string rich_text_plain(const bj::value* rich) {
  std::string out;
  if (rich == nullptr || !rich->is_array()) return out;
  for (const bj::value& part : rich->as_array()) {
    if (auto text = rich_text_plain_text(part)) out += *text;
  }
  return out;
}

bj::value paragraph_block(std::string_view line) {
  return bj::object{
      {"object", "block"},
      {"type", "paragraph"},
      {"paragraph",
       bj::object{{"rich_text", bj::array{bj::object{{"type", "text"},
                                                     {"text", bj::object{{"content", line}}}}}}}}};
}

const bj::value* first_present(const bj::object& o, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (const bj::value* v = o.if_contains(key)) return v;
  }
  return nullptr;
}

}  // namespace

Result<std::string> resolve_notion_page_id(const records::ResourceHandle& resource,
                                           const bj::value& input) {
  if (resource.source_ref) {
    if (auto id = notion_page_id_from_resource_uri(*resource.source_ref)) return *id;
  }
  if (auto meta = string_member(resource.metadata_json, "pageId")) {
    if (auto id = normalize_notion_page_id(*meta)) return *id;
  }
  for (std::string_view pointer : {"/pageId", "/page_id", "/id", "/url"}) {
    const bj::value* v = value_at_pointer(input, pointer);
    if (v == nullptr || !v->is_string()) continue;
    if (auto id = normalize_notion_page_id(v->as_string())) return *id;
  }
  return fail("document.read 需要明确的 Notion page id");
}

std::optional<std::string> notion_block_plain_text(const bj::value& block) {
  const bj::object* b = block.if_object();
  if (b == nullptr) return std::nullopt;
  auto type = string_member(block, "type");
  if (!type) return std::nullopt;
  const bj::value* body = b->if_contains(*type);
  static const std::initializer_list<std::string_view> kRich = {"paragraph",
                                                                "heading_1",
                                                                "heading_2",
                                                                "heading_3",
                                                                "quote",
                                                                "to_do",
                                                                "toggle",
                                                                "callout",
                                                                "code",
                                                                "template",
                                                                "meeting_notes",
                                                                "bulleted_list_item",
                                                                "numbered_list_item"};
  for (std::string_view t : kRich) {
    if (*type == t) {
      return rich_text_plain(body && body->is_object() ? body->as_object().if_contains("rich_text")
                                                       : nullptr);
    }
  }
  const auto member_text = [&](std::string_view key) -> std::optional<std::string> {
    return body ? string_member(*body, key) : std::nullopt;
  };
  if (*type == "bookmark" || *type == "embed" || *type == "link_preview") return member_text("url");
  if (*type == "child_page" || *type == "child_database") return member_text("title");
  if (*type == "equation") return member_text("expression");
  if (*type == "divider") return std::string("---");
  if (*type == "table_row") return body ? render_notion_table_row(*body) : std::nullopt;
  return std::nullopt;
}

std::optional<std::string> render_notion_table_row(const bj::value& table_row) {
  const bj::object* row = table_row.if_object();
  const bj::value* cells = row ? row->if_contains("cells") : nullptr;
  if (cells == nullptr || !cells->is_array()) return std::nullopt;
  std::string out;
  bool first = true;
  for (const bj::value& cell : cells->as_array()) {
    if (!first) out += " | ";
    first = false;
    out += rich_text_plain(&cell);
  }
  return out;
}

bj::object notion_block_summary(const bj::value& block, std::size_t depth) {
  return notion_block_summary(block, depth, notion_block_plain_text(block));
}

bj::object notion_block_summary(const bj::value& block, std::size_t depth,
                                std::optional<std::string> text) {
  const bj::object* o = block.if_object();
  const bj::value* id = o != nullptr ? o->if_contains("id") : nullptr;
  const bj::value* type = o != nullptr ? o->if_contains("type") : nullptr;
  const bj::value* children = o != nullptr ? o->if_contains("has_children") : nullptr;
  // Members are placed one by one: an initializer list would copy each value once more.
  bj::object summary;
  summary.reserve(5);
  if (id != nullptr && id->is_string()) {
    summary.emplace("id", id->get_string());
  } else {
    summary.emplace("id", nullptr);
  }
  summary.emplace("type", type != nullptr && type->is_string()
                              ? std::string_view(type->get_string())
                              : std::string_view("unknown"));
  summary.emplace("depth", depth);
  summary.emplace("hasChildren", children && children->is_bool() && children->as_bool());
  if (text) {
    summary.emplace("plainText", std::string_view(*text));
  } else {
    summary.emplace("plainText", nullptr);
  }
  return summary;
}

Result<NotionAppendPlan> plan_notion_block_append(const std::string& page_id,
                                                  const bj::value& input) {
  NotionAppendPlan plan;
  plan.parent_block_id = page_id;
  const bj::object* o = input.if_object();
  if (o != nullptr) {
    std::optional<std::string> mode;
    for (std::string_view key : {"mode", "operation"}) {
      if (const bj::value* v = o->if_contains(key); v && v->is_string()) {
        mode = std::string(trim(v->as_string()));
        break;
      }
    }
    if (mode && !mode->empty() && *mode != "append") {
      return fail("document.write 当前只支持 mode=append。");
    }
    if (const bj::value* parent = first_present(*o, {"parentBlockId", "parent_block_id"});
        parent && parent->is_string() && !is_blank(parent->as_string())) {
      auto id = normalize_notion_page_id(parent->as_string());
      if (!id) return fail("document.write parentBlockId 无效。");
      if (!notion_page_ids_equal(*id, page_id)) {
        return fail("document.write parentBlockId 必须匹配已授权的 Notion page resource。");
      }
      plan.parent_block_id = *id;
    }
  }
  if (o == nullptr) return fail("document.write 需要 inputJson.text 或 blocks。");
  const bj::value* blocks = first_present(*o, {"blocks", "children", "blocksJson", "blocks_json"});
  if (blocks != nullptr && blocks->is_array()) {
    if (blocks->as_array().empty())
      return fail("document.write blocks 至少需要一个 Notion block。");
    plan.blocks = blocks->as_array();
  } else {
    std::optional<std::string> text;
    for (std::string_view key : {"text", "markdown", "content", "body"}) {
      if (const bj::value* v = o->if_contains(key);
          v && v->is_string() && !is_blank(v->as_string())) {
        text = std::string(trim(v->as_string()));
        break;
      }
    }
    if (!text) return fail("document.write 需要 inputJson.text 或 blocks。");
    std::vector<std::string_view> lines;
    std::string_view rest = *text;
    while (true) {
      const auto nl = rest.find('\n');
      std::string_view line = trim(rest.substr(0, nl));
      if (!line.empty()) lines.push_back(line);
      if (nl == std::string_view::npos) break;
      rest = rest.substr(nl + 1);
    }
    if (lines.empty()) return fail("document.write text 不能为空。");
    if (lines.size() > kMaxBlocks) {
      return fail("document.write 生成了 {} 段，超过 {} 段上限。", lines.size(), kMaxBlocks);
    }
    for (std::string_view line : lines) plan.blocks.push_back(paragraph_block(line));
  }
  if (plan.blocks.size() > kMaxBlocks) {
    return fail("document.write 单次最多追加 {} 个 Notion block。", kMaxBlocks);
  }
  for (const bj::value& block : plan.blocks) {
    if (auto text = notion_block_plain_text(block)) plan.text_length += char_count(*text);
  }
  if (plan.text_length > kMaxChars)
    return fail("document.write 单次最多追加 {} 个字符。", kMaxChars);
  return plan;
}

bj::value notion_search_request_body(const std::optional<std::string>& query, std::int64_t limit) {
  bj::object body{
      {"filter", bj::object{{"property", "object"}, {"value", "page"}}},
      {"sort", bj::object{{"direction", "descending"}, {"timestamp", "last_edited_time"}}},
      {"page_size", limit}};
  if (query) body["query"] = *query;
  return body;
}

std::optional<std::string> notion_page_title_text(const bj::value& page) {
  if (const bj::object* properties = object_at_pointer(page, "/properties")) {
    for (const auto& [name, property] : *properties) {
      if (string_member(property, "type") != "title") continue;
      std::string title = rich_text_plain(property.as_object().if_contains("title"));
      if (!is_blank(title)) return title;
      break;
    }
  }
  if (const bj::object* o = page.if_object()) {
    std::string title = rich_text_plain(o->if_contains("title"));
    if (!is_blank(title)) return title;
    if (auto name = string_member(page, "name"); name && !is_blank(*name)) {
      return std::string(trim(*name));
    }
  }
  return std::nullopt;
}

std::string notion_page_title(const bj::value& page) {
  return notion_page_title_text(page).value_or("Untitled");
}

bool is_notion_page_object(const bj::value& value) {
  return string_member(value, "object") == "page";
}

std::optional<bj::object> notion_search_result_summary(const bj::value& result) {
  auto id = string_member(result, "id");
  if (!id) return std::nullopt;
  const auto copy = [&](std::string_view pointer) {
    const bj::value* v = value_at_pointer(result, pointer);
    return v != nullptr ? *v : bj::value(nullptr);
  };
  std::optional<std::string> strict = strict_notion_page_id(*id);
  return bj::object{{"pageId", strict ? std::move(*strict) : std::move(*id)},
                    {"title", notion_page_title(result)},
                    {"url", copy("/url")},
                    {"lastEditedTime", copy("/last_edited_time")},
                    {"parent", copy("/parent/type")}};
}

bj::array notion_page_summaries(const bj::value& response, std::int64_t limit) {
  bj::array pages;
  const bj::value* results = value_at_pointer(response, "/results");
  if (results == nullptr || !results->is_array()) return pages;
  for (const bj::value& result : results->as_array()) {
    if (static_cast<std::int64_t>(pages.size()) >= limit) break;
    if (!is_notion_page_object(result)) continue;
    const bj::value* trash = result.as_object().if_contains("in_trash");
    if (trash != nullptr && trash->is_bool() && trash->as_bool()) continue;
    if (auto summary = notion_search_result_summary(result))
      pages.emplace_back(std::move(*summary));
  }
  return pages;
}

Result<records::ResourceHandle> check_notion_read_resource(
    const std::optional<records::ResourceHandle>& resource) {
  if (!resource) return fail("document.read 需要 Notion 工作区或页面");
  const records::ResourceHandle& r = *resource;
  const bool kind = r.kind == "page" || r.kind == "notion.workspace" || r.kind == "notion.page";
  const bool offers = std::find(r.capability_ids.begin(), r.capability_ids.end(),
                                "document.read") != r.capability_ids.end();
  if (r.connector_id != "notion" || !kind || r.status != "configured" || !offers) {
    return fail("Notion 资源不支持 document.read: {}", r.id);
  }
  return r;
}

Result<std::string> resolve_notion_read_page_id(const records::ResourceHandle& resource,
                                                const bj::value& input) {
  // The first reference that is text decides, a blank one meaning none.
  std::optional<std::string> reference;
  for (std::string_view pointer : {"/pageId", "/page_id", "/id", "/url", "/link"}) {
    const bj::value* v = value_at_pointer(input, pointer);
    if (v == nullptr || !v->is_string()) continue;
    if (!is_blank(v->as_string())) reference = std::string(trim(v->as_string()));
    break;
  }
  std::optional<std::string> own;
  if (resource.kind != "notion.workspace") {
    if (resource.source_ref) own = notion_page_id_from_resource_uri(*resource.source_ref);
    if (!own) {
      if (auto meta = string_member(resource.metadata_json, "pageId")) {
        own = normalize_notion_page_id(*meta);
      }
    }
  }
  if (!reference) {
    if (own) return *own;
    return fail("document.read 需要页面 id 或 Notion 链接；没有的话先用 document.search 找到页面");
  }
  std::optional<std::string> parsed = strict_notion_page_id(*reference);
  if (!parsed) {
    return fail("不是有效的 Notion 页面 id 或链接: {}", truncate_chars(*reference, 120));
  }
  if (own && !notion_page_ids_equal(*parsed, *own)) {
    return fail("这个授权只允许读取页面 {}，不能读取其他页面", resource.display_name);
  }
  return *parsed;
}

}  // namespace nuvra::domain::connectors::service::branches
