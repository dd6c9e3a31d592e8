// Letter t: the thirteen records against their definitions in registration order, the
// providers that leave the common form, and the listing with its default kinds.
#include <tuple>

#include <gtest/gtest.h>

#include "domain/connectors/provider_pool/generated/generated_catalog_test_support.h"
#include "domain/connectors/provider_pool/generated/t/letter_t.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

namespace bj = boost::json;
using testing::ExpectedProvider;
using testing::Pairs;
using testing::pairs_of;
using testing::Texts;
using testing::texts_of;

// Pins the whole of letter t against expectations written out by hand: the catalog records, the
// request specifications and the operation listings. Catalog tests register the providers into a
// fresh contribution and compare it with full expected records, then look at single manifest
// members where a provider departs from the usual shape. Table tests walk the runnable pairs, then
// try near misses that must find nothing. Listing tests check default resource kinds, permissions
// and the effect of a requested kind. The tests share constants but no mutable state, so they can
// run in any order.
catalog::ConnectorCatalogContribution built() {
  catalog::ConnectorCatalogContribution c;
  register_provider_pool_t(c);
  return c;
}

// Tier and pack names go in pairs: kCom with kComPack, kCol with kColPack. The values are repeated
// here rather than taken from the registration code, so a changed name there shows up as a
// failure.
const std::string kCom = "commercial_communication_catalog_v1";
const std::string kComPack = "nuvra_communication_apps_v1";
const std::string kCol = "commercial_collaboration_readonly_v1";
const std::string kColPack = "nuvra_collaboration_apps_v1";
// Names of the connection settings and credential fields of an ordinary API key provider. The
// OAuth providers have clientId and clientSecret in these two places instead.
const Texts kBase = {"baseUrl"};
const Texts kKey = {"apiKey"};
// The resource list runs parallel to the action list, so one name serves a provider with one
// action. Trello, with card.search and board.read, needs {"query", "board"}.
const Texts kR = {"resource"};

// A catalog-only provider of the common form.
ExpectedProvider listed(std::string id, std::string name, std::string category, std::string action,
                        std::string title, std::string result, std::string kind,
                        std::string kind_title, Texts aliases, std::string asset,
                        std::string label) {
  // Members are filled by position, and many neighbours are strings, so two swapped values still
  // compile and show up only as a failed comparison. The action, its title and its result each
  // become a list of one, which is why providers with two actions are written out in full below.
  // The trailing favicon member is left at its default.
  return {id,
          name,
          category,
          false,
          "api_key",
          {action},
          {title},
          kR,
          {result},
          kind,
          kind_title,
          "0.1.0",
          std::move(aliases),
          "#4F6BED",
          std::move(asset),
          kCol,
          kColPack,
          std::move(label),
          kBase,
          kKey};
}

