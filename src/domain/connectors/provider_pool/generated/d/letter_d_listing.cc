// The letter-d listing: every provider's actions as permission scope mappings, in catalog
// action order.
#include <array>

#include "domain/connectors/provider_pool/generated/d/letter_d.h"
#include "domain/connectors/provider_pool/generated/generated_listing.h"
#include "domain/connectors/provider_pool/generated/generated_provider.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// Pairs every letter-d action with the scopes and the authentication type it needs, as constant
// data that one lookup function reads. The scope arrays come first because the entries refer to
// them by name, and many entries share one array. An entry repeats the provider id, resource kind,
// action id and title of the provider rows, so a change there has to be made here too.
constexpr Sv kRead[] = {"read"};
// Shared by both Discord actions, and equal to the scopes its OAuth definition requests.
constexpr Sv kDiscordScopes[] = {"identify", "guilds"};
// DocuSign's entry names this one scope, though its OAuth definition also requests "extended".
constexpr Sv kSignature[] = {"signature"};
// Covers both Dropbox actions, search and metadata read.
constexpr Sv kDropboxScopes[] = {"files.metadata.read"};

// Grouped by provider, in registration order.
constexpr std::array<GeneratedListingEntry, 22> kEntries = {{
    {"dailybot", "communication_account", "account.read", "Read Dailybot account status", kRead,
     "api_key"},
    {"data247", "communication_account", "account.read", "Read Data247 account status", kRead,
     "api_key"},
    {"databricks", "data_cluster", "cluster.list", "List Databricks clusters", kRead, "api_key"},
    {"datadog", "monitor", "monitor.list", "List Datadog monitors", kRead, "api_key"},
    {"datadog", "monitor", "log.search", "Search Datadog logs", kRead, "api_key"},
    {"dingtalk_bot", "communication_account", "account.read", "Read DingTalk Bot account status",
     kRead, "api_key"},
    {"discord", "guild", "guild.list", "List Discord servers", kDiscordScopes, "oauth2"},
    {"discord", "guild", "profile.read", "Read Discord profile", kDiscordScopes, "oauth2"},
    {"dixa", "communication_account", "account.read", "Read Dixa account status", kRead, "api_key"},
    {"docker_hub", "repository", "repository.list", "List Docker Hub repositories", kRead,
     "api_key"},
    {"docraptor", "document", "document.list", "List DocRaptor documents", kRead, "api_key"},
    {"docs_automator", "document_template", "template.list", "List DocsAutomator templates", kRead,
     "api_key"},
    {"docugenerate", "document_template", "template.list", "List DocuGenerate templates", kRead,
     "api_key"},
    {"documenso", "signed_document", "document.list", "List Documenso documents", kRead, "api_key"},
    {"document360", "knowledge_article", "article.list", "List Document360 articles", kRead,
     "api_key"},
    {"docuseal", "signature_submission", "submission.list", "List DocuSeal submissions", kRead,
     "api_key"},
    {"docusign", "envelope", "envelope.search", "Read DocuSign envelope", kSignature, "oauth2"},
    {"dovetail", "research_project", "project.list", "List Dovetail research projects", kRead,
     "api_key"},
    {"drata", "compliance_control", "control.list", "List Drata controls", kRead, "api_key"},
    {"dropbox", "file", "file.search", "Search Dropbox files", kDropboxScopes, "oauth2"},
    {"dropbox", "file", "file.metadata.read", "Read Dropbox file metadata", kDropboxScopes,
     "oauth2"},
    {"dropbox_sign", "signature_request", "signature_request.list", "List Dropbox Sign requests",
     kRead, "api_key"},
}};

}  // namespace

// The 22 entries are one for each action of 19 providers, with a second one for Datadog, Discord
// and Dropbox. The array's size is fixed: a 23rd entry does not compile until the number is
// raised, and a removed one leaves a blank entry at the end unless it is lowered.
std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_d(
    Sv provider_id, const ProviderOperationListingRequest& request) {
  // Choosing the provider's entries and applying the request are left to the shared helper, which
  // gets the whole table.
  return generated_listing(kEntries, provider_id, request);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
