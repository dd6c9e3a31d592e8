// The Notion settings readers and the page and workspace resources.
#include "domain/connectors/catalog/notion_settings.h"

#include <cstdlib>
#include <set>

#include <boost/json.hpp>

#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/catalog/google_resources.h"
#include "domain/connectors/catalog/messaging_settings.h"
#include "utils/json_helpers.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;

// Accepts exactly 32 hex digits in either case. An id written with dashes has 36 characters and
// does not match.
bool is_hex32(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// The JSON helpers used below take a value rather than an object pointer, so the section is copied
// into one. A null section becomes an empty object, in which each lookup misses and the defaults
// apply.
bj::value section_value(const bj::object* section) {
  return section != nullptr ? bj::value(*section) : bj::value(bj::object());
}

const bj::value* string_or_null(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? v : nullptr;
}

}  // namespace

// Tries the places in order and takes the first that holds an object; something else at an earlier
// path, such as a string, is skipped. The result points into `config`, which must outlive it.
const bj::object* notion_config_section(const bj::value& config) {
  for (std::string_view pointer :
       {"/appConnections/notion", "/connectors/notion", "/connections/notion",
        "/integrations/notion", "/apps/notion", "/notion"}) {
    // Passing an error code makes find_pointer return null for a path that does not exist instead
    // of throwing.
    boost::system::error_code ec;
    const bj::value* found = config.find_pointer(pointer, ec);
    if (found != nullptr && found->is_object()) return &found->as_object();
  }
  return nullptr;
}

bool notion_config_enabled(const bj::object* section) {
  if (section == nullptr) return true;
  const bj::value* enabled = section->if_contains("enabled");
  // Only a JSON false turns the connector off. A missing key, a null or the string "false" leaves
  // it on, as does having no section at all.
  return !(enabled != nullptr && enabled->is_bool() && !enabled->as_bool());
}

std::optional<std::string> notion_config_token(const bj::object* section) {
  if (section == nullptr) return std::nullopt;
  // The keys are listed in order of preference, with those at the top of the section before the
  // nested "auth" and "credentials" ones.
  return json_first_string_of_keys(
      section_value(section),
      {"/apiToken", "/accessToken", "/token", "/integrationToken", "/notionToken", "/secret",
       "/auth/apiToken", "/auth/accessToken", "/auth/token", "/credentials/apiToken",
       "/credentials/accessToken", "/credentials/token"});
}

std::string notion_base_url(const bj::object* section) {
  std::optional<std::string> base = json_object_trimmed_string(section_value(section), "baseUrl");
  // The section's own "baseUrl" comes before the endpoint setting. Trailing slashes are dropped
  // from either one, so that a path can be appended with a single slash.
  return trim_trailing_slashes(
      base ? *base : endpoint_setting("NUVRA_ENDPOINT_NOTION_API", kNotionPublicApi));
}

std::string notion_api_version(const bj::object* section) {
  return json_object_first_string_of_keys(section_value(section), {"apiVersion", "notionVersion"})
      .value_or(std::string(kNotionDefaultVersion));
}

bool composio_notion_pilot_enabled() {
  const char* flag = std::getenv("NUVRA_COMPOSIO_NOTION_PILOT");
  // Only the exact value "1" enables it; "true" or an unset variable does not. The environment is
  // read on each call.
  return flag != nullptr && std::string_view(flag) == "1";
}