// Compares complete records, so a change to any member covered by ExpectedProvider in the
// registration has to be repeated here. The records that need a different tier and pack are
// prepared first and then placed in the list by name.
TEST(LetterTCatalog, TwentySevenRecordsInRegistrationOrder) {
  // The alias "communication" stands twice because the category and the kind of account contribute
  // the same word; the expected list keeps the duplicate.
  ExpectedProvider teltel = listed(
      "teltel", "TelTel", "Communication", "account.read", "Read TelTel account status",
      "account_status", "communication_account", "TelTel account",
      {"teltel", "communication", "communication"}, "teltel.png", "TelTel connection credential");
  // listed() has filled in the collaboration tier and pack; both must be replaced, since they
  // belong together.
  teltel.tier = kCom;
  teltel.pack = kComPack;
  ExpectedProvider textit = listed(
      "textit", "TextIt", "Communication", "account.read", "Read TextIt account status",
      "account_status", "communication_account", "TextIt account",
      {"textit", "communication", "communication"}, "textit.png", "TextIt connection credential");
  textit.tier = kCom;
  textit.pack = kComPack;
  ExpectedProvider tidb =
      listed("tidb_cloud", "TiDB Cloud", "Database", "project.list", "List TiDB Cloud projects",
             "database_project_results", "database_project", "TiDB Cloud database project",
             {"tidb cloud", "database project", "project list"}, "tidb_cloud.svg",
             "TiDB Cloud API credential");
  tidb.tier = "commercial_data_readonly_v1";
  tidb.pack = "nuvra_data_apps_v1";
  // The category is Compliance, yet the resource kind, the tier and the pack are the communication
  // ones, so the category alone does not tell which pack a provider belongs to.
  ExpectedProvider tps =
      listed("tpscheck", "TPSCheck", "Compliance", "account.read", "Read TPSCheck account status",
             "account_status", "communication_account", "TPSCheck account",
             {"tpscheck", "compliance", "communication"}, "tpscheck.png",
             "TPSCheck connection credential");
  tps.tier = kCom;
  tps.pack = kComPack;
  // The entries stand in registration order, which here is ascending byte order of the id, so a
  // new provider goes in at its sorted place. The boolean after the category is true for the
  // twelve providers that have rows in the request table and false for those made by listed().
  // Making a provider runnable means changing it here as well as adding its row.
  const std::vector<ExpectedProvider> rows = {
      listed("talenthr", "TalentHR", "HR", "people.list", "List TalentHR people",
             "employee_results", "employee", "TalentHR employee",
             {"talenthr", "employee", "people list"}, "talenthr.svg", "TalentHR API credential"),
      listed("talentlms", "TalentLMS", "Education", "course.list", "List TalentLMS courses",
             "course_results", "course", "TalentLMS course", {"talentlms", "course", "course list"},
             "talentlms.svg", "TalentLMS API credential"),
      {"tally",
       "Tally",
       "Forms",
       true,
       "api_key",
       {"form.list"},
       {"List Tally forms"},
       kR,
       {"form_results"},
       "form",
       "Tally form",
       "0.1.0",
       {"tally", "form", "form list"},
       "#4F6BED",
       "tally.svg",
       kCol,
       kColPack,
       "Tally API credential",
       kBase,
       kKey},
      listed("tave", "Tave", "CRM", "job.list", "List Tave jobs", "job_results", "job", "Tave job",
             {"tave", "job", "job list"}, "tave.png", "Tave API credential"),
      {"tavily",
       "Tavily",
       "Search",
       true,
       "api_key",
       {"web.search"},
       {"Search the web"},
       {"query"},
       {"search-results"},
       "search_engine",
       "Web search",
       "1.0.0",
       {"tavily", "web search", "research"},
       "#335DFF",
       "tavily.svg",
       "action_ready",
       "nuvra_search_v1",
       "Tavily API key",
       kBase,
       kKey},
      listed("teamcamp", "Teamcamp", "Project Management", "project.list", "List Teamcamp projects",
             "project_results", "project", "Teamcamp project",
             {"teamcamp", "project", "project list"}, "teamcamp.png", "Teamcamp API credential"),
      listed("teamtailor", "Teamtailor", "HR", "job.list", "List Teamtailor jobs", "job_results",
             "job", "Teamtailor job", {"teamtailor", "job", "job list"}, "teamtailor.svg",
             "Teamtailor API credential"),
      {"telnyx",
       "Telnyx",
       "Communication",
       true,
       "api_key",
       {"number_order.list"},
       {"List Telnyx number orders"},
       kR,
       {"number_order_results"},
       "number_order",
       "Telnyx number order",
       "0.1.0",
       {"telnyx", "communication", "number order"},
       "#4F6BED",
       "telnyx.png",
       kCom,
       kComPack,
       "Telnyx connection credential",
       kBase,
       kKey},
      teltel,
      listed("tencent_docs", "Tencent Docs", "Document", "file.list", "List Tencent Docs files",
             "document_results", "document", "Tencent Docs document",
             {"tencent docs", "document", "file list"}, "tencent_docs.png",
             "Tencent Docs API credential"),
      textit,
      {"ticktick",
       "TickTick",
       "Task Management",
       true,
       "oauth2",
       {"project.list"},
       {"List TickTick projects"},
       kR,
       {"task_project_results"},
       "task_project",
       "TickTick task project",
       "0.1.0",
       {"ticktick", "task project", "project list"},
       "#4F6BED",
       "ticktick.svg",
       kCol,
       kColPack,
       "TickTick OAuth",
       {"clientId"},
       {"clientSecret"}},
      tidb,
      {"tiktok",
       "TikTok",
       "Marketing",
       true,
       "oauth2",
       {"video.list"},
       {"Read TikTok video"},
       kR,
       {"video_results"},
       "video",
       "TikTok video",
       "1.0.0",
       {"tiktok", "video", "list"},
       "#4F6BFF",
       "tiktok.svg",
       "high_value_action_ready_v1",
       "nuvra_use_case_apps_v1",
       "TikTok OAuth",
       {"clientId"},
       {"clientSecret"}},
      listed("timecamp", "TimeCamp", "Time Tracking", "task.list", "List TimeCamp tasks",
             "time_task_results", "time_task", "TimeCamp time task",
             {"timecamp", "time task", "task list"}, "timecamp.png", "TimeCamp API credential"),
      listed("timelink", "timelink", "Scheduling", "event.list", "List timelink events",
             "schedule_event_results", "schedule_event", "timelink schedule event",
             {"timelink", "schedule event", "event list"}, "timelink.png",
             "timelink API credential"),
      listed("tldv", "tl;dv", "Meetings", "meeting.list", "List tl;dv meetings", "meeting_results",
             "meeting", "tl;dv meeting", {"tl;dv", "meeting", "meeting list"}, "tldv.png",
             "tl;dv API credential"),
      {"todoist",
       "Todoist",
       "Task Management",
       true,
       "api_key",
       {"project.list"},
       {"List Todoist projects"},
       kR,
       {"task_project_results"},
       "task_project",
       "Todoist task project",
       "0.1.0",
       {"todoist", "task project", "project list"},
       "#4F6BED",
       "todoist.svg",
       kCol,
       kColPack,
       "Todoist API credential",
       kBase,
       kKey},
      {"toggl_track",
       "Toggl Track",
       "Time Tracking",
       true,
       "api_key",
       {"project.list"},
       {"List Toggl Track projects"},
       kR,
       {"time_project_results"},
       "time_project",
       "Toggl Track time project",
       "0.1.0",
       {"toggl track", "time project", "project list"},
       "#4F6BED",
       "toggl_track.svg",
       kCol,
       kColPack,
       "Toggl Track API credential",
       kBase,
       kKey,
       "https://toggl.com/favicon.ico"},
      listed("torii", "Torii", "SaaS Management", "app.list", "List Torii applications",
             "saas_app_results", "saas_app", "Torii saas app", {"torii", "saas app", "app list"},
             "torii.svg", "Torii API credential"),
      tps,
      {"trello",
       "Trello",
       "Project Management",
       true,
       "api_key",
       {"card.search", "board.read"},
       {"Search Trello cards", "Read Trello board"},
       {"query", "board"},
       {"card_results", "board_summary"},
       "board",
       "Trello boards",
       "0.1.0",
       {"boards", "cards", "trello", "看板"},
       "#0079BF",
       "trello.svg",
       "commercial_readonly_expansion_v1",
       "nuvra_commercial_apps_v1",
       "Trello API key and user token",
       kBase,
       {"apiKey", "apiToken"}},
      listed("twenty_crm", "Twenty CRM", "CRM", "company.list", "List Twenty CRM companies",
             "company_results", "company", "Twenty CRM company",
             {"twenty crm", "company", "company list"}, "twenty_crm.png",
             "Twenty CRM API credential"),
      {"twilio",
       "Twilio",
       "Communication",
       true,
       "api_key",
       {"message.list"},
       {"List recent Twilio messages"},
       {"query"},
       {"message_results"},
       "communications",
       "Twilio account",
       "0.1.0",
       {"sms", "voice", "messaging", "communications", "短信"},
       "#F22F46",
       "twilio.svg",
       "commercial_readonly_expansion_v1",
       "nuvra_common_apps_v2",
       "Twilio API credentials",
       {"accountSid", "baseUrl"},
       {"apiKey", "apiSecret"}},
      {"twochat",
       "2Chat",
       "Communication",
       true,
       "api_key",
       {"contact.list"},
       {"List 2Chat contacts"},
       kR,
       {"contact_results"},
       "contact",
       "2Chat contact",
       "0.1.0",
       {"2chat", "channel", "channel list"},
       "#2F49FF",
       "twochat.png",
       "commercial_readonly_expansion_v2",
       "nuvra_common_apps_v2",
       "2Chat API credential",
       kBase,
       kKey},
      {"typeform",
       "Typeform",
       "Forms",
       true,
       "api_key",
       {"form.search", "response.read"},
       {"Search Typeform forms", "Read Typeform responses"},
       {"query", "form"},
       {"form_results", "response_results"},
       "form",
       "Typeform forms",
       "0.1.0",
       {"forms", "survey", "typeform", "问卷"},
       "#262627",
       "typeform.svg",
       "commercial_readonly_expansion_v1",
       "nuvra_commercial_apps_v1",
       "Typeform personal access token",
       {},
       kKey},
      {"typefully",
       "Typefully",
       "Marketing",
       true,
       "api_key",
       {"draft.list"},
       {"Read Typefully draft"},
       kR,
       {"draft_results"},
       "draft",
       "Typefully draft",
       "1.0.0",
       {"typefully", "draft", "list"},
       "#4F6BFF",
       "typefully.png",
       "high_value_action_ready_v1",
       "nuvra_use_case_apps_v1",
       "Typefully API credential",
       {},
       kKey},
  };
  // The listing function goes along as a pointer, so the helper shared between letters needs no
  // knowledge of this letter's function name.
  testing::expect_generated_catalog(built(), rows, &provider_pool_listing_t);
  // Calls built() again, so this check starts from a fresh contribution and not from one the
  // previous helper has already handled.
  testing::expect_separate_copies(built());
}

