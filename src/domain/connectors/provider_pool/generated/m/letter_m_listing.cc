// The letter-m listing: every provider's actions, the four Microsoft products together under
// the one "microsoft_outlook" connection.
#include "domain/connectors/provider_pool/generated/generated_listing.h"
#include "domain/connectors/provider_pool/generated/m/letter_m.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// The scope lists are shared: an entry names one of these arrays instead of spelling its scopes
// out. kRead serves the api_key and custom_credential entries and also Monday's two oauth2
// entries, where "read" is the very scope that Monday's OAuth table requests, so a change to it
// reaches far beyond one provider.
constexpr Sv kRead[] = {"read"};
constexpr Sv kAdsRead[] = {"ads_read"};
constexpr Sv kBoardsRead[] = {"boards:read"};
constexpr Sv kFilesRead[] = {"Files.Read"};
// Mail.ReadBasic does not cover message bodies or attachments, so both mailbox actions,
// outlook.message.read included, are held to the basic message properties.
constexpr Sv kMailRead[] = {"Mail.ReadBasic"};
constexpr Sv kSitesRead[] = {"Sites.Read.All"};
// Document search is the one action here with two scopes. Both also stand in the scope list of the
// microsoft_outlook OAuth table, which matters because the action is listed under that connection.
constexpr Sv kSitesAndFilesRead[] = {"Sites.Read.All", "Files.Read.All"};
constexpr Sv kTeamsRead[] = {"Team.ReadBasic.All"};
constexpr Sv kChannelsRead[] = {"Channel.ReadBasic.All"};

// This is the same text as the kind id in the providers' resource kind tables, which spell it out
// themselves. The compiler does not compare the two, so a rename has to be made on both sides.
constexpr Sv kAccount = "communication_account";

// The 34 entries name only 25 provider ids, although the letter has 28 provider rows: OneDrive,
// SharePoint and Teams have no entries under their own ids. Each entry repeats the action id,
// title, kind id and auth type by hand, so a new or renamed action has to be edited here and in
// its provider's tables.
constexpr GeneratedListingEntry kEntries[] = {
    {"mailbluster", kAccount, "account.read", "Read MailBluster account status", kRead, "api_key"},
    {"mailboxlayer", kAccount, "account.read", "Read Mailboxlayer account status", kRead,
     "api_key"},
    {"mailboxvalidator", kAccount, "account.read", "Read MailboxValidator account status", kRead,
     "api_key"},
    {"mailcheck", kAccount, "account.read", "Read Mailcheck account status", kRead, "api_key"},
    {"mailercloud", kAccount, "account.read", "Read Mailercloud account status", kRead, "api_key"},
    {"mailerlite", kAccount, "account.read", "Read MailerLite account status", kRead, "api_key"},
    {"mailersend", kAccount, "account.read", "Read MailerSend account status", kRead, "api_key"},
    {"mailgun", kAccount, "account.read", "Read Mailgun account status", kRead, "api_key"},
    {"mails", kAccount, "account.read", "Read Mails account status", kRead, "api_key"},
    {"mailsaur", kAccount, "account.read", "Read Mailsaur account status", kRead, "api_key"},
    {"mailtrap", kAccount, "account.read", "Read Mailtrap account status", kRead, "api_key"},
    {"mattermost", kAccount, "account.read", "Read Mattermost account status", kRead, "api_key"},
    {"missive", kAccount, "account.read", "Read Missive account status", kRead, "api_key"},
    {"mocean", kAccount, "account.read", "Read Mocean account status", kRead, "api_key"},
    {"modio_ai", kAccount, "account.read", "Read Modio AI account status", kRead, "api_key"},
    {"moosend", kAccount, "account.read", "Read Moosend account status", kRead, "api_key"},
    {"msg91", kAccount, "account.read", "Read MSG91 account status", kRead, "api_key"},
    {"mxtoolbox", kAccount, "account.read", "Read MxToolbox account status", kRead, "api_key"},
    {"mailchimp", "marketing", "campaign.list", "List Mailchimp campaigns", kRead, "api_key"},
    {"mailchimp", "marketing", "audience.list", "List Mailchimp audiences", kRead, "api_key"},
    {"meta_ads", "insight", "insight.read", "Read Meta Ads insight", kAdsRead, "oauth2"},
    {"miro", "board", "board.list", "Read Miro board", kBoardsRead, "oauth2"},
    {"mixpanel", "report", "report.read", "Read Mixpanel report", kRead, "custom_credential"},
    {"monday", "board", "board.list", "List Monday boards", kRead, "oauth2"},
    {"monday", "board", "item.list", "List Monday items", kRead, "oauth2"},
    {"mongodb_atlas", "database_project", "project.list", "List MongoDB Atlas projects", kRead,
     "api_key"},
    {"microsoft_outlook", "drive", "onedrive.file.search", "Search OneDrive files", kFilesRead,
     "oauth2"},
    {"microsoft_outlook", "drive", "onedrive.file.read", "Read OneDrive file metadata", kFilesRead,
     "oauth2"},
    {"microsoft_outlook", "mailbox", "outlook.message.search", "Search Outlook messages", kMailRead,
     "oauth2"},
    {"microsoft_outlook", "mailbox", "outlook.message.read", "Read Outlook message", kMailRead,
     "oauth2"},
    {"microsoft_outlook", "site", "sharepoint.site.search", "Search SharePoint sites", kSitesRead,
     "oauth2"},
    {"microsoft_outlook", "site", "sharepoint.document.search", "Search SharePoint documents",
     kSitesAndFilesRead, "oauth2"},
    {"microsoft_outlook", "team", "teams.team.list", "List joined Teams", kTeamsRead, "oauth2"},
    {"microsoft_outlook", "team", "teams.channel.list", "List Teams channels", kChannelsRead,
     "oauth2"},
};

}  // namespace

// Hands the whole table, the wanted id and the request to generated_listing, which does the
// selecting, and returns its optional unchanged. A caller after OneDrive, SharePoint or Teams
// actions has to pass "microsoft_outlook", since no entry carries those products' own ids.
std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_m(
    Sv provider_id, const ProviderOperationListingRequest& request) {
  return generated_listing(kEntries, provider_id, request);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