// Takes an id, a path or a page link and returns its id part. For
// "team/Plan-0123456789abcdef0123456789abcdef/?v=1" the query goes first, then the trailing slash,
// then all up to the last slash, then "Plan-", which leaves the 32 digits. The result need not be
// hex: "my-page" comes back unchanged. strict_notion_page_id adds that check.
std::optional<std::string> normalize_notion_page_id(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  // find gives npos, the largest value, for a missing mark, so min picks whichever comes first and
  // keeps the whole text when there is neither. This must come before the slash steps, since a
  // query or fragment may itself contain slashes.
  text = text.substr(0, std::min(text.find('?'), text.find('#')));
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (auto slash = text.rfind('/'); slash != std::string_view::npos) text = text.substr(slash + 1);
  text = trim(text);
  if (auto dash = text.rfind('-'); dash != std::string_view::npos) {
    // Only a tail of 32 hex digits is split off. The last group of a dashed id has 12 digits, so
    // such an id is kept whole.
    if (is_hex32(text.substr(dash + 1))) text = text.substr(dash + 1);
  }
  text = trim(text);
  // Input such as "///" or "?v=1" has nothing left after the cuts and gives no id.
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> notion_page_id_from_resource_uri(std::string_view uri) {
  constexpr std::string_view kPrefix = "notion/page/";
  // The size test refuses the bare prefix, which names no page. This reverses the address that
  // notion_page_resource_entry builds.
  if (uri.size() <= kPrefix.size() || !uri.starts_with(kPrefix)) return std::nullopt;
  return normalize_notion_page_id(uri.substr(kPrefix.size()));
}

// Accepts three shapes: a string that is the id or link, an object with id and title fields, or
// another kind of value, for which `key` is the id. `key` is the member name when the pages are
// given as an object and is absent for array items.
std::optional<NotionPageSpec> notion_page_spec_from_config(const bj::value& value,
                                                           std::optional<std::string_view> key) {
  NotionPageSpec spec;
  if (value.is_string()) {
    std::string_view text = value.as_string();
    auto id = normalize_notion_page_id(text);
    if (!id) return std::nullopt;
    spec.page_id = std::move(*id);
    // With a string value the key is free to serve as the title: {"Roadmap": "abc"} gives page
    // "abc" titled "Roadmap". Without a usable key the title is made from the id.
    spec.title = key && !is_blank(*key) ? std::string(trim(*key)) : "Notion page " + spec.page_id;
    if (text.size() > 3 && text.starts_with("http")) spec.url = std::string(trim(text));
    return spec;
  }
  if (const bj::object* o = value.if_object()) {
    std::optional<std::string_view> id_text;
    // The first of these members that is a string decides, even when it is blank. A blank "id"
    // therefore drops the entry rather than falling back to "pageId" or the key.
    for (std::string_view name : {"id", "pageId", "page_id", "url"}) {
      if (const bj::value* v = string_or_null(*o, name)) {
        id_text = v->as_string();
        break;
      }
    }
    // Here the key is the id and not the title, as in {"abc": {"title": "Roadmap"}}.
    if (!id_text) id_text = key;
    if (!id_text) return std::nullopt;
    auto id = normalize_notion_page_id(*id_text);
    if (!id) return std::nullopt;
    spec.page_id = std::move(*id);
    const bj::value* deciding = string_or_null(*o, "title");
    // "name" is consulted only when "title" is missing or not a string. A blank "title" still
    // decides and leads to the title made from the id.
    if (deciding == nullptr) deciding = string_or_null(*o, "name");
    spec.title = deciding != nullptr && !is_blank(deciding->as_string())
                     ? std::string(trim(deciding->as_string()))
                     : "Notion page " + spec.page_id;
    if (const bj::value* url = string_or_null(*o, "url"); url && !is_blank(url->as_string())) {
      spec.url = std::string(trim(url->as_string()));
    }
    return spec;
  }
  // Null, booleans, numbers and arrays end up here. In an array of pages such items have no key
  // and are dropped.
  if (!key) return std::nullopt;
  auto id = normalize_notion_page_id(*key);
  if (!id) return std::nullopt;
  spec.page_id = std::move(*id);
  spec.title = "Notion page " + spec.page_id;
  return spec;
}

std::vector<NotionPageSpec> notion_configured_pages(const bj::object* section) {
  std::vector<NotionPageSpec> specs;
  if (section == nullptr) return specs;
  const bj::value* list = nullptr;
  for (std::string_view key : {"pages", "documents", "resources"}) {
    // The first key that is present wins, whatever it holds: an empty "pages" hides a filled
    // "documents".
    if ((list = section->if_contains(key)) != nullptr) break;
  }
  if (list == nullptr) return specs;
  if (const bj::array* items = list->if_array()) {
    for (const bj::value& item : *items) {
      if (auto spec = notion_page_spec_from_config(item, std::nullopt)) specs.push_back(*spec);
    }
  } else if (const bj::object* members = list->if_object()) {
    for (const auto& member : *members) {
      if (auto spec = notion_page_spec_from_config(member.value(), member.key())) {
        specs.push_back(*spec);
      }
    }
  }
  std::vector<NotionPageSpec> out;
  std::set<std::string> seen;
  for (NotionPageSpec& spec : specs) {
    // insert reports whether the id text is new, so the first entry for a page wins and the
    // configured order is kept. The set stores its own copy of the id, which is why the spec can
    // be moved afterwards.
    if (seen.insert(spec.page_id).second) out.push_back(std::move(spec));
  }
  return out;
}

// Picks the credential from one of two sources. A connected registry entry for the instance is
// used if there is one, and then its own token is required; otherwise only the default instance
// may use the token from the config section. The API version comes from the section in both cases.
Result<NotionCredential> resolve_notion_credential(const bj::object* section,
                                                   const std::string& instance_id,
                                                   const auth::ConnectionAuthRegistry& registry) {
  NotionCredential credential;
  credential.api_version = notion_api_version(section);
  const std::string section_base = notion_base_url(section);

  // Only a connected entry speaks for the instance; a disconnected or expired one is as if absent.
  auto it = registry.connections.find(instance_id);
  // An entry that belongs to another connector is passed over too, and the code goes on to the
  // config path below.
  if (it != registry.connections.end() && it->second.connector_id == "notion" &&
      it->second.lifecycle_state == auth::ConnectionLifecycleState::kConnected) {
    const auth::ConnectionAuthState& state = it->second;
    // Gives `meta` something to refer to when the entry has no auth, so the lookups below simply
    // find nothing.
    const std::map<std::string, std::string> empty;
    const auto& meta = state.auth ? state.auth->connection_config : empty;
    // Treats a blank setting like a missing one and trims the rest, so the comparisons below see
    // clean text.
    const auto value = [&](const char* key) -> std::optional<std::string> {
      auto m = meta.find(key);
      if (m == meta.end() || is_blank(m->second)) return std::nullopt;
      return std::string(trim(m->second));
    };
    credential.composio_account = value("connectedAccountId");
    credential.credential_source = "connection-oauth-secret";
    // These checks run before the secret is read, so a disabled pilot or a missing account is
    // reported without touching the stored token.
    if (value("transport") == "composio") {
      if (!composio_notion_pilot_enabled()) return fail("Composio Notion pilot is disabled.");
      // The account id must start with "ca_"; another value is reported in the same way as a
      // missing one.
      if (!credential.composio_account || !credential.composio_account->starts_with("ca_")) {
        return fail("Composio connected account is missing.");
      }
      credential.credential_source = "composio";
    }
    std::optional<std::string> token;
    if (state.auth && state.auth->secret_ref) {
      NUVRA_TRY_LET(auto secret, auth::read_connection_secret(state.instance_id, state.generation,
                                                              *state.auth->secret_ref));
      if (secret && secret->access_token && !is_blank(*secret->access_token)) {
        token = std::string(trim(*secret->access_token));
      }
    }
    // A connected entry without a usable token is an error. It does not fall back to the config
    // token, which could belong to a different workspace.
    if (!token) return fail("Notion OAuth token is missing.");
    credential.token = std::move(*token);
    // The base URL stored with the connection outranks the one from the section.
    credential.base_url = state.auth && state.auth->base_url && !is_blank(*state.auth->base_url)
                              ? trim_trailing_slashes(trim(*state.auth->base_url))
                              : section_base;
    return credential;
  }
  // The config section holds a single token that is not tied to a named instance, so it serves
  // only "app:notion". Any other instance without a connected entry fails here.
  if (instance_id != "app:notion") {
    return fail("Named Notion connection {} has no active OAuth credential.", instance_id);
  }
  auto token = notion_config_token(section);
  if (!token) return fail("Notion OAuth token is missing.");
  credential.token = std::move(*token);
  credential.base_url = section_base;
  credential.credential_source = "config.apiToken";
  return credential;
}

// Describes one configured page as a resource that can be read and written; its metadata asks for
// approval and rates it high risk because of the writes. The entry id uses a slug of the page id,
// while the address keeps the id as it is, so that notion_page_id_from_resource_uri can get it
// back.
records::ResourceHandle notion_page_resource_entry(std::string_view app_id,
                                                   const NotionPageSpec& page) {
  bj::object metadata{
      {"adapterId", "notion"},
      {"pageId", page.page_id},
      {"permissions",
       bj::object{{"approvalRequired", true},
                  {"requiredCapabilities", bj::array{"read_content", "insert_content"}},
                  {"riskLevel", "high"},
                  {"writeOperation", true}}},
      {"projectionManaged", true},
      {"resourceKind", "notion.page"},
      {"source", page.source},
      {"url", page.url ? bj::value(*page.url) : bj::value(nullptr)},
  };
  return new_connector_resource_entry(
      std::string(app_id) + ":page:" + slugify_identifier(page.page_id), app_id, "notion",
      "notion.page", page.title, "configured", {"document.read", "document.write"},
      "notion/page/" + page.page_id, bj::value(std::move(metadata)));
}

// Describes the workspace as a whole, for search and reading only, hence no approval and a lower
// risk level than a page. Its address is fixed, and the caller supplies the status.
records::ResourceHandle notion_workspace_resource_entry(std::string_view app_id,
                                                        std::string_view status) {
  bj::object metadata{
      {"adapterId", "notion"},
      {"permissions", bj::object{{"approvalRequired", false},
                                 {"requiredCapabilities", bj::array{"read_content"}},
                                 {"riskLevel", "medium"},
                                 {"writeOperation", false}}},
      {"projectionManaged", true},
      {"resourceKind", "notion.workspace"},
      {"source", "notion-oauth"},
  };
  return new_connector_resource_entry(
      std::string(app_id) + ":workspace", app_id, "notion", "notion.workspace", "Notion workspace",
      status, {"document.search", "document.read"}, std::string("notion/workspace/default"),
      bj::value(std::move(metadata)));
}

// No request gives 25. A given size is brought into the range 1 to 100: 0 becomes 1, 40 stays and
// 500 becomes 100.
std::uint32_t notion_discovery_page_size(std::optional<std::uint32_t> requested) {
  if (!requested) return 25;
  if (*requested == 0) return 1;
  return std::min<std::uint32_t>(*requested, 100);
}

namespace {

// Reduces an id to a form that can be compared: dashes are removed and ASCII capitals made lower
// case, so "AB-12" becomes "ab12". Other characters are kept, since this does not validate.
std::string plain_notion_id(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (c != '-') out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

}  // namespace

// Needed because one page id can be written with or without dashes and in either case; a plain
// text comparison would call those different.
bool notion_page_ids_equal(std::string_view a, std::string_view b) {
  return plain_notion_id(a) == plain_notion_id(b);
}

// Like normalize_notion_page_id, but the result must be a full id: 32 hex digits once the dashes
// are gone. "my-page" is refused, while a dashed id of 36 characters returns as its 32 digits,
// with the case of the letters unchanged.
std::optional<std::string> strict_notion_page_id(std::string_view text) {
  std::optional<std::string> id = normalize_notion_page_id(text);
  if (!id) return std::nullopt;
  std::string plain;
  for (char c : *id) {
    if (c != '-') plain += c;
  }
  if (plain.size() != 32) return std::nullopt;
  for (char c : plain) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  return plain;
}

// Tells whether a block returned as JSON is the expected one, in the expected place: it must be a
// block, not in the trash, with the given id and the given parent. A missing or mistyped id,
// parent or "object" counts as no match.
bool notion_block_matches_append(const bj::value& block, std::string_view parent_id,
                                 std::string_view block_id) {
  const bj::object* o = block.if_object();
  if (o == nullptr) return false;
  const bj::value* kind = o->if_contains("object");
  if (kind == nullptr || !kind->is_string() || kind->as_string() != "block") return false;
  // Only a JSON true rejects the block; a missing "in_trash" is taken as not trashed.
  if (const bj::value* trash = o->if_contains("in_trash");
      trash && trash->is_bool() && trash->as_bool()) {
    return false;
  }
  const bj::value* id = o->if_contains("id");
  if (id == nullptr || !id->is_string() || !notion_page_ids_equal(id->as_string(), block_id)) {
    return false;
  }
  const bj::value* parent_value = o->if_contains("parent");
  const bj::object* parent = parent_value ? parent_value->if_object() : nullptr;
  if (parent == nullptr) return false;
  const bj::value* parent_ref = parent->if_contains("page_id");
  // "block_id" is read only when the parent has no "page_id" member at all, which covers blocks
  // nested in another block.
  if (parent_ref == nullptr) parent_ref = parent->if_contains("block_id");
  return parent_ref != nullptr && parent_ref->is_string() &&
         notion_page_ids_equal(parent_ref->as_string(), parent_id);
}

// Gives the input schema and the description for each of the two workspace capabilities. The ids
// match those that notion_workspace_resource_entry lists, so a change there needs one here; an
// unknown id has no spec.
std::optional<NotionToolSpec> notion_workspace_tool_spec(std::string_view capability_id) {
  if (capability_id == "document.search") {
    // Nothing is marked as required, because a search without "query" lists the recent pages.
    // "additionalProperties" set to false rules out arguments other than the two described.
    return NotionToolSpec{
        bj::object{
            {"additionalProperties", false},
            {"properties",
             bj::object{
                 {"limit", bj::object{{"description", "How many pages to return (default 10)."},
                                      {"maximum", 20},
                                      {"minimum", 1},
                                      {"type", "integer"}}},
                 {"query", bj::object{{"description",
                                       "Words in the page title. Omit to list the most "
                                       "recently edited pages."},
                                      {"type", "string"}}}}},
            {"type", "object"}},
        "Find pages in the user's Notion workspace: the pages they shared with Nuvra, newest edits "
        "first, with title, link, id and last edit time. Use document.read with a page's id or "
        "link to read it."};
  }
  // Reading needs exactly one argument, "pageId", which may be an id or a link, the forms that
  // normalize_notion_page_id reduces to an id.
  if (capability_id == "document.read") {
    return NotionToolSpec{
        bj::object{{"additionalProperties", false},
                   {"properties",
                    bj::object{{"pageId", bj::object{{"description",
                                                      "The page's id or its Notion link, from "
                                                      "document.search or from the user."},
                                                     {"type", "string"}}}}},
                   {"required", bj::array{"pageId"}},
                   {"type", "object"}},
        "Read one page of the user's Notion workspace: its title, link, last edit time, text, and "
        "properties (a database entry's fields and their values, often where its content is). "
        "Find pages with document.search first when you don't have an id or link."};
  }
  return std::nullopt;
}

}  // namespace nuvra::domain::connectors::catalog