// Covers manifest members that need a closer look than the record comparison. Boost.JSON's at()
// throws on a missing key, so a renamed member ends the test with an exception and the checks
// after it do not run.
TEST(LetterTCatalog, ProvidersThatLeaveTheCommonForm) {
  // Kept in a local for the whole test, because the manifest references below may point into it
  // and must not outlive it.
  const catalog::ConnectorCatalogContribution c = built();
  // Tavily: delivery repeated in "auth", no faviconUrl, an optional base URL, both fields first.
  const bj::value& tv = testing::manifest_of(c, "tavily");
  // Comparing the written text covers the whole object: an extra, missing or changed member fails.
  // The expected keys are in ascending byte order, and a new member has to be inserted at its
  // sorted place.
  EXPECT_EQ(json::write(tv.at("auth")),
            R"({"defaultMode":"api_credential","deliveryModes":["api_credential"],)"
            R"("label":"Tavily API key","secret":true,"type":"api_key"})");
  // The size and the absent key work together: the size alone would accept faviconUrl in place of
  // another member.
  EXPECT_EQ(tv.at("brand").as_object().size(), 3u);
  EXPECT_FALSE(tv.at("brand").as_object().contains("faviconUrl"));
  // The default value is the same origin that the request table uses as the base URL of
  // web.search, so the two should be changed together.
  EXPECT_EQ(json::write(tv.at("connectionConfig")),
            R"([{"defaultValue":"https://api.tavily.com","description":"Tavily API origin; )"
            R"(normally leave the official default unchanged.","docSection":"advanced",)"
            R"("key":"baseUrl","optional":true,"order":1,"secret":false,"title":"Base URL",)"
            R"("type":"url"}])");
  EXPECT_EQ(json::write(tv.at("credentialFields")),
            R"([{"description":"Tavily API key stored in the App Connections Secret Vault.",)"
            R"("docSection":"credential","key":"apiKey","optional":false,"order":1,)"
            R"("secret":true,"title":"API key","type":"password"}])");
  // TickTick: the OAuth block on the website host, no base URL setting.
  const bj::value& tt = testing::manifest_of(c, "ticktick");
  // Authorization and token URLs are on ticktick.com, whereas the project.list request goes to
  // api.ticktick.com. The refresh URL equals the token URL, and the scope tasks:read is the
  // permission that the listing test expects for this provider.
  EXPECT_EQ(json::write(tt.at("auth").at("oauth")),
            R"({"authorizationUrl":"https://ticktick.com/oauth/authorize","pkce":"S256",)"
            R"("refreshTokenUrl":"https://ticktick.com/oauth/token","scopeSeparator":" ",)"
            R"("scopes":["tasks:read"],"tokenAuthMethod":"client_secret_basic",)"
            R"("tokenRequestFormat":"form","tokenUrl":"https://ticktick.com/oauth/token"})");
  // Checks the ending alone, so the host and the leading part of the address are left open.
  EXPECT_TRUE(std::string(tt.at("docsConnect").as_string()).ends_with("/docs#/openapi"));
  // The field is at index 0 but carries order 2: order is a stored number and not the position in
  // the array.
  EXPECT_EQ(tt.at("credentialFields").at(0).at("order"), 2);
  // TalentLMS keeps its site template; Telnyx names its website as the base URL.
  EXPECT_EQ(testing::manifest_of(c, "talentlms").at("officialBaseUrl"), "https://{siteDomain}");
  const bj::value& tx = testing::manifest_of(c, "telnyx");
  // Compares two members of the same manifest instead of a literal, so changing one address
  // without the other fails.
  EXPECT_EQ(tx.at("officialBaseUrl"), tx.at("brand").at("websiteUrl"));
  // The auth label of the same provider is "Telnyx connection credential"; the title of the field
  // is the shorter text.
  EXPECT_EQ(tx.at("credentialFields").at(0).at("title"), "Telnyx credential");
  // The credential titles that are not the auth label.
  EXPECT_EQ(testing::manifest_of(c, "tidb_cloud").at("credentialFields").at(0).at("title"),
            "TiDB Cloud credential");
  // TextIt is catalog-only, and its credential description says so by speaking of a future
  // executor.
  EXPECT_EQ(testing::manifest_of(c, "textit").at("credentialFields").at(0).at("description"),
            "Least-privilege credential for a future TextIt read-only executor.");
  EXPECT_EQ(testing::manifest_of(c, "tidb_cloud").at("connectionConfig").at(0).at("description"),
            "Official, regional, workspace, or cluster TiDB Cloud base URL.");
}

