// Letter m's catalog: its 28 providers in register order against their rows, the one
// Microsoft 365 connection of the four Microsoft products, and the manifests' own texts.
#include <gtest/gtest.h>

#include "domain/connectors/provider_pool/generated/generated_provider_test_support.h"
#include "domain/connectors/provider_pool/generated/m/letter_m.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using namespace test_support;

// Compares the catalog that letter m's registration fills with a list of expected rows, then looks
// closer at the texts that differ between providers. Each test registers into a fresh
// contribution, so the tests don't depend on their order. rows() is put together from two
// templates, account_only for plain account providers and microsoft() for the Microsoft products,
// plus rows written out in full. One connection, owned by microsoft_outlook, carries the actions
// and resources of four products, while their manifests stay separate.
catalog::ConnectorCatalogContribution built() {
  catalog::ConnectorCatalogContribution c;
  register_provider_pool_m(c);
  return c;
}

// The full action set of the shared Microsoft 365 connection, two for each product: onedrive,
// outlook, sharepoint, teams. The products stand in the same order as their rows below, and each
// row's own actions appear here too, so a new Microsoft action has to be added in both places.
const Texts kMicrosoftActions = {"onedrive.file.search",   "onedrive.file.read",
                                 "outlook.message.search", "outlook.message.read",
                                 "sharepoint.site.search", "sharepoint.document.search",
                                 "teams.team.list",        "teams.channel.list"};

// Builds the expected row of one Microsoft product. What the four have in common is fixed here:
// OAuth sign-in, version, tier, pack and key names, and above all the owner, which names
// microsoft_outlook even for Outlook itself. The id must begin with microsoft_ and each action
// with the rest of the id, because the ready ids are cut by those lengths and the texts are not
// compared.
ExpectedProvider microsoft(std::string id, std::string name, std::string category, Texts actions,
                           Texts titles, Texts inputs, Texts outputs, std::string kind,
                           std::string kind_title, Texts aliases, std::string color,
                           std::string asset) {
  Texts ready;
  // The prefix has 10 characters, so microsoft_outlook leaves outlook.
  const std::string product = id.substr(std::string("microsoft_").size());
  // Swaps the product name at the front of the action for the full provider id:
  // outlook.message.search loses its first 7 characters, and microsoft_outlook plus
  // .message.search gives microsoft_outlook.message.search.
  for (const std::string& a : actions) ready.push_back(id + a.substr(product.size()));
  return {.id = id,
          .name = name,
          .category = category,
          .ready = true,
          .auth = "oauth2",
          .actions = actions,
          .titles = titles,
          .input_kinds = inputs,
          .output_kinds = outputs,
          .kind = kind,
          .kind_title = kind_title,
          .version = "0.2.0",
          .aliases = aliases,
          .color = color,
          .asset = "/connection-brands/apps/" + asset,
          .tier = "commercial_readonly_expansion_v1",
          .pack = "nuvra_commercial_apps_v1",
          .config_keys = {"clientId"},
          .credential_keys = {"clientSecret"},
          .ready_ids = ready,
          .owner = "microsoft_outlook"};
}

// Marks a templated row as ready. MailerSend uses it: the row is the account_only one in other
// respects, but the provider has a connection of its own and counts among the eight instances
// below.
ExpectedProvider own_connection(ExpectedProvider e) {
  e.ready = true;
  return e;
}

