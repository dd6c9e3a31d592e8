// The Feishu Open API listing of a discovery: wiki, calendars and drive, page by page.
#include <fmt/core.h>
#include <boost/json.hpp>

#include "domain/connectors/catalog/lark_cli.h"
#include "domain/connectors/service/branches/branch_support.h"
#include "domain/connectors/service/branches/feishu_support.h"
#include "utils/json_helpers.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service::branches {
namespace {

namespace bj = boost::json;
using catalog::FeishuOpenApiListing;
using catalog::FeishuResourceKindRow;

constexpr int kMaxPages = 50;

std::optional<std::string> trimmed_text(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return std::string(trim(*text));
}

// A caller's space id as one path segment: anything but a token character is percent-encoded,
// so it cannot reach another endpoint ("/", "?", "#", dot segments).
std::string path_segment(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (is_feishu_token_text(std::string_view(&c, 1))) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

struct ListingFrame {
  std::string_view instance_id;
  std::string token;
  std::string credential_source;
  std::string page_size;
  std::optional<std::string> page_token;
  std::optional<std::string> parent_ref;
  std::optional<std::string> query;
  bool follow = false;
};

struct DomainListing {
  const FeishuResourceKindRow* row;
  std::string url;
  std::string endpoint;
  std::vector<std::pair<std::string, std::optional<std::string>>> fixed_pairs;
  // What the raw wrappers and source summaries name as the parent; none leaves it out.
  std::optional<bj::value> parent_value;
  bool drive = false;
};

bj::object failure_summary(std::string_view domain, std::string message,
                           const ListingFrame& frame) {
  return bj::object{{"credentialSource", frame.credential_source},
                    {"domain", domain},
                    {"message", std::move(message)},
                    {"status", "error"},
                    {"transport", "feishu-open-api"}};
}

// All pages of one domain, or its error text (what it gathered is then dropped).
Status list_domain(const DomainListing& d, const ListingFrame& frame, FeishuOpenApiListing& out) {
  std::vector<records::ResourceHandle> records;
  bj::array sources;
  bj::array pages;
  std::optional<std::string> page_token = frame.page_token;
  const bool follow = frame.follow && !frame.page_token;
  for (int index = 0; index < kMaxPages; ++index) {
    auto pairs = d.fixed_pairs;
    pairs.emplace_back("page_size", frame.page_size);
    pairs.emplace_back("page_token", page_token);
    NUVRA_TRY_LET(std::string url, build_feishu_url(d.url, pairs));
    NUVRA_TRY_LET(bj::value body, feishu_api_get(frame.token, url));
    const bj::array items = catalog::feishu_list_items(body);
    std::size_t added = 0;
    for (const bj::value& item : items) {
      if (!catalog::feishu_item_matches_query(item, frame.query)) continue;
      if (d.drive && catalog::classify_feishu_drive_item("drive", item) != d.row->domain) continue;
      std::optional<std::string> token =
          catalog::json_first_text_of_keys(item, catalog::feishu_item_id_keys());
      if (!token) continue;
      std::optional<std::string> title =
          catalog::json_first_text_of_keys(item, catalog::feishu_item_title_keys());
      if (!title) {
        std::string label(d.row->label);
        while (!label.empty() && label.back() == 's') label.pop_back();
        title = label + " " + catalog::feishu_text_preview(*token);
      }
      bj::object raw{{"endpoint", d.endpoint}, {"item", item}, {"pageIndex", index}};
      if (d.parent_value) raw["parentRef"] = *d.parent_value;
      const std::size_t before = records.size();
      catalog::push_discovered_feishu_resource(records, frame.instance_id, *d.row, *title, *token,
                                               "feishu-open-api", bj::value(std::move(raw)));
      added += records.size() - before;
    }
    const std::optional<std::string> next = catalog::feishu_next_page_token(body);
    const bool more = catalog::feishu_has_more(body);
    pages.emplace_back(bj::object{{"domain", d.row->domain},
                                  {"endpoint", d.endpoint},
                                  {"hasMore", more},
                                  {"nextPageToken", text_or_null(next)},
                                  {"pageSize", std::stoul(frame.page_size)},
                                  {"pageToken", text_or_null(page_token)},
                                  {"parentRef", text_or_null(frame.parent_ref)},
                                  {"query", text_or_null(frame.query)},
                                  {"resourceCount", added}});
    bj::object source{{"credentialSource", frame.credential_source},
                      {"domain", d.row->domain},
                      {"endpoint", d.endpoint},
                      {"itemCount", items.size()},
                      {"pageIndex", index},
                      {"resourceCount", added},
                      {"status", "success"},
                      {"transport", "feishu-open-api"}};
    if (d.parent_value) source["parentRef"] = *d.parent_value;
    sources.emplace_back(std::move(source));
    if (!follow || !more || !next) break;
    page_token = next;
  }
  out.resources.insert(out.resources.end(), std::make_move_iterator(records.begin()),
                       std::make_move_iterator(records.end()));
  for (bj::value& s : sources) out.sources.push_back(std::move(s));
  for (bj::value& p : pages) out.pages.push_back(std::move(p));
  return {};
}

// The folder the drive listing starts in: the request's, else the root folder's token.
Result<std::string> drive_folder_token(const ListingFrame& frame, const std::string& base) {
  if (frame.parent_ref) return *frame.parent_ref;
  NUVRA_TRY_LET(
      bj::value meta,
      feishu_api_get(frame.token, base + "/open-apis/drive/explorer/v2/root_folder/meta"));
  for (std::string_view pointer : {"/data/token", "/data/folder_token", "/data/folderToken",
                                   "/data/meta/token", "/data/meta/folder_token"}) {
    const bj::value* v = value_at_pointer(meta, pointer);
    if (v && v->is_string() && !is_blank(v->as_string())) return std::string(trim(v->as_string()));
  }
  return fail("Feishu root folder meta 响应缺少 folder token，请手动输入 parentRef。");
}

}  // namespace

Result<FeishuOpenApiListing> discover_feishu_resources(
    const bj::value& config, std::string_view instance_id,
    const catalog::ResourceDiscoveryRequest& request, const std::vector<std::string>& domains) {
  NUVRA_TRY_LET(FeishuChannelConfig channel, oauth::load_feishu_app_credentials(config));
  const std::string base = oauth::feishu_open_api_base_url(channel.domain);
  NUVRA_TRY_LET(FeishuCredential credential,
                feishu_credential(std::string(instance_id), channel, false));
  ListingFrame frame;
  frame.instance_id = instance_id;
  frame.token = std::move(credential.token);
  frame.credential_source = std::move(credential.source);
  frame.page_size = std::to_string(catalog::feishu_discovery_page_size(request.page_size));
  frame.page_token = trimmed_text(request.page_token);
  frame.parent_ref = trimmed_text(request.parent_ref);
  frame.query = trimmed_text(request.query);
  frame.follow = request.follow_pages;

  FeishuOpenApiListing out;
  for (const std::string& domain : domains) {
    const FeishuResourceKindRow* row = catalog::find_feishu_resource_kind(domain);
    if (row == nullptr) continue;
    if (domain == "message" || domain == "task") {
      out.sources.emplace_back(bj::object{
          {"credentialSource", frame.credential_source},
          {"domain", domain},
          {"message", "This domain still uses config/lark-cli/manual discovery in this phase."},
          {"status", "skipped"},
          {"transport", "feishu-open-api"}});
      continue;
    }
    DomainListing d{row, "", "", {}, std::nullopt, false};
    Status listed;
    if (domain == "wiki") {
      if (frame.parent_ref) {
        d.url = base + "/open-apis/wiki/v2/spaces/" + path_segment(*frame.parent_ref) + "/nodes";
        d.endpoint = "wiki.v2.space.node.list";
      } else {
        d.url = base + "/open-apis/wiki/v2/spaces";
        d.endpoint = "wiki.v2.space.list";
      }
      d.parent_value = text_or_null(frame.parent_ref);
      listed = list_domain(d, frame, out);
    } else if (domain == "calendar") {
      d.url = base + "/open-apis/calendar/v4/calendars";
      d.endpoint = "calendar.v4.calendar.list";
      listed = list_domain(d, frame, out);
    } else {
      Result<std::string> folder = drive_folder_token(frame, base);
      if (!folder) {
        listed = fail(folder.error());
      } else {
        d.url = base + "/open-apis/drive/v1/files";
        d.endpoint = "drive.v1.file.list";
        d.fixed_pairs.emplace_back("folder_token", *folder);
        d.parent_value = bj::value(*folder);
        d.drive = true;
        listed = list_domain(d, frame, out);
      }
    }
    if (!listed) out.sources.emplace_back(failure_summary(domain, listed.error().text(), frame));
  }
  return out;
}

}  // namespace nuvra::domain::connectors::service::branches