// Goes through the pairs in table order and checks the members common to all specifications, first
// those spelled out per row and then those that follow from a default with a few exceptions. The
// providers with their own executor, authentication or paging are examined after the loop.
TEST(LetterTTables, TheFourteenRunnableRows) {
  struct Row {
    std::string_view provider;
    std::string_view action;
    std::string_view base;
    std::string_view method;
    std::string_view path;
    Texts required;
    Pairs query;
    Pairs headers;
    // An absent pointer and "$" are different expectations: ticktick has none, while toggl_track
    // names the root of the response explicitly.
    std::optional<std::string_view> list;
    std::string_view title;
    std::string_view summary;
    std::optional<std::string_view> url;
  };
  const Pairs json = {{"Accept", "application/json"}};
  // The array takes its size from its entries, so a new action is covered by the loop once it has
  // an entry here.
  const Row rows[] = {
      {"tally",
       "form.list",
       "https://api.tally.so",
       "GET",
       "/forms",
       {},
       {{"limit", "20"}},
       json,
       "items",
       "name",
       "status",
       std::nullopt},
      {"tavily",
       "web.search",
       "https://api.tavily.com",
       "POST",
       "/search",
       {"query"},
       {},
       {},
       "results",
       "title",
       "content",
       "url"},
      {"telnyx",
       "number_order.list",
       "https://api.telnyx.com",
       "GET",
       "/v2/number_orders",
       {},
       {},
       json,
       "data",
       "id",
       "status",
       std::nullopt},
      {"ticktick",
       "project.list",
       "https://api.ticktick.com",
       "GET",
       "/open/v1/project",
       {},
       {},
       json,
       std::nullopt,
       "name",
       "kind",
       std::nullopt},
      {"tiktok",
       "video.list",
       "https://open.tiktokapis.com",
       "POST",
       "/v2/video/list/",
       {},
       {},
       json,
       std::nullopt,
       "title",
       "video_description",
       "share_url"},
      {"todoist",
       "project.list",
       "https://api.todoist.com",
       "GET",
       "/api/v1/projects",
       {},
       {{"limit", "20"}},
       {},
       "results",
       "name",
       "description",
       "url"},
      {"toggl_track",
       "project.list",
       "https://api.track.toggl.com",
       "GET",
       "/api/v9/me/projects",
       {},
       {},
       {},
       "$",
       "name",
       "status",
       std::nullopt},
      {"trello",
       "board.read",
       "https://api.trello.com",
       "GET",
       "/1/boards/{boardId}",
       {"boardId"},
       {{"fields", "name,desc,url,dateLastActivity"}},
       {},
       std::nullopt,
       "name",
       "dateLastActivity",
       "url"},
      {"trello",
       "card.search",
       "https://api.trello.com",
       "GET",
       "/1/search",
       {"query"},
       {{"query", "{query}"}, {"modelTypes", "cards"}, {"cards_limit", "20"}},
       {},
       "cards",
       "name",
       "dateLastActivity",
       "url"},
      {"twilio",
       "message.list",
       "https://api.twilio.com",
       "GET",
       "/2010-04-01/Accounts/{accountSid}/Messages.json",
       {},
       {{"PageSize", "20"}},
       {},
       "messages",
       "sid",
       "status",
       "uri"},
      {"twochat",
       "contact.list",
       "https://api.p.2chat.io",
       "GET",
       "/open/contacts",
       {},
       {{"results_per_page", "20"}},
       json,
       "contacts",
       "first_name",
       "channel_uuid",
       std::nullopt},
      {"typeform",
       "form.search",
       "https://api.typeform.com",
       "GET",
       "/forms",
       {"query"},
       {{"search", "{query}"}},
       {},
       "items",
       "title",
       "settings.language",
       "_links.display"},
      {"typeform",
       "response.read",
       "https://api.typeform.com",
       "GET",
       "/forms/{formId}/responses",
       {"formId"},
       {},
       {},
       "items",
       "response_id",
       "submitted_at",
       "landing_id"},
      {"typefully",
       "draft.list",
       "https://api.typefully.com",
       "GET",
       "/v1/drafts/",
       {},
       {},
       json,
       "results",
       "content",
       "status",
       "id"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.provider) + "/" + std::string(r.action));
    // For trello and card.search this gives "trello.card.search", the id expected from the lookup
    // and in the specification's action_ref.
    const std::string dotted = std::string(r.provider) + "." + std::string(r.action);
    EXPECT_TRUE(provider_pool_supports_t(r.provider, r.action));
    // An optional that holds a value compares equal to that value, and an empty one never does, so
    // a missing row fails here without being dereferenced.
    EXPECT_EQ(provider_pool_action_id_t(r.provider, r.action), dotted);
    const auto s = provider_pool_request_spec_t(r.provider, r.action);
    // Must be an ASSERT: the lines below dereference s. A missing row leaves the whole test at
    // this point, so later rows are not reported in that run.
    ASSERT_TRUE(s);
    EXPECT_EQ(s->action_ref, dotted);
    EXPECT_EQ(s->base_url, r.base);
    EXPECT_FALSE(s->requires_connection_base_url);
    EXPECT_EQ(s->method, r.method);
    EXPECT_EQ(s->path_template, r.path);
    // Comparing with a list of one shows both that the path is allowed and that no other path is.
    EXPECT_EQ(texts_of(s->proxy_endpoint_patterns), Texts{std::string(r.path)});
    EXPECT_EQ(texts_of(s->proxy_methods), Texts{std::string(r.method)});
    EXPECT_EQ(texts_of(s->required_input_fields), r.required);
    EXPECT_EQ(pairs_of(s->default_query), r.query);
    EXPECT_EQ(pairs_of(s->static_headers), r.headers);
    // Both sides are optionals, so two absent values count as equal and an absent value differs
    // from any text.
    EXPECT_EQ(s->list_pointer, r.list);
    EXPECT_EQ(s->title_path, r.title);
    EXPECT_EQ(s->summary_path, r.summary);
    EXPECT_EQ(s->url_path, r.url);
    // Holds for the two POST rows, tavily and tiktok, as well: neither has a body template in its
    // specification.
    EXPECT_FALSE(s->body_template);
    EXPECT_FALSE(s->proxy_executor);
    EXPECT_EQ(s->retry_backoff_ms, 250u);
    // Stays 0 even for rows that ask for 20 records, because that number travels as an ordinary
    // entry of default_query.
    EXPECT_EQ(s->page_size, 0u);
    EXPECT_EQ(s->first_page, 1u);
    EXPECT_TRUE(s->read_only_certified);
    const bool paged = r.provider == "todoist" || r.action == "form.search";
    EXPECT_EQ(s->max_pages, paged ? 2u : 1u);
    EXPECT_EQ(s->pagination_kind.has_value(), paged);
    const bool single = r.provider == "tavily" || r.provider == "telnyx";
    // One attempt means no retry; the 250 ms backoff above then has nothing to separate.
    EXPECT_EQ(s->max_attempts, single ? 1u : 2u);
    EXPECT_EQ(s->timeout_ms, r.provider == "tavily" ? 12000u : 20000u);
    // Telnyx is held to 32768 bytes, half of the 65536 that applies to the other rows.
    EXPECT_EQ(s->response_byte_limit, r.provider == "telnyx" ? 32768u : 65536u);
  }
  // The ones that leave the common form.
  const auto tavily = *provider_pool_request_spec_t("tavily", "web.search");
  EXPECT_EQ(tavily.executor, "custom_code");
  EXPECT_EQ(tavily.transient_executor, "tavily_web_search_v1");
  for (std::string_view action : {"board.read", "card.search"}) {
    // Dereferenced without a check of its own because the loop above has already asserted that
    // this pair has a row. The same goes for the other direct lookups in this test, so a pair used
    // here should also be in rows.
    const auto t = *provider_pool_request_spec_t("trello", action);
    EXPECT_EQ(t.executor, "custom_code");
    EXPECT_EQ(t.transient_executor, "trello_key_token_v1");
    EXPECT_EQ(t.header_prefix, "");
  }
  const auto toggl = *provider_pool_request_spec_t("toggl_track", "project.list");
  EXPECT_EQ(toggl.header_scheme, "basic");
  EXPECT_EQ(toggl.header_prefix, "Basic ");
  EXPECT_EQ(toggl.basic_username_field, "apiKey");
  // The password comes either from a credential field or from a fixed value. Toggl has the fixed
  // value and no field.
  EXPECT_FALSE(toggl.basic_password_field);
  EXPECT_EQ(toggl.basic_password_value, "api_token");
  const auto twilio = *provider_pool_request_spec_t("twilio", "message.list");
  EXPECT_EQ(twilio.header_scheme, "basic");
  EXPECT_EQ(twilio.basic_username_field, "apiKey");
  EXPECT_EQ(twilio.basic_password_field, "apiSecret");
  // The reverse of Toggl: the password is read from apiSecret, so no fixed value may be present.
  EXPECT_FALSE(twilio.basic_password_value);
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping;
  // the comma inside them would split the macro's arguments.
  EXPECT_EQ(pairs_of(twilio.config_placeholders), (Pairs{{"accountSid", "accountSid"}}));
  const auto twochat = *provider_pool_request_spec_t("twochat", "contact.list");
  EXPECT_EQ(twochat.header_scheme, "named_headers");
  EXPECT_EQ(twochat.header_name, "X-User-API-Key");
  EXPECT_EQ(twochat.header_prefix, "");
  EXPECT_EQ(pairs_of(twochat.named_headers), (Pairs{{"X-User-API-Key", "apiKey"}}));
  const auto todoist = *provider_pool_request_spec_t("todoist", "project.list");
  EXPECT_EQ(todoist.pagination_kind, "cursor");
  EXPECT_EQ(todoist.cursor_param, "cursor");
  // The path where the next cursor is found differs from the parameter that sends it, so the two
  // names are checked separately.
  EXPECT_EQ(todoist.next_cursor_path, "next_cursor");
  const auto forms = *provider_pool_request_spec_t("typeform", "form.search");
  EXPECT_EQ(forms.pagination_kind, "page");
  EXPECT_EQ(forms.page_param, "page");
  // The temporary vector lives until the loop ends, so binding by reference is fine. The provider
  // is added to each message because there is no trace scope here.
  for (const auto& [provider, action] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"tally", "form.list"}, {"ticktick", "project.list"}, {"typefully", "draft.list"}}) {
    // These three rows set no executor or header members themselves, so the values show what the
    // shared helpers give by default: the token goes out as "Authorization: Bearer" followed by
    // its value.
    const auto plain = *provider_pool_request_spec_t(provider, action);
    EXPECT_EQ(plain.executor, "generic_http") << provider;
    EXPECT_EQ(plain.header_scheme, "token") << provider;
    EXPECT_EQ(plain.header_name, "Authorization") << provider;
    EXPECT_EQ(plain.header_prefix, "Bearer ") << provider;
  }
}

