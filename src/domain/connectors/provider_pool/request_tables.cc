// The letter tables and the rows of letters c and r.
#include "domain/connectors/provider_pool/request_tables.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>

namespace nuvra::domain::connectors::provider_pool {
namespace {

using Sv = std::string_view;

// Answers which provider and action pairs can run, and with which request specification, by exact
// lookup in static rows. The rows for letters c and r are built here on first use; tables for
// other letters are installed at run time into one atomic slot per letter. A query walks the
// letters in a fixed order and takes the first table that knows the pair, so installation has to
// come before the first lookup that needs it. Operation listings use a second set of slots and are
// merged over the letters instead of stopping at the first answer. Lookups take no lock; only the
// installation of a table does.
constexpr Sv kGet[] = {"GET"};
constexpr NameValue kAcceptJson[] = {{"Accept", "application/json"}};

using Row = ProviderPoolRow;

// Each row's own lists; the path is also the one proxy pattern.
constexpr Sv kCodaPath[] = {"/docs"};
constexpr NameValue kCodaQuery[] = {{"limit", "20"}};
constexpr Sv kCanvaPath[] = {"/rest/v1/designs"};
constexpr Sv kCoherePath[] = {"/v1/models"};
constexpr NameValue kCohereQuery[] = {{"page_size", "20"}};
constexpr Sv kClickupTaskPath[] = {"/api/v2/team/{teamId}/task"};
constexpr Sv kTeamId[] = {"teamId"};
constexpr Sv kClickupListPath[] = {"/api/v2/list/{listId}"};
constexpr Sv kListId[] = {"listId"};
constexpr Sv kEventTypePath[] = {"/event_types"};
// "{userUri}" is filled from the action's input. Both rows using this placeholder also list
// userUri as required, so a call without it can be refused before the filter would be dropped from
// the query.
constexpr NameValue kEventTypeQuery[] = {{"user", "{userUri}"}, {"count", "20"}};
constexpr Sv kUserUri[] = {"userUri"};
constexpr Sv kEventPath[] = {"/scheduled_events"};
constexpr NameValue kEventQuery[] = {{"status", "active"}, {"user", "{userUri}"}, {"count", "20"}};
constexpr Sv kClockifyPath[] = {"/api/v1/user"};
constexpr Sv kCoinbasePath[] = {"/api/v3/brokerage/accounts"};
constexpr Sv kCloudflarePath[] = {"/client/v4/accounts/{accountId}/r2/buckets"};
// Listing a name here makes its path placeholder come from the connection's configuration, where a
// value that is not a safe segment is an error. Path placeholders not listed, such as {teamId},
// are filled from the action's input and percent-encoded.
constexpr NameValue kCloudflarePlaceholders[] = {{"accountId", "accountId"}};
constexpr Sv kCloudinaryPath[] = {"/v1_1/{cloudName}/resources/image"};
constexpr NameValue kCloudinaryPlaceholders[] = {{"cloudName", "cloudName"}};
constexpr Sv kConfluenceReadPath[] = {"/wiki/api/v2/pages/{resourceId}"};
constexpr NameValue kConfluenceReadQuery[] = {{"body-format", "atlas_doc_format"}};
constexpr Sv kResourceId[] = {"resourceId"};
constexpr Sv kConfluenceSearchPath[] = {"/wiki/rest/api/search"};
constexpr NameValue kConfluenceSearchQuery[] = {{"cql", "type=page AND text ~ \"{query}\""},
                                                {"limit", "10"}};
constexpr Sv kQuery[] = {"query"};
constexpr Sv kContentfulPath[] = {"/spaces/{spaceId}/environments/{environmentId}/entries"};
constexpr NameValue kContentfulSearchQuery[] = {{"query", "{query}"}, {"limit", "20"}};
constexpr NameValue kContentfulListQuery[] = {{"limit", "20"}};
// Both names appear in kContentfulPath, so a connection needs both fields before a path can be
// built.
constexpr NameValue kContentfulPlaceholders[] = {{"spaceId", "spaceId"},
                                                 {"environmentId", "environmentId"}};
constexpr Sv kCustomerIoPath[] = {"/v1/campaigns"};
constexpr Sv kCloudConvertPath[] = {"/v2/users/me"};
constexpr Sv kRenderPath[] = {"/v1/services"};

// Fills what every row shares and leaves the other fields at their defaults. The path is taken by
// reference to an array of exactly one element because the specification keeps a view of it as the
// proxy pattern; the array must therefore outlive the row, as the constants above do. The pattern
// is the unfilled template, placeholders included.
constexpr ProviderRequestSpec base(Sv ref, std::optional<Sv> base_url, const Sv (&path)[1],
                                   std::optional<Sv> list, std::optional<Sv> title,
                                   std::optional<Sv> summary, std::optional<Sv> url,
                                   std::uint64_t limit, std::uint8_t tries) {
  ProviderRequestSpec s;
  s.action_ref = ref;
  s.base_url = base_url;
  s.path_template = path[0];
  s.proxy_endpoint_patterns = path;
  s.proxy_methods = kGet;
  s.list_pointer = list;
  s.title_path = title;
  s.summary_path = summary;
  s.url_path = url;
  s.response_byte_limit = limit;
  s.max_attempts = tries;
  return s;
}

// Takes the specification by value, lets the callback change that copy and returns it, so a row
// can set its few special fields inside the table's initializer.
template <typename F>
constexpr ProviderRequestSpec with(ProviderRequestSpec s, F&& change) {
  change(s);
  return s;
}

const std::array<Row, 18>& cr_rows() {
  // Built once, on the first call, and the language makes that safe when several threads arrive
  // together. The rows never move or change afterwards, so pointers to them and views into them
  // stay valid. The array size is part of the type: adding a row means raising 18 in both places.
  static const std::array<Row, 18> rows = {{
      {"coda", "doc.list",
       with(base("coda.doc.list", "https://coda.io/apis/v1", kCodaPath, "items", "name",
                 "workspace.name", "browserLink", 65536, 2),
            [](ProviderRequestSpec& s) { s.default_query = kCodaQuery; })},
      {"canva", "design.list",
       with(base("canva.design.list", "https://api.canva.com", kCanvaPath, "items", "title",
                 "updated_at", "urls.edit_url", 65536, 2),
            [](ProviderRequestSpec& s) { s.static_headers = kAcceptJson; })},
      {"cohere", "model.list",
       with(base("cohere.model.list", "https://api.cohere.com", kCoherePath, "models", "name",
                 "context_length", std::nullopt, 32768, 1),
            [](ProviderRequestSpec& s) {
              s.default_query = kCohereQuery;
              s.static_headers = kAcceptJson;
            })},
      {"clickup", "task.list",
       with(base("clickup.task.list", "https://api.clickup.com", kClickupTaskPath, "tasks", "name",
                 "status.status", "url", 65536, 2),
            [](ProviderRequestSpec& s) {
              // teamId is part of the path, so it has to be present in the input for the path to
              // be complete.
              s.required_input_fields = kTeamId;
              s.header_prefix = "";
              s.pagination_kind = "page";
              s.page_param = "page";
              // ClickUp counts its pages from 0. With max_pages at 2, inside the budget's range of
              // 1 to 5, a run reads two pages at most.
              s.first_page = 0;
              s.max_pages = 2;
            })},
      {"clickup", "list.read",
       with(base("clickup.list.read", "https://api.clickup.com", kClickupListPath, std::nullopt,
                 "name", "status.status", std::nullopt, 32768, 2),
            [](ProviderRequestSpec& s) {
              s.required_input_fields = kListId;
              s.header_prefix = "";
            })},
      {"calendly", "event_type.list",
       with(base("calendly.event_type.list", "https://api.calendly.com", kEventTypePath,
                 "collection", "name", "description", "scheduling_url", 65536, 2),
            [](ProviderRequestSpec& s) {
              s.default_query = kEventTypeQuery;
              s.required_input_fields = kUserUri;
              s.pagination_kind = "cursor";
              s.cursor_param = "page_token";
              // Where the response holds the cursor for the next page. That value is sent back as
              // page_token; the first request carries none, as nothing has been read yet.
              s.next_cursor_path = "pagination.next_page_token";
              s.max_pages = 2;
            })},
      {"calendly", "event.search",
       with(base("calendly.event.search", "https://api.calendly.com", kEventPath, "collection",
                 "name", "status", "uri", 65536, 2),
            [](ProviderRequestSpec& s) {
              s.default_query = kEventQuery;
              s.required_input_fields = kUserUri;
              s.pagination_kind = "cursor";
              s.cursor_param = "page_token";
              s.next_cursor_path = "pagination.next_page_token";
              s.max_pages = 2;
            })},
      {"clockify", "account.read",
       with(base("clockify.account.read", "https://api.clockify.me", kClockifyPath, std::nullopt,
                 "name", "activeWorkspace", std::nullopt, 32768, 1),
            [](ProviderRequestSpec& s) {
              s.static_headers = kAcceptJson;
              // The key travels in a header of its own, so both the name and the prefix are set
              // here in place of the defaults.
              s.header_name = "X-Api-Key";
              s.header_prefix = "";
            })},
      {"coinbase", "account.list",
       with(base("coinbase.account.list", "https://api.coinbase.com", kCoinbasePath, "accounts",
                 "name", "type", std::nullopt, 32768, 1),
            [](ProviderRequestSpec& s) {
              // This row does not use the default executor: it names another one, together with
              // the signing step that goes with it. The remaining fields describe the request as
              // in the other rows.
              s.executor = "custom_code";
              s.transient_executor = "coinbase_cdp_jwt_signing_v1";
            })},
      {"cloudflare", "storage.bucket.list",
       with(base("cloudflare.storage.bucket.list", "https://api.cloudflare.com", kCloudflarePath,
                 "result.buckets", "name", "creation_date", std::nullopt, 65536, 2),
            [](ProviderRequestSpec& s) { s.config_placeholders = kCloudflarePlaceholders; })},
      {"cloudinary", "asset.list",
       with(base("cloudinary.asset.list", "https://api.cloudinary.com", kCloudinaryPath,
                 "resources", "public_id", "resource_type", "secure_url", 65536, 1),
            [](ProviderRequestSpec& s) {
              s.static_headers = kAcceptJson;
              // The basic scheme builds its header from two credential fields and not from the
              // access token. Both field names must match those stored with the connection, or the
              // build reports a missing credential.
              s.header_scheme = "basic";
              s.header_prefix = "Basic ";
              s.basic_username_field = "apiKey";
              s.basic_password_field = "apiSecret";
              s.config_placeholders = kCloudinaryPlaceholders;
            })},
      {"confluence", "document.read",
       with(base("confluence.document.read", std::nullopt, kConfluenceReadPath, std::nullopt,
                 "title", "body.atlas_doc_format.value", "_links.webui", 65536, 2),
            [](ProviderRequestSpec& s) {
              // This query value and the row's summary path belong together: the summary is read
              // from body.atlas_doc_format.value, which the response holds only when that format
              // is asked for. Change one and the other has to follow.
              s.default_query = kConfluenceReadQuery;
              s.required_input_fields = kResourceId;
              // The row has no base URL of its own, since each Confluence site has its own host.
              // This flag says that the connection must supply it, so it goes with the nullopt
              // passed to base.
              s.requires_connection_base_url = true;
            })},
      {"confluence", "document.search",
       with(base("confluence.document.search", std::nullopt, kConfluenceSearchPath, "results",
                 "title", "excerpt", "url", 65536, 2),
            [](ProviderRequestSpec& s) {
              s.default_query = kConfluenceSearchQuery;
              s.required_input_fields = kQuery;
              s.requires_connection_base_url = true;
            })},
      {"contentful", "entry.search",
       with(base("contentful.entry.search", "https://cdn.contentful.com", kContentfulPath, "items",
                 "sys.id", "sys.contentType.sys.id", std::nullopt, 32768, 1),
            [](ProviderRequestSpec& s) {
              // Search and list share one path and differ only here: search adds the query text
              // and requires it as input, while list sends just the limit.
              s.default_query = kContentfulSearchQuery;
              s.required_input_fields = kQuery;
              s.config_placeholders = kContentfulPlaceholders;
            })},
      {"contentful", "entry.list",
       with(base("contentful.entry.list", "https://cdn.contentful.com", kContentfulPath, "items",
                 "sys.id", "sys.contentType.sys.id", std::nullopt, 32768, 1),
            [](ProviderRequestSpec& s) {
              s.default_query = kContentfulListQuery;
              s.config_placeholders = kContentfulPlaceholders;
            })},
      {"customer_io", "campaign.list",
       with(base("customer_io.campaign.list", "https://api.customer.io", kCustomerIoPath,
                 "campaigns", "name", "description", "id", 65536, 2),
            [](ProviderRequestSpec& s) { s.static_headers = kAcceptJson; })},
      {"cloudconvert", "account.read",
       with(base("cloudconvert.account.read", "https://api.cloudconvert.com", kCloudConvertPath,
                 std::nullopt, "data.name", "data.credits", std::nullopt, 32768, 1),
            [](ProviderRequestSpec& s) { s.static_headers = kAcceptJson; })},
      {"render", "service.list",
       with(base("render.service.list", "https://api.render.com", kRenderPath, std::nullopt, "name",
                 "type", "serviceDetails.url", 65536, 2),
            [](ProviderRequestSpec& s) { s.static_headers = kAcceptJson; })},
  }};
  return rows;
}

// Shared by the three c and r functions, so they cannot disagree on whether a pair exists.
const Row* find_cr(Sv provider, Sv action) {
  return find_provider_pool_row(cr_rows(), provider, action);
}

// One slot per letter; c and r are this file's own table.
std::array<std::atomic<const ProviderPoolLetterTable*>, 26>& letter_slots() {
  // A static inside a function exists before its first use, even when another file installs its
  // table during static initialization. Each slot starts as null, which means no table.
  static std::array<std::atomic<const ProviderPoolLetterTable*>, 26> slots{};
  return slots;
}

// Its members are function addresses, so the table needs no run-time setup. Letters c and r are
// answered from here and never through the slots.
const ProviderPoolLetterTable kCrTable{&provider_pool_supports_cr, &provider_pool_action_id_cr,
                                       &provider_pool_request_spec_cr};

// o and u have no executable actions and are never asked.
constexpr Sv kAskedLetters = "abcdefghijklmnpqrstvwxyz";

// The letter must lie between 'a' and 'z', because it becomes an index by subtraction: 'd' - 'a'
// is 3. The callers pass only letters of kAskedLetters. The result is null for a letter without a
// table.
const ProviderPoolLetterTable* table_of(char letter) {
  if (letter == 'c' || letter == 'r') return &kCrTable;
  return letter_slots()[static_cast<std::size_t>(letter - 'a')].load();
}

// These slots hold the function pointer itself, so replacing a listing leaves nothing behind that
// would have to be kept alive. Letters c and r have no built-in listing and use their slots like
// the others.
std::array<std::atomic<ProviderPoolLetterListing>, 26>& listing_slots() {
  static std::array<std::atomic<ProviderPoolLetterListing>, 26> slots{};
  return slots;
}

// The order of the letters here is the order of the merged items. Unlike kAskedLetters it includes
// o and u, and it leaves out y.
constexpr Sv kListedLetters = "abcdefghijklmnopqrstuvwxz";

}  // namespace

// Length first, then the bytes: no case folding, no alias.
const ProviderPoolRow* find_provider_pool_row(std::span<const ProviderPoolRow> rows, Sv provider,
                                              Sv action) {
  // A linear scan in which the first match wins, so a second row with the same pair would never be
  // reached. The returned pointer leads into the caller's rows and is valid only as long as they
  // are.
  for (const ProviderPoolRow& row : rows) {
    if (row.provider.size() == provider.size() && row.provider == provider &&
        row.action.size() == action.size() && row.action == action) {
      return &row;
    }
  }
  return nullptr;
}

std::optional<Sv> provider_pool_row_action_id(const ProviderPoolRow* row) {
  if (row) return row->spec.action_ref;
  return std::nullopt;
}

// Returns a copy of the specification, but its lists are views, so they still point at the arrays
// that the row was built from.
std::optional<ProviderRequestSpec> provider_pool_row_spec(const ProviderPoolRow* row) {
  if (row) return row->spec;
  return std::nullopt;
}

void install_provider_pool_letter_listing(char letter, ProviderPoolLetterListing listing) {
  // Besides y, this drops every character that is not a lower-case letter, which keeps the index
  // below within 0 to 25. Passing a null listing clears the slot.
  if (kListedLetters.find(letter) == Sv::npos) return;
  listing_slots()[static_cast<std::size_t>(letter - 'a')].store(listing);
}

std::optional<std::vector<ProviderOperationListing>> provider_pool_listing(
    Sv provider_id, const ProviderOperationListingRequest& request) {
  std::vector<ProviderOperationListing> items;
  for (char letter : kListedLetters) {
    // Loaded once into a local, so the pointer tested for null is the same one that is called,
    // even if another thread installs a listing in between.
    ProviderPoolLetterListing listing =
        listing_slots()[static_cast<std::size_t>(letter - 'a')].load();
    if (listing == nullptr) continue;
    if (auto found = listing(provider_id, request)) {
      // Items are moved out of the letter's own result, which is discarded afterwards. Nothing is
      // sorted or checked for duplicates, so an item listed under two letters appears twice.
      for (ProviderOperationListing& item : *found) items.push_back(std::move(item));
    }
  }
  // A letter that answers with an empty list counts the same as one that answers with none: the
  // caller gets either at least one item or nullopt.
  if (items.empty()) return std::nullopt;
  return items;
}

std::string default_job_resource_kind(const std::optional<std::string>& requested) {
  return requested ? *requested : std::string("job");
}

// Taken by value so that a given kind can be moved into the result. Only an absent kind gets the
// default; an empty string is returned as it is.
std::string default_board_kind(std::optional<std::string> requested) {
  return requested ? std::move(*requested) : std::string("board");
}

void install_provider_pool_letter_table(char letter, ProviderPoolLetterTable table) {
  // Letters c and r are ignored because table_of never reads their slots. The range check also
  // protects the index at the end of this function.
  if (letter < 'a' || letter > 'z' || letter == 'c' || letter == 'r') return;
  // Every table installed stays for the life of the process, since a lookup may still hold the
  // one it replaces; installing the same table again (each registration of the command
  // families does) reuses the kept one.
  static std::mutex mutex;
  // A deque, because adding at its end does not move the elements already there. With a vector,
  // growth would leave the pointers in the slots dangling.
  static std::deque<ProviderPoolLetterTable> kept;
  // Guards the list of kept tables and also covers the store below, so two installations for one
  // letter finish one after the other and the later one stays. Readers only load the slot.
  std::lock_guard lock(mutex);
  // Two tables are the same when all three function pointers are equal. The letter is not
  // compared, so one kept table can serve several slots.
  auto same = [&](const ProviderPoolLetterTable& t) {
    return t.supports == table.supports && t.action_id == table.action_id &&
           t.request_spec == table.request_spec;
  };
  auto found = std::find_if(kept.begin(), kept.end(), same);
  const ProviderPoolLetterTable* installed =
      found != kept.end() ? &*found : &kept.emplace_back(table);
  // Stored last, once the kept copy is complete, so a lookup that sees the new pointer also sees
  // the filled table.
  letter_slots()[static_cast<std::size_t>(letter - 'a')].store(installed);
}

bool provider_pool_supports_cr(Sv provider_id, Sv action) {
  return find_cr(provider_id, action) != nullptr;
}

std::optional<Sv> provider_pool_action_id_cr(Sv provider_id, Sv action) {
  return provider_pool_row_action_id(find_cr(provider_id, action));
}

std::optional<ProviderRequestSpec> provider_pool_request_spec_cr(Sv provider_id, Sv action) {
  return provider_pool_row_spec(find_cr(provider_id, action));
}

bool provider_pool_supports(Sv provider_id, Sv action) {
  // Tables are not chosen by the provider's first letter: each installed one is asked in turn
  // until one says yes. An unknown pair therefore costs a pass over all of them.
  for (char letter : kAskedLetters) {
    const ProviderPoolLetterTable* t = table_of(letter);
    if (t && t->supports && t->supports(provider_id, action)) return true;
  }
  return false;
}

std::optional<Sv> provider_pool_action_id(const ConnectionActionRequest& request) {
  for (char letter : kAskedLetters) {
    const ProviderPoolLetterTable* t = table_of(letter);
    // A table may leave a function unset. It is then skipped for this question only and can still
    // answer the others.
    if (!t || !t->action_id) continue;
    // The first letter with an answer wins, so if two tables knew the same pair, the earlier
    // letter would decide. provider_pool_request_spec uses the same order, which keeps the id and
    // the specification from the same table when that table answers both.
    if (auto id = t->action_id(request.provider_id, request.action)) return id;
  }
  return std::nullopt;
}

std::optional<ProviderRequestSpec> provider_pool_request_spec(
    const ConnectionActionRequest& request) {
  for (char letter : kAskedLetters) {
    const ProviderPoolLetterTable* t = table_of(letter);
    if (!t || !t->request_spec) continue;
    if (auto spec = t->request_spec(request.provider_id, request.action)) return spec;
  }
  // Reached when no table knows the pair, which includes a letter whose table has not been
  // installed yet; the two cases look the same to the caller.
  return std::nullopt;
}

}  // namespace nuvra::domain::connectors::provider_pool