// Rows stand in register order. The immediately called lambda lets the Outlook row be adjusted
// before the list is formed, and the static keeps the result, so the work is done once and the
// reference stays valid. It first runs inside a test, after kMicrosoftActions has been
// initialized.
const std::vector<ExpectedProvider>& rows() {
  static const std::vector<ExpectedProvider> r = [] {
    ExpectedProvider outlook =
        microsoft("microsoft_outlook", "Microsoft Outlook", "Communication",
                  {"outlook.message.search", "outlook.message.read"},
                  {"Search Outlook messages", "Read Outlook message"}, {"query", "message"},
                  {"message_results", "message_detail"}, "mailbox", "Outlook mailbox",
                  {"outlook", "email", "mail", "calendar", "microsoft 365", "邮件"}, "#0078D4",
                  "microsoft_outlook.png");
    // Outlook's row alone says what the shared connection holds: all eight actions, although the
    // provider itself lists two, and 4 resources, one for each product. The sibling rows leave
    // both fields at their defaults, since their owner's connection carries them.
    outlook.instance_actions = kMicrosoftActions;
    outlook.instance_resources = 4;
    return std::vector<ExpectedProvider>{
        account_only("mailbluster", "MailBluster", "Email", "mailbluster.png"),
        account_only("mailboxlayer", "Mailboxlayer", "Email Verification", "mailboxlayer.png"),
        account_only("mailboxvalidator", "MailboxValidator", "Email Verification",
                     "mailboxvalidator.png"),
        account_only("mailcheck", "Mailcheck", "Email Verification", "mailcheck.png"),
        {.id = "mailchimp",
         .name = "Mailchimp",
         .category = "Marketing",
         .ready = true,
         .actions = {"campaign.list", "audience.list"},
         .titles = {"List Mailchimp campaigns", "List Mailchimp audiences"},
         .input_kinds = {"campaign", "audience"},
         .output_kinds = {"campaign_results", "audience_results"},
         .kind = "marketing",
         .kind_title = "Mailchimp account",
         .aliases = {"email marketing", "campaigns", "audience", "营销"},
         .color = "#FFE01B",
         .asset = "/connection-brands/apps/mailchimp.svg",
         .tier = "commercial_readonly_expansion_v1",
         .pack = "nuvra_commercial_apps_v1",
         .config_keys = {"baseUrl"},
         .credential_keys = {"apiKey"}},
        account_only("mailercloud", "Mailercloud", "Email", "mailercloud.png"),
        account_only("mailerlite", "MailerLite", "Email", "mailerlite.png"),
        own_connection(account_only("mailersend", "MailerSend", "Email", "mailersend.svg")),
        account_only("mailgun", "Mailgun", "Email", "mailgun.svg"),
        account_only("mails", "Mails", "Email", "mails.png"),
        account_only("mailsaur", "Mailsaur", "Email Testing", ""),
        account_only("mailtrap", "Mailtrap", "Email Testing", "mailtrap.svg"),
        account_only("mattermost", "Mattermost", "Communication", "mattermost.svg"),
        {.id = "meta_ads",
         .name = "Meta Ads",
         .category = "Marketing",
         .ready = true,
         .auth = "oauth2",
         .actions = {"insight.read"},
         .titles = {"Read Meta Ads insight"},
         .input_kinds = {"query"},
         .output_kinds = {"insight_results"},
         .kind = "insight",
         .kind_title = "Meta Ads insight",
         .version = "1.0.0",
         .aliases = {"meta ads", "insight", "read"},
         .color = "#4F6BFF",
         .asset = "/connection-brands/apps/meta_ads.svg",
         .tier = "high_value_action_ready_v1",
         .pack = "nuvra_use_case_apps_v1",
         .config_keys = {"clientId"},
         .credential_keys = {"clientSecret"}},
        microsoft("microsoft_onedrive", "Microsoft OneDrive", "File Storage",
                  {"onedrive.file.search", "onedrive.file.read"},
                  {"Search OneDrive files", "Read OneDrive file metadata"}, {"query", "file"},
                  {"file_results", "file_summary"}, "drive", "OneDrive files",
                  {"onedrive", "drive", "files", "microsoft 365", "文件"}, "#0078D4",
                  "microsoft_onedrive.svg"),
        outlook,
        microsoft("microsoft_sharepoint", "Microsoft SharePoint", "Knowledge Base",
                  {"sharepoint.site.search", "sharepoint.document.search"},
                  {"Search SharePoint sites", "Search SharePoint documents"}, {"query", "query"},
                  {"site_results", "document_results"}, "site", "SharePoint sites",
                  {"sharepoint", "sites", "documents", "microsoft 365", "知识库"}, "#038387",
                  "microsoft_sharepoint.png"),
        microsoft("microsoft_teams", "Microsoft Teams", "Communication",
                  {"teams.team.list", "teams.channel.list"},
                  {"List joined Teams", "List Teams channels"}, {"account", "team"},
                  {"team_results", "channel_results"}, "team", "Teams workspace",
                  {"teams", "chat", "meeting", "microsoft 365", "团队"}, "#6264A7",
                  "microsoft_teams.svg"),
        {.id = "miro",
         .name = "Miro",
         .category = "Productivity",
         .ready = true,
         .auth = "oauth2",
         .actions = {"board.list"},
         .titles = {"Read Miro board"},
         .input_kinds = {"resource"},
         .output_kinds = {"board_results"},
         .kind = "board",
         .kind_title = "Miro board",
         .version = "1.0.0",
         .aliases = {"miro", "board", "list"},
         .color = "#4F6BFF",
         .asset = "/connection-brands/apps/miro.svg",
         .tier = "high_value_action_ready_v1",
         .pack = "nuvra_use_case_apps_v1",
         .config_keys = {"clientId"},
         .credential_keys = {"clientSecret"}},
        account_only("missive", "Missive", "Communication", "missive.png"),
        {.id = "mixpanel",
         .name = "Mixpanel",
         .category = "Data",
         .ready = true,
         .auth = "custom_credential",
         .actions = {"report.read"},
         .titles = {"Read Mixpanel report"},
         .input_kinds = {"resource"},
         .output_kinds = {"report_results"},
         .kind = "report",
         .kind_title = "Mixpanel report",
         .version = "1.0.0",
         .aliases = {"mixpanel", "report", "read"},
         .color = "#4F6BFF",
         .asset = "/connection-brands/apps/mixpanel.svg",
         .tier = "high_value_action_ready_v1",
         .pack = "nuvra_use_case_apps_v1",
         .config_keys = {},
         .credential_keys = {"apiKey"}},
        account_only("mocean", "Mocean", "Communication", "mocean.png"),
        account_only("modio_ai", "Modio AI", "Communication", "", "modio ai"),
        {.id = "monday",
         .name = "Monday.com",
         .category = "Project Management",
         .ready = true,
         .auth = "oauth2",
         .actions = {"board.list", "item.list"},
         .titles = {"List Monday boards", "List Monday items"},
         .input_kinds = {"account", "account"},
         .output_kinds = {"board_results", "item_results"},
         .kind = "board",
         .kind_title = "Monday boards",
         .aliases = {"monday", "boards", "tasks", "项目"},
         .color = "#FF3D57",
         .asset = "/connection-brands/apps/monday.svg",
         .tier = "commercial_readonly_expansion_v1",
         .pack = "nuvra_commercial_apps_v1",
         .config_keys = {"clientId"},
         .credential_keys = {"clientSecret"}},
        {.id = "mongodb_atlas",
         .name = "MongoDB Atlas Administration",
         .category = "Database",
         .ready = true,
         .actions = {"project.list"},
         .titles = {"List MongoDB Atlas projects"},
         .input_kinds = {"resource"},
         .output_kinds = {"database_project_results"},
         .kind = "database_project",
         .kind_title = "MongoDB Atlas Administration database project",
         .aliases = {"mongodb atlas administration", "database project", "project list"},
         .color = "#4F6BED",
         .asset = "/connection-brands/apps/mongodb_atlas.svg",
         .tier = "commercial_data_readonly_v1",
         .pack = "nuvra_data_apps_v1",
         .config_keys = {"baseUrl"},
         .credential_keys = {"publicKey", "privateKey"}},
        account_only("moosend", "Moosend", "Email", "moosend.png"),
        account_only("msg91", "MSG91", "Communication", "msg91.svg"),
        account_only("mxtoolbox", "MxToolbox", "Email Verification", "mxtoolbox.svg"),
    };
  }();
  return r;
}