// Each pair below must be unknown to all three lookups, not just to one of them.
TEST(LetterTTables, LookupsMatchExactBytesOnly) {
  // The misses cover different ways of being close: a capital letter, a trailing space, one letter
  // too many, a plural action, an action that belongs to another provider (form.list is Tally's,
  // not Typeform's), providers that are in the catalog without a row, and wrike, which starts with
  // another letter.
  const std::pair<std::string_view, std::string_view> misses[] = {
      {"Trello", "board.read"},
      {"trello ", "board.read"},
      {"trello", "board.read "},
      {"typeform", "form.list"},
      {"timecamp", "task.list"},
      {"talenthr", "people.list"},
      {"teltel", "account.read"},
      {"tpscheck", "account.read"},
      {"twenty_crm", "company.list"},
      {"", "form.list"},
      {"tally", ""},
      {"tallyy", "form.list"},
      {"todoist", "projects.list"},
      {"wrike", "folder.list"},
      {"tiktok", "Video.list"},
  };
  for (const auto& [provider, action] : misses) {
    SCOPED_TRACE(std::string(provider) + "/" + std::string(action));
    EXPECT_FALSE(provider_pool_supports_t(provider, action));
    // Tested as a condition, an optional is false when it is empty, so this means that no id was
    // returned.
    EXPECT_FALSE(provider_pool_action_id_t(provider, action));
    EXPECT_FALSE(provider_pool_request_spec_t(provider, action));
  }
  // The short action alone does not select a row.
  EXPECT_NE(provider_pool_request_spec_t("todoist", "project.list")->path_template,
            provider_pool_request_spec_t("ticktick", "project.list")->path_template);
}