TEST(LetterMCatalog, TheTwentyEightInRegisterOrder) {
  const catalog::ConnectorCatalogContribution c = built();
  expect_catalog(c, rows());
  expect_separate_copies(c);
  // Eight own connections; the four Microsoft handles all belong to Outlook's.
  EXPECT_EQ(c.instances.size(), 8u);
  // Seven of the eight connections bring one resource each and Outlook's brings four: 7 + 4 = 11.
  EXPECT_EQ(c.resources.size(), 11u);
  std::size_t outlook = 0;
  for (const records::ResourceHandle& r : c.resources) {
    // A handle is tied to its connection by instance_id, which for the whole family names the
    // owner and not the product.
    if (r.instance_id == "app:microsoft_outlook") ++outlook;
  }
  EXPECT_EQ(outlook, 4u);
}

TEST(LetterMCatalog, TheCatalogOnlyTemplate) {
  const catalog::ConnectorCatalogContribution c = built();
  for (const ExpectedProvider& e : rows()) {
    // Picks the rows that follow the account template by their kind. MailerSend shares the kind
    // but is skipped, as it has a working connection; its texts are checked further down.
    if (e.kind != "communication_account" || e.id == "mailersend") continue;
    SCOPED_TRACE(e.id);
    expect_account_only_texts(manifest_of(c, e.id), e.name);
  }
  // Modio AI's row gives an empty asset name. The brand must then leave the localAsset key out
  // altogether instead of carrying an empty path, so the written JSON is searched for the key
  // name.
  EXPECT_EQ(json::write(manifest_of(c, "modio_ai").at("brand")).find("localAsset"),
            std::string::npos);
  // The repeated alias is expected: duplicates are kept, and removing them would break this
  // comparison.
  EXPECT_EQ(texts(manifest_of(c, "mattermost").at("aliases")),
            (Texts{"mattermost", "communication", "communication"}));
}

TEST(LetterMCatalog, TheMicrosoftFamily) {
  const catalog::ConnectorCatalogContribution c = built();
  const bj::value& outlook = manifest_of(c, "microsoft_outlook");
  const bj::value& oauth = outlook.at("auth").at("oauth");
  // Outlook asks for the union of what the family needs: two scopes common to the siblings, one
  // for mail, then those for files, teams and sites. Its sign-in serves the one shared connection,
  // so a scope missing here is missing for the product that needs it.
  EXPECT_EQ(texts(oauth.at("scopes")),
            (Texts{"offline_access", "User.Read", "Mail.ReadBasic", "Files.Read", "Files.Read.All",
                   "Team.ReadBasic.All", "Channel.ReadBasic.All", "Sites.Read.All"}));
  EXPECT_TRUE(text(oauth.at("authorizationUrl")).ends_with("/common/oauth2/v2.0/authorize"));
  EXPECT_TRUE(text(oauth.at("tokenUrl")).ends_with("/common/oauth2/v2.0/token"));
  EXPECT_EQ(oauth.at("refreshTokenUrl"), oauth.at("tokenUrl"));
  // Equal for Outlook; the siblings below have an icon under their product page that differs from
  // the site-wide favicon.
  EXPECT_EQ(outlook.at("brand").at("iconUrl"), outlook.at("brand").at("faviconUrl"));
  EXPECT_TRUE(text(outlook.at("officialBaseUrl")).ends_with("/v1.0"));
  EXPECT_EQ(json::write(outlook.at("connectionConfig")),
            R"([{"description":"OAuth client ID shared by Outlook, Teams, OneDrive, and )"
            R"(SharePoint in Nuvra.","docSection":"oauth","key":"clientId","optional":false,)"
            R"("order":1,"secret":false,"title":"Microsoft 365 client ID","type":"string"}])");
  EXPECT_EQ(outlook.at("credentialFields").at(0).at("description"),
            "OAuth client secret for the shared Microsoft 365 authorization code and "
            "refresh-token lifecycle.");
  // Holds what sets one sibling apart: its name goes into the expected labels, its path is the
  // tail of the brand's site, and its scopes are a subset of Outlook's.
  struct Sibling {
    std::string id;
    std::string name;
    std::string path;
    Texts scopes;
  };
  for (const Sibling& s :
       {Sibling{"microsoft_onedrive",
                "Microsoft OneDrive",
                "/microsoft-365/onedrive",
                {"offline_access", "User.Read", "Files.Read"}},
        Sibling{"microsoft_sharepoint",
                "Microsoft SharePoint",
                "/microsoft-365/sharepoint/collaboration",
                {"offline_access", "User.Read", "Files.Read.All", "Sites.Read.All"}},
        Sibling{"microsoft_teams",
                "Microsoft Teams",
                "/microsoft-teams",
                {"offline_access", "User.Read", "Team.ReadBasic.All", "Channel.ReadBasic.All"}}}) {
    SCOPED_TRACE(s.id);
    const bj::value& m = manifest_of(c, s.id);
    const bj::value& brand = m.at("brand");
    const std::string site = text(brand.at("websiteUrl"));
    // Has to be an ASSERT: the next step subtracts the path length from the site length, which
    // would wrap around if the site were shorter.
    ASSERT_TRUE(site.ends_with(s.path));
    // Cuts the product path off to get the site root: for Teams the last 16 characters,
    // /microsoft-teams, go. The favicon is expected at that root, the icon under the product path.
    const std::string root = site.substr(0, site.size() - s.path.size());
    EXPECT_EQ(text(brand.at("iconUrl")), site + "/favicon.ico");
    EXPECT_EQ(text(brand.at("faviconUrl")), root + "/favicon.ico");
    EXPECT_NE(brand.at("iconUrl"), brand.at("faviconUrl"));
    EXPECT_EQ(texts(m.at("auth").at("oauth").at("scopes")), s.scopes);
    // The sign-in endpoints and settings are Outlook's.
    bj::object own = m.at("auth").at("oauth").as_object();
    // Both sides are copies, so erasing scopes leaves the manifests as they are. With that one key
    // gone, the rest has to match exactly, keys and values.
    bj::object shared = oauth.as_object();
    own.erase("scopes");
    shared.erase("scopes");
    EXPECT_EQ(own, shared);
    EXPECT_EQ(m.at("docsConnect"), outlook.at("docsConnect"));
    EXPECT_EQ(m.at("officialBaseUrl"), outlook.at("officialBaseUrl"));
    // Sibling texts follow one pattern with the product's name put in. Outlook is not in this loop
    // because its texts speak of Microsoft 365 or name all four products.
    EXPECT_EQ(text(m.at("auth").at("label")), s.name + " OAuth");
    EXPECT_EQ(text(m.at("connectionConfig").at(0).at("title")), s.name + " client ID");
    EXPECT_EQ(text(m.at("connectionConfig").at(0).at("description")),
              "OAuth client ID for the " + s.name + " app connected to Nuvra.");
    EXPECT_EQ(text(m.at("credentialFields").at(0).at("description")),
              "OAuth client secret for exchanging " + s.name +
                  " authorization codes and refresh tokens.");
  }
}