// Listings exist for catalog-only providers too, so talenthr is expected here although the request
// lookups reject it. The first loop takes the providers with one action; the two with a pair of
// actions follow on their own.
TEST(LetterTListing, DefaultKindsAndTheRequestedKind) {
  const struct {
    std::string_view id;
    std::string_view kind;
    // "read" is the usual permission. Tavily, TickTick, TikTok and Twilio have names of their own,
    // such as messages.read for Twilio.
    std::string_view permission;
    std::string_view auth;
  } rows[] = {
      {"talenthr", "employee", "read", "api_key"},
      {"talentlms", "course", "read", "api_key"},
      {"tally", "form", "read", "api_key"},
      {"tave", "job", "read", "api_key"},
      {"tavily", "search_engine", "web.search", "api_key"},
      {"teamcamp", "project", "read", "api_key"},
      {"teamtailor", "job", "read", "api_key"},
      {"telnyx", "number_order", "read", "api_key"},
      {"teltel", "communication_account", "read", "api_key"},
      {"tencent_docs", "document", "read", "api_key"},
      {"textit", "communication_account", "read", "api_key"},
      {"ticktick", "task_project", "tasks:read", "oauth2"},
      {"tidb_cloud", "database_project", "read", "api_key"},
      {"tiktok", "video", "video.list", "oauth2"},
      {"timecamp", "time_task", "read", "api_key"},
      {"timelink", "schedule_event", "read", "api_key"},
      {"tldv", "meeting", "read", "api_key"},
      {"todoist", "task_project", "read", "api_key"},
      {"toggl_track", "time_project", "read", "api_key"},
      {"torii", "saas_app", "read", "api_key"},
      {"tpscheck", "communication_account", "read", "api_key"},
      {"twenty_crm", "company", "read", "api_key"},
      {"twilio", "communications", "messages.read", "api_key"},
      {"twochat", "contact", "read", "api_key"},
      {"typefully", "draft", "read", "api_key"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    // The empty request leaves the resource kind unset, which is what brings out the default. The
    // variable hides the listed() helper inside this loop.
    const auto listed = provider_pool_listing_t(row.id, {});
    ASSERT_TRUE(listed);
    // Asserted before front() is called, as front() on an empty vector is undefined. It also shows
    // that one action gives one entry.
    ASSERT_EQ(listed->size(), 1u);
    // Refers into the listing held by this iteration, so it is valid until the end of the loop
    // body.
    const ProviderOperationListing& e = listed->front();
    EXPECT_EQ(e.resource, row.kind);
    EXPECT_EQ(e.permissions, Texts{std::string(row.permission)});
    EXPECT_EQ(e.auth_kind, row.auth);
    testing::expect_common_listing_members(e);
    // The requested kind is copied as it is, even an empty one or another provider's.
    for (const std::string requested : {"video", ""}) {
      // Asking talenthr for "video" gives "video" and not "employee": the kind is not checked
      // against what the provider offers. The second member of the request is left at its default.
      EXPECT_EQ(provider_pool_listing_t(row.id, {requested, {}})->front().resource, requested);
    }
  }
  // Trello and Typeform: two entries each, both with the one kind.
  for (const auto& [id, first, second, kind] :
       std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"trello", "card.search", "board.read", "board"},
           {"typeform", "form.search", "response.read", "form"}}) {
    // Two cases for each provider: no kind requested, and "x", which is no provider's default and
    // so cannot match by accident.
    for (const std::optional<std::string>& requested :
         {std::optional<std::string>(), std::optional<std::string>("x")}) {
      const auto listed = provider_pool_listing_t(id, {requested, {}});
      ASSERT_TRUE(listed) << id;
      ASSERT_EQ(listed->size(), 2u) << id;
      // Entries follow the order of actions in the catalog record, so card.search comes before
      // board.read. The request table sorts by action and has the two the other way round.
      EXPECT_EQ((*listed)[0].operation, first);
      EXPECT_EQ((*listed)[1].operation, second);
      for (const auto& e : *listed) {
        // For trello the expected kind is "board" without a request and "x" with one, and it is
        // the same for both entries.
        EXPECT_EQ(e.resource, requested.value_or(kind)) << id;
        EXPECT_EQ(e.permissions, Texts{"read"});
      }
    }
  }
  // An unknown id gives no listing at all, which differs from a listing with no entries. "tidb" is
  // a true prefix of tidb_cloud and "tallys" extends tally, so neither shortened nor lengthened
  // ids may match.
  for (std::string_view id : {"Tally", "tally ", "tallys", "", "wrike", "tidb"}) {
    EXPECT_FALSE(provider_pool_listing_t(id, {})) << id;
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