TEST(LetterMCatalog, TheOwnConnectionsTextsOfTheirOwn) {
  const catalog::ConnectorCatalogContribution c = built();
  const bj::value& chimp = manifest_of(c, "mailchimp");
  // Mailchimp has no single API root: each account has its own data center host, so the manifest
  // leaves the base null and the baseUrl setting below asks for it.
  EXPECT_TRUE(chimp.at("officialBaseUrl").is_null());
  // The pattern takes https only, one host label of lower-case letters, digits and hyphens such as
  // us21, and then the fixed domain. It ends right after .com, so a trailing slash or path doesn't
  // match. The doubled backslashes are JSON escapes for the single ones of the expression.
  EXPECT_EQ(json::write(chimp.at("connectionConfig")),
            R"([{"description":"Your account-specific Marketing API origin, for example )"
            R"(https://us21.api.mailchimp.com.","docSection":"credential",)"
            R"("example":"https://us21.api.mailchimp.com","key":"baseUrl","optional":false,)"
            R"("order":1,"pattern":"^https://[a-z0-9-]+\\.api\\.mailchimp\\.com$",)"
            R"("secret":false,"title":"Mailchimp data center URL","type":"url"}])");
  const bj::value& send = manifest_of(c, "mailersend");
  EXPECT_EQ(send.at("docsConnect"), send.at("setupGuideUrl"));
  EXPECT_TRUE(text(send.at("docsConnect")).ends_with("/api/v1/"));
  EXPECT_EQ(send.at("officialBaseUrl"), send.at("brand").at("websiteUrl"));
  EXPECT_EQ(send.at("credentialFields").at(0).at("description"),
            "Least-privilege credential for the MailerSend read-only action.");
  for (const char* id : {"meta_ads", "miro"}) {
    SCOPED_TRACE(id);
    const bj::value& m = manifest_of(c, id);
    // Order 3 stands although each of the two rows names a single config key, so the number can't
    // be derived from the rows.
    EXPECT_EQ(m.at("credentialFields").at(0).at("order"), 3);
    // No refresh URL means that the key is absent, not null; Monday below is the contrast, with
    // the key present.
    EXPECT_FALSE(m.at("auth").at("oauth").as_object().contains("refreshTokenUrl"));
    EXPECT_EQ(m.at("auth").at("oauth").at("pkce"), "S256");
  }
  EXPECT_TRUE(
      manifest_of(c, "monday").at("auth").at("oauth").as_object().contains("refreshTokenUrl"));
  EXPECT_NE(manifest_of(c, "monday").at("docsConnect"),
            manifest_of(c, "monday").at("setupGuideUrl"));
  const bj::value& atlas = manifest_of(c, "mongodb_atlas");
  // The default of the base URL setting and the official root are the same URL and have to be
  // changed together.
  EXPECT_EQ(atlas.at("connectionConfig").at(0).at("defaultValue"), atlas.at("officialBaseUrl"));
  // Index 1 is the private key: the base URL setting and the public key come before it, which
  // makes it third.
  EXPECT_EQ(atlas.at("credentialFields").at(1).at("order"), 3);
  EXPECT_EQ(atlas.at("credentialFields").at(1).at("description"),
            "Private half of the MongoDB Atlas Administration API key used only in memory for "
            "Digest authentication.");
  const bj::value& mixpanel = manifest_of(c, "mixpanel");
  EXPECT_EQ(mixpanel.at("officialBaseUrl"), mixpanel.at("brand").at("websiteUrl"));
  // Mixpanel has no config keys, yet its credential has order 2, so this is not a count of the
  // fields before it.
  EXPECT_EQ(mixpanel.at("credentialFields").at(0).at("order"), 2);
  EXPECT_EQ(mixpanel.at("auth").at("label"), "Mixpanel API credential");
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
