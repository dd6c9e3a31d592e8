// The catalog of letters d, g, h and i: every record against rows written out here, the app
// connections and handles of the providers with a connection of their own, the registration
// orders, and the manifests' sorted shape with the values that leave the common pattern.
#include <set>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/connectors/provider_pool/generated/d/letter_d.h"
#include "domain/connectors/provider_pool/generated/g/letter_g.h"
#include "domain/connectors/provider_pool/generated/generated_provider.h"
#include "domain/connectors/provider_pool/generated/h/letter_h.h"
#include "domain/connectors/provider_pool/generated/i/letter_i.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

namespace bj = boost::json;
using Texts = std::vector<std::string>;

// Checks the generated connector catalog of four letters against expectations written out by hand.
// kLetters pairs each letter's register and listing functions with its expected rows; built() runs
// one register function on an empty contribution, and the tests compare the result with those rows
// by position. Small JSON helpers turn manifest values into plain strings and look a manifest up
// by provider id. Broad tests loop over all letters, while later ones pin one whole manifest and
// the providers whose values differ from the common pattern. Row order therefore matters as much
// as row content.
struct Expected {
  // Used as more than a lookup key: the manifest id, summary text, action ids, translation keys
  // and connection ids are all rebuilt from it in the checks, so one wrong letter here fails many
  // of them.
  std::string id;
  std::string name;
  std::string category;
  // True when the provider's actions can be run. It decides the maturity level, the blocker codes,
  // the ready action ids, the route_candidate flag and the number of source paths expected in
  // generatedFrom.
  bool ready;
  bool own_connection;  // ready on a connection of its own: app entry and handle
  // One of api_key, oauth2 or no_auth in these rows. The expected delivery mode and the presence
  // of an oauth block both follow from it.
  std::string auth;
  // The titles and the input and output kinds are read with the same index as this list, so the
  // four lists must have equal lengths; a shorter one would be read past its end.
  Texts actions;  // capability ids, in action order
  Texts titles;
  Texts input_kinds;
  Texts output_kinds;
  // Resource kinds, paired by index with kind_titles. The first one also names the connection's
  // handle and the resource of each listed operation, so the list must not be empty.
  Texts kinds;
  Texts kind_titles;
  std::string version;
  // Compared as an ordered list, repeats included: dailybot expects communication twice because
  // its category and its last alias are the same word.
  Texts aliases;
  std::string color;
  // Just the file name; the check puts the shared brand directory in front. The extension varies
  // between svg and png, so it cannot be derived from the id.
  std::string asset;
  std::string tier;
  std::string pack;
  std::string auth_label;
  Texts config_keys;
  // Position numbers held as text, since s() writes a JSON number as its digits: the 10 in the
  // Datadog manifest is compared as "10".
  Texts config_orders;
  Texts credential_keys;
  Texts credential_orders;
  // The provider whose connection is used. It equals id except for the two Google reports, which
  // name google, and that difference also decides whether an operation listing is expected.
  std::string owner;
};

// Written from the providers' definitions, one row a provider, in registration order.
const std::vector<Expected>& kLetterD() {
  // Rows are filled by position, and many neighbouring fields are plain strings, so two swapped
  // values would still compile. A new provider goes at the place where its register function adds
  // it, because the tests compare row i with definition i.
  static const std::vector<Expected> rows = {
      {"dailybot",
       "Dailybot",
       "Communication",
       false,
       false,
       "api_key",
       {"account.read"},
       {"Read Dailybot account status"},
       {"resource"},
       {"account_status"},
       {"communication_account"},
       {"Dailybot account"},
       "0.1.0",
       {"dailybot", "communication", "communication"},
       "#4F6BED",
       "dailybot.svg",
       "commercial_communication_catalog_v1",
       "nuvra_communication_apps_v1",
       "Dailybot connection credential",
       {"baseUrl"},
       {"1"},
       {"apiKey"},
       {"2"},
       "dailybot"},
      {"data247",
       "Data247",
       "Data",
       false,
       false,
       "api_key",
       {"account.read"},
       {"Read Data247 account status"},
       {"resource"},
       {"account_status"},
       {"communication_account"},
       {"Data247 account"},
       "0.1.0",
       {"data247", "data", "communication"},
       "#4F6BED",
       "data247.png",
       "commercial_communication_catalog_v1",
       "nuvra_communication_apps_v1",
       "Data247 connection credential",
       {"baseUrl"},
       {"1"},
       {"apiKey"},
       {"2"},
       "data247"},
      {"databricks",
       "Databricks",
       "Data Platform",
       false,
       false,
       "api_key",
       {"cluster.list"},
       {"List Databricks clusters"},
       {"resource"},
       {"data_cluster_results"},
       {"data_cluster"},
       {"Databricks data cluster"},
       "0.1.0",
       {"databricks", "data cluster", "cluster list"},
       "#4F6BED",
       "databricks.svg",
       "commercial_data_readonly_v1",
       "nuvra_data_apps_v1",
       "Databricks API credential",
       {"baseUrl"},
       {"1"},
       {"apiKey"},
       {"2"},
       "databricks"},
      {"datadog",
       "Datadog",
       "Observability",
       true,
       true,
       "api_key",
       {"monitor.list", "log.search"},
       {"List Datadog monitors", "Search Datadog logs"},
       {"monitor", "query"},
       {"monitor_results", "log_results"},
       {"monitor"},
       {"Datadog monitors"},
       "0.3.0",
       {"monitoring", "logs", "metrics", "可观测"},
       "#632CA6",
       "datadog.svg",
       "commercial_readonly_expansion_v1",
       "nuvra_commercial_apps_v1",
       "Datadog API key",
       {"baseUrl"},
       {"10"},
       {"apiKey", "applicationKey"},
       {"1", "2"},
       "datadog"},
      {"dingtalk_bot",
       "DingTalk Bot",
       "Communication",
       false,
       false,
       "api_key",
       {"account.read"},
       {"Read DingTalk Bot account status"},
       {"resource"},
       {"account_status"},
       {"communication_account"},
       {"DingTalk Bot account"},
       "0.1.0",
       {"dingtalk bot", "communication", "communication"},
       "#4F6BED",
       "dingtalk_bot.svg",
       "commercial_communication_catalog_v1",
       "nuvra_communication_apps_v1",
       "DingTalk Bot connection credential",
       {"baseUrl"},
       {"1"},
       {"apiKey"},
       {"2"},
       "dingtalk_bot"},
      {"discord",
       "Discord",
       "Communication",
       true,
       true,
       "oauth2",
       {"guild.list", "profile.read"},
       {"List Discord servers", "Read Discord profile"},
       {"account", "account"},
       {"guild_results", "profile_summary"},
       {"guild"},
       {"Discord servers"},
       "0.1.0",
       {"discord", "server", "messages", "社区"},
       "#5865F2",
       "discord.svg",
       "commercial_readonly_expansion_v1",
       "nuvra_commercial_apps_v1",
       "Discord OAuth",
       {"clientId"},
       {"1"},
       {"clientSecret"},
       {"2"},
       "discord"},
      {"dixa",
       "Dixa",
       "Customer Support",
       false,
       false,
       "api_key",
       {"account.read"},
       {"Read Dixa account status"},
       {"resource"},
       {"account_status"},
       {"communication_account"},
       {"Dixa account"},
       "0.1.0",
       {"dixa", "customer support", "communication"},
       "#4F6BED",
       "dixa.png",
       "commercial_communication_catalog_v1",
       "nuvra_communication_apps_v1",
       "Dixa connection credential",
       {"baseUrl"},
       {"1"},
       {"apiKey"},
       {"2"},
       "dixa"},
      {"docker_hub",
       "Docker Hub",
       "Developer",
       true,
       true,
       "api_key",
       {"repository.list"},
       {"List Docker Hub repositories"},
       {"resource"},
       {"repository_results"},
       {"repository"},
       {"Docker Hub repository"},
       "0.1.0",
       {"docker hub", "repository", "repository list"},
       "#2496ED",
       "docker_hub.svg",
       "commercial_readonly_expansion_v2",
       "nuvra_common_apps_v2",
       "Docker Hub API credential",
       {"username", "baseUrl"},
       {"1", "2"},
       {"personalAccessToken"},
       {"3"},
       "docker_hub"},
      {"docraptor",
       "DocRaptor",
       "Document",
       false,
       false,
       "api_key",
       {"document.list"},
       {"List DocRaptor documents"},
       {"resource"},
       {"document_results"},
       {"document"},
       {"DocRaptor document"},
       "0.1.0",
       {"docraptor", "document", "document list"},
       "#4F6BED",
       "docraptor.png",
       "commercial_document_readonly_v1",
       "nuvra_document_apps_v1",
       "DocRaptor API credential",
       {"baseUrl"},
       {"1"},
       {"apiKey"},
       {"2"},
       "docraptor"},
      {"docs_automator",
       "DocsAutomator",
       "Document",
       false,
       false,
       "api_key",
       {"template.list"},
       {"List DocsAutomator templates"},
       {"resource"},
       {"document_template_results"},
       {"document_template"},
       {"DocsAutomator document template"},
       "0.1.0",
       {"docsautomator", "document template", "template list"},
       "#4F6BED",
       "docs_automator.png",
       "commercial_document_readonly_v1",
       "nuvra_document_apps_v1",
       "DocsAutomator API credential",
       {"baseUrl"},
       {"1"},
       {"apiKey"},
       {"2"},
       "docs_automator"},
      {"docugenerate",
       "DocuGenerate",
       "Document",
       true,
       true,
       "api_key",
       {"template.list"},
       {"List DocuGenerate templates"},
       {"resource"},
       {"document_template_results"},
       {"document_template"},
       {"DocuGenerate document template"},
       "0.1.0",
       {"docugenerate", "document template", "template list"},
       "#4F6BED",
       "docugenerate.svg",
       "commercial_document_readonly_v1",
       "nuvra_document_apps_v1",
       "DocuGenerate API credential",
       {"baseUrl"},
       {"1"},
       {"apiKey"},
       {"2"},
       "docugenerate"},
      {"documenso",
       "Documenso",
       "E-Signature",
       true,
       true,
       "api_key",
       {"document.list"},
       {"List Documenso documents"},
       {"resource"},
       {"signed_document_results"},
       {"signed_document"},
       {"Documenso signed document"},
       "0.1.0",
       {"documenso", "signed document", "document list"},
       "#4F6BED",
       "documenso.png",
       "commercial_document_readonly_v1",
       "nuvra_document_apps_v1",
       "Documenso API credential",
       {"baseUrl"},
       {"1"},
       {"apiKey"},
       {"2"},
       "documenso"},
      {"document360",
       "Document360",
       "Knowledge Base",
       false,
       false,
       "api_key",
       {"article.list"},
       {"List Document360 articles"},
       {"resource"},
       {"knowledge_article_results"},
       {"knowledge_article"},
       {"Document360 knowledge article"},
       "0.1.0",
       {"document360", "knowledge article", "article list"},
       "#4F6BED",
       "document360.png",
       "commercial_document_readonly_v1",
       "nuvra_document_apps_v1",
       "Document360 API credential",
       {"baseUrl"},
       {"1"},
       {"apiKey"},
       {"2"},
       "document360"},
      {"docuseal",
       "DocuSeal",
       "E-Signature",
       true,
       true,
       "api_key",
       {"submission.list"},
       {"List DocuSeal submissions"},
       {"resource"},
       {"signature_submission_results"},
       {"signature_submission"},
       {"DocuSeal signature submission"},
       "0.1.0",
       {"docuseal", "signature submission", "submission list"},
       "#4F6BED",
       "docuseal.svg",
       "commercial_document_readonly_v1",
       "nuvra_document_apps_v1",
       "DocuSeal API credential",
       {"baseUrl"},
       {"1"},
       {"apiKey"},
       {"2"},
       "docuseal"},
      {"docusign",
       "DocuSign",
       "Productivity",
       true,
       true,
       "oauth2",
       {"envelope.search"},
       {"Read DocuSign envelope"},
       {"query"},
       {"envelope_results"},
       {"envelope"},
       {"DocuSign envelope"},
       "1.0.0",
       {"docusign", "envelope", "search"},
       "#4F6BFF",
       "docusign.png",
       "high_value_action_ready_v1",
       "nuvra_use_case_apps_v1",
       "DocuSign OAuth",
       {"clientId"},
       {"1"},
       {"clientSecret"},
       {"3"},
       "docusign"},
      {"dovetail",
       "Dovetail",
       "Research",
       false,
       false,
       "api_key",
       {"project.list"},
       {"List Dovetail research projects"},
       {"resource"},
       {"research_project_results"},
       {"research_project"},
       {"Dovetail research project"},
       "0.1.0",
       {"dovetail", "research project", "project list"},
       "#4F6BED",
       "dovetail.svg",
       "commercial_document_readonly_v1",
       "nuvra_document_apps_v1",
       "Dovetail API credential",
       {"baseUrl"},
       {"1"},
       {"apiKey"},
       {"2"},
       "dovetail"},
      {"drata",
       "Drata",
       "Security",
       false,
       false,
       "api_key",
       {"control.list"},
       {"List Drata controls"},
       {"resource"},
       {"compliance_control_results"},
       {"compliance_control"},
       {"Drata compliance control"},
       "0.1.0",
       {"drata", "compliance control", "control list"},
       "#4F6BED",
       "drata.png",
       "commercial_document_readonly_v1",
       "nuvra_document_apps_v1",
       "Drata API credential",
       {"baseUrl"},
       {"1"},
       {"apiKey"},
       {"2"},
       "drata"},
      {"dropbox",
       "Dropbox",
       "File Storage",
       true,
       true,
       "oauth2",
       {"file.search", "file.metadata.read"},
       {"Search Dropbox files", "Read Dropbox file metadata"},
       {"query", "file"},
       {"file_results", "file_summary"},
       {"file"},
       {"Dropbox files"},
       "0.2.0",
       {"dropbox", "files", "documents", "文件"},
       "#0061FF",
       "dropbox.svg",
       "commercial_readonly_expansion_v1",
       "nuvra_commercial_apps_v1",
       "Dropbox OAuth",
       {"clientId"},
       {"1"},
       {"clientSecret"},
       {"2"},
       "dropbox"},
      {"dropbox_sign",
       "Dropbox Sign",
       "E-Signature",
       false,
       false,
       "api_key",
       {"signature_request.list"},
       {"List Dropbox Sign requests"},
       {"resource"},
       {"signature_request_results"},
       {"signature_request"},
       {"Dropbox Sign signature request"},
       "0.1.0",
       {"dropbox sign", "signature request", "signature_request list"},
       "#4F6BED",
       "dropbox_sign.png",
       "commercial_document_readonly_v1",
       "nuvra_document_apps_v1",
       "Dropbox Sign API credential",
       {"baseUrl"},
       {"1"},
       {"apiKey"},
       {"2"},
       "dropbox_sign"},
  };
  return rows;
}

// Two rows here, google_ads and google_analytics, are ready without a connection of their own.
// They show why ready and own_connection are separate flags: their empty key lists and the google
// owner go together with no_auth.
const std::vector<Expected>& kLetterG() {
  static const std::vector<Expected> rows = {
      {"github",
       "GitHub",
       "Developer Tools",
       true,
       true,
       "api_key",
       {"repo.read", "issue.search", "pull_request.search"},
       {"Read repository", "Search issues", "Search pull requests"},
       {"repository", "query", "query"},
       {"repository_summary", "issue_results", "pull_request_results"},
       {"repository"},
       {"GitHub repositories"},
       "0.1.0",
       {"repo", "repository", "issues", "pull requests", "代码库"},
       "#24292F",
       "github.svg",
       "commercial_readonly_seed",
       "nuvra_core_business_apps_v1",
       "GitHub token",
       {},
       {},
       {"apiKey"},
       {"1"},
       "github"},
      {"gitlab",
       "GitLab",
       "Developer Tools",
       true,
       true,
       "oauth2",
       {"project.search", "issue.search"},
       {"Search GitLab projects", "Search GitLab issues"},
       {"query", "query"},
       {"project_results", "issue_results"},
       {"project"},
       {"GitLab projects"},
       "0.2.0",
       {"gitlab", "repo", "issues", "merge requests", "代码库"},
       "#FC6D26",
       "gitlab.svg",
       "commercial_readonly_expansion_v1",
       "nuvra_commercial_apps_v1",
       "GitLab OAuth",
       {"clientId"},
       {"1"},
       {"clientSecret"},
       {"2"},
       "gitlab"},
      {"gleap",
       "Gleap",
       "Customer Support",
       false,
       false,
       "api_key",
       {"account.read"},
       {"Read Gleap account status"},
       {"resource"},
       {"account_status"},
       {"communication_account"},
       {"Gleap account"},
       "0.1.0",
       {"gleap", "customer support", "communication"},
       "#4F6BED",
       "gleap.svg",
       "commercial_communication_catalog_v1",
       "nuvra_communication_apps_v1",
       "Gleap connection credential",
       {"baseUrl"},
       {"1"},
       {"apiKey"},
       {"2"},
       "gleap"},
      {"godial",
       "GoDial",
       "Communication",
       false,
       false,
       "api_key",
       {"account.read"},
       {"Read GoDial account status"},
       {"resource"},
       {"account_status"},
       {"communication_account"},
       {"GoDial account"},
       "0.1.0",
       {"godial", "communication", "communication"},
       "#4F6BED",
       "godial.png",
       "commercial_communication_catalog_v1",
       "nuvra_communication_apps_v1",
       "GoDial connection credential",
       {"baseUrl"},
       {"1"},
       {"apiKey"},
       {"2"},
       "godial"},
      {"google_ads",
       "Google Ads",
       "Marketing",
       true,
       false,
       "no_auth",
       {"ads.campaign.report"},
       {"Read Google Ads campaign"},
       {"query"},
       {"campaign_results"},
       {"campaign"},
       {"Google Ads campaign"},
       "1.0.0",
       {"google ads", "campaign", "report"},
       "#4F6BFF",
       "google_ads.svg",
       "high_value_action_ready_v1",
       "nuvra_use_case_apps_v1",
       "Uses the existing Google Workspace connection",
       {},
       {},
       {},
       {},
       "google"},
      {"google_analytics",
       "Google Analytics",
       "Data",
       true,
       false,
       "no_auth",
       {"analytics.report.read"},
       {"Read Google Analytics report"},
       {"query"},
       {"report_results"},
       {"report"},
       {"Google Analytics report"},
       "1.0.0",
       {"google analytics", "report", "read"},
       "#4F6BFF",
       "google_analytics.svg",
       "high_value_action_ready_v1",
       "nuvra_use_case_apps_v1",
       "Uses the existing Google Workspace connection",
       {},
       {},
       {},
       {},
       "google"},
      {"gorgias",
       "Gorgias",
       "Customer Support",
       false,
       false,
       "api_key",
       {"account.read"},
       {"Read Gorgias account status"},
       {"resource"},
       {"account_status"},
       {"communication_account"},
       {"Gorgias account"},
       "0.1.0",
       {"gorgias", "customer support", "communication"},
       "#4F6BED",
       "gorgias.png",
       "commercial_communication_catalog_v1",
       "nuvra_communication_apps_v1",
       "Gorgias connection credential",
       {"baseUrl"},
       {"1"},
       {"apiKey"},
       {"2"},
       "gorgias"},
      {"grafana_cloud",
       "Grafana Cloud",
       "Observability",
       true,
       true,
       "api_key",
       {"datasource.list", "dashboard.search"},
       {"List Grafana Cloud data sources", "Search Grafana Cloud dashboards"},
       {"resource", "query"},
       {"datasource_results", "dashboard_results"},
       {"datasource"},
       {"Grafana Cloud datasource"},
       "0.2.0",
       {"grafana cloud", "datasource", "datasource list"},
       "#4F6BED",
       "grafana_cloud.svg",
       "commercial_data_readonly_v1",
       "nuvra_data_apps_v1",
       "Grafana Cloud API credential",
       {"baseUrl"},
       {"1"},
       {"apiKey"},
       {"2"},
       "grafana_cloud"},
      {"greenhouse",
       "Greenhouse",
       "Productivity",
       true,
       true,
       "api_key",
       {"candidate.search"},
       {"Read Greenhouse candidate"},
       {"resource"},
       {"candidate_results"},
       {"candidate"},
       {"Greenhouse candidate"},
       "1.0.0",
       {"greenhouse", "candidate", "search"},
       "#4F6BFF",
       "greenhouse.svg",
       "high_value_action_ready_v1",
       "nuvra_use_case_apps_v1",
       "Greenhouse API credential",
       {},
       {},
       {"apiKey"},
       {"2"},
       "greenhouse"},
      {"gusto",
       "Gusto",
       "Productivity",
       true,
       true,
       "oauth2",
       {"employee.list"},
       {"Read Gusto employee"},
       {"query"},
       {"employee_results"},
       {"employee"},
       {"Gusto employee"},
       "1.0.0",
       {"gusto", "employee", "list"},
       "#4F6BFF",
       "gusto.svg",
       "high_value_action_ready_v1",
       "nuvra_use_case_apps_v1",
       "Gusto OAuth",
       {"clientId"},
       {"1"},
       {"clientSecret"},
       {"3"},
       "gusto"},
  };
  return rows;
}

// HubSpot is the one ready provider of the three, so this letter contributes three definitions but
// a single app connection and a single handle.
const std::vector<Expected>& kLetterH() {
  static const std::vector<Expected> rows = {
      {"heyy",
       "Heyy",
       "Communication",
       false,
       false,
       "api_key",
       {"account.read"},
       {"Read Heyy account status"},
       {"resource"},
       {"account_status"},
       {"communication_account"},
       {"Heyy account"},
       "0.1.0",
       {"heyy", "communication", "communication"},
       "#4F6BED",
       "heyy.png",
       "commercial_communication_catalog_v1",
       "nuvra_communication_apps_v1",
       "Heyy connection credential",
       {"baseUrl"},
       {"1"},
       {"apiKey"},
       {"2"},
       "heyy"},
      {"hubspot",
       "HubSpot",
       "CRM",
       true,
       true,
       "api_key",
       {"crm.record.search", "crm.record.read"},
       {"Search CRM records", "Read CRM record"},
       {"query", "crm_record"},
       {"crm_record_results", "crm_record_summary"},
       {"crm_object"},
       {"HubSpot CRM records"},
       "0.1.0",
       {"crm", "contacts", "companies", "deals", "客户"},
       "#FF7A59",
       "hubspot.svg",
       "commercial_readonly_seed",
       "nuvra_core_business_apps_v1",
       "HubSpot private app token",
       {},
       {},
       {"apiKey"},
       {"1"},
       "hubspot"},
      {"hunter",
       "Hunter",
       "Email Verification",
       false,
       false,
       "api_key",
       {"account.read"},
       {"Read Hunter account status"},
       {"resource"},
       {"account_status"},
       {"communication_account"},
       {"Hunter account"},
       "0.1.0",
       {"hunter", "email verification", "communication"},
       "#4F6BED",
       "hunter.png",
       "commercial_communication_catalog_v1",
       "nuvra_communication_apps_v1",
       "Hunter connection credential",
       {"baseUrl"},
       {"1"},
       {"apiKey"},
       {"2"},
       "hunter"},
  };
  return rows;
}

// With a single provider, this letter covers the smallest case of the loops. Its credential is
// called accessToken rather than apiKey although its auth type is still api_key.
const std::vector<Expected>& kLetterI() {
  static const std::vector<Expected> rows = {
      {"intercom",
       "Intercom",
       "Support",
       true,
       true,
       "api_key",
       {"contact.search", "conversation.list"},
       {"Search Intercom contacts", "List Intercom conversations"},
       {"query", "conversation"},
       {"contact_results", "conversation_results"},
       {"conversation"},
       {"Intercom conversations"},
       "0.1.0",
       {"support", "chat", "customers", "客服"},
       "#1F8DED",
       "intercom.svg",
       "commercial_readonly_expansion_v1",
       "nuvra_commercial_apps_v1",
       "Intercom access token",
       {"baseUrl"},
       {"1"},
       {"accessToken"},
       {"2"},
       "intercom"},
  };
  return rows;
}

using Register = void (*)(catalog::ConnectorCatalogContribution&);
using Listing = std::optional<std::vector<ProviderOperationListing>> (*)(
    std::string_view, const ProviderOperationListingRequest&);

// One entry of the table that drives the broad tests, so they can loop over letters without
// knowing any register function by name.
struct Letter {
  // Printed when a size assertion fails, because at that point no provider id has been set as
  // trace text yet.
  char letter;
  Register reg;
  Listing listing;
  // A function rather than a reference, so the rows are built at first use and do not depend on
  // the order in which static objects are initialised.
  const std::vector<Expected>& (*rows)();
};

// A letter missing here is skipped by the looping tests without any failure of its own. The total
// of 33 providers checked further down would have to change along with this table.
const Letter kLetters[] = {
    {'d', &register_provider_pool_d, &provider_pool_listing_d, &kLetterD},
    {'g', &register_provider_pool_g, &provider_pool_listing_g, &kLetterG},
    {'h', &register_provider_pool_h, &provider_pool_listing_h, &kLetterH},
    {'i', &register_provider_pool_i, &provider_pool_listing_i, &kLetterI},
};

// Starts from an empty contribution on each call and returns it by value, so a test may alter its
// copy without affecting the others.
catalog::ConnectorCatalogContribution built(Register reg) {
  catalog::ConnectorCatalogContribution c;
  reg(c);
  return c;
}

// Accepts nothing but an array of strings. Any other shape throws, which GoogleTest reports as a
// failure of the running test.
Texts texts(const bj::value& v) {
  Texts out;
  for (const bj::value& item : v.as_array()) out.emplace_back(item.as_string());
  return out;
}

// Gives a string's contents without quotes and writes anything else as JSON text, so "baseUrl"
// stays baseUrl and the number 10 becomes 10. This lets string and number members be compared
// through one type.
std::string s(const bj::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::write(v);
}

// Pulls one member out of each form field, in array order. For Datadog's credential fields, key
// gives apiKey and applicationKey, and order gives 1 and 2. A field that lacks the member throws
// instead of being skipped.
Texts member_of(const bj::value& fields, std::string_view key) {
  Texts out;
  for (const bj::value& f : fields.as_array()) out.push_back(s(f.at(key)));
  return out;
}

// Every object at every depth holds its keys in ascending byte order.
bool sorted_everywhere(const bj::value& v) {
  // Array elements are searched for objects but not compared with one another, because array order
  // carries meaning, as in the action and alias lists.
  if (v.is_array()) {
    for (const bj::value& item : v.as_array()) {
      if (!sorted_everywhere(item)) return false;
    }
    return true;
  }
  if (!v.is_object()) return true;
  std::string_view previous;
  // Without this flag the first key would be compared with the empty initial value of previous,
  // and an object whose first key is the empty string would be rejected.
  bool first = true;
  for (const auto& member : v.as_object()) {
    // Boost.JSON objects keep insertion order, so this sees the order in which the manifest was
    // built. The comparison is strict, and a prefix sorts before the longer key: brand before
    // brandColor passes, the reverse does not.
    if (!first && !(previous < std::string_view(member.key()))) return false;
    previous = member.key();
    first = false;
    if (!sorted_everywhere(member.value())) return false;
  }
  return true;
}

// Returns a reference into the given contribution, so the caller has to keep that contribution in
// a named variable for as long as the manifest is used.
const bj::value& manifest_of(const catalog::ConnectorCatalogContribution& c, std::string_view id) {
  for (const auto& d : c.definitions) {
    if (d.id == id) return d.metadata_json;
  }
  // Records a failure but lets the function return, since a fatal assertion is not possible in a
  // function that returns a value. The caller gets a null value, on which a later member lookup
  // throws.
  ADD_FAILURE() << "no record " << id;
  static const bj::value none;
  return none;
}

TEST(LettersDghiCatalog, EveryRecordMatchesItsDefinition) {
  for (const Letter& l : kLetters) {
    const catalog::ConnectorCatalogContribution c = built(l.reg);
    const auto& rows = l.rows();
    // Fatal on purpose: the loop below indexes both lists with the same i, so unequal sizes would
    // read past the end of one of them.
    ASSERT_EQ(c.definitions.size(), rows.size()) << l.letter;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Expected& e = rows[i];
      const catalog::ConnectorDefinition& d = c.definitions[i];
      // Adds the provider id to each failure inside this pass of the loop, which is needed because
      // the same check lines run for all providers.
      SCOPED_TRACE(e.id);
      EXPECT_EQ(d.id, e.id);
      EXPECT_EQ(d.schema_version, 1u);
      EXPECT_EQ(d.display_name, e.name);
      EXPECT_EQ(
          d.summary,
          "Nuvra provider-pool read-only connector generated from nuvra.provider." + e.id + ".v1.");
      EXPECT_EQ(d.category, e.category);
      EXPECT_EQ(d.source_kind, "provider_pool");
      // An entry with its own connection starts out waiting for setup. The others show as
      // available, and these include both the catalog-only providers and the two Google reports.
      EXPECT_EQ(d.status, e.own_connection ? "not-configured" : "available");
      EXPECT_EQ(d.auth_type, e.auth);
      // Guards the indexing by action below. A mismatch ends the whole test, so the providers
      // after it are not checked in that run.
      ASSERT_EQ(d.capabilities.size(), e.actions.size());
      // Asks with a default request, so the expected result is the full list of operations.
      // Catalog-only providers are expected to answer as well; the result depends on the owner,
      // not on readiness.
      const auto listed = l.listing(e.id, {});
      // The two Google reports run on the Google connection and map no scopes of their own.
      EXPECT_EQ(listed.has_value(), e.owner == e.id);
      for (std::size_t a = 0; a < e.actions.size(); ++a) {
        const catalog::ConnectorActionDescriptor& action = d.capabilities[a];
        // The full id joins three parts, for example connection.datadog.monitor.list, while
        // capability_id keeps just the short action monitor.list.
        EXPECT_EQ(action.id, "connection." + e.id + "." + e.actions[a]);
        EXPECT_EQ(action.capability_id, e.actions[a]);
        EXPECT_EQ(action.title, e.titles[a]);
        EXPECT_EQ(action.execution_mode, "provider_pool_readonly");
        EXPECT_EQ(action.input_kind, e.input_kinds[a]);
        EXPECT_EQ(action.output_kind, e.output_kinds[a]);
        // Actions of catalog-only providers are still described in full, but they must not be
        // offered as a route.
        EXPECT_EQ(action.route_candidate, e.ready);
        // The listing has to agree with the catalog entry by entry, in the same order and with the
        // same titles. The check is skipped where no listing is expected, which the line above the
        // loop has already compared.
        if (listed) {
          ASSERT_EQ(listed->size(), e.actions.size());
          EXPECT_EQ(listed->at(a).operation, action.capability_id);
          EXPECT_EQ(listed->at(a).label, action.title);
          // The expectation uses the first resource kind for all of a provider's operations, so
          // both Datadog actions, including the log search, are listed under monitor.
          EXPECT_EQ(listed->at(a).resource, e.kinds[0]);
          EXPECT_EQ(listed->at(a).auth_kind, e.auth);
        }
      }
      ASSERT_EQ(d.resources.size(), e.kinds.size());
      for (std::size_t k = 0; k < e.kinds.size(); ++k) {
        EXPECT_EQ(d.resources[k].kind, e.kinds[k]);
        EXPECT_EQ(d.resources[k].title, e.kind_titles[k]);
        EXPECT_EQ(d.resources[k].count, 1u);
      }
      // Compared as exact text, so member order and the null href count too. The same text is
      // expected again on the app connections.
      EXPECT_EQ(to_json_text(d.surfaces), R"([{"kind":"app_connections","label":"App Connections",)"
                                          R"("pageId":"appConnections","href":null}])");
      EXPECT_TRUE(d.links.empty());
      // No connection is set up in a fresh catalog, so both counters are zero and lastSeenAt is
      // null. The capability count is the one part that varies: 2 for Datadog, 1 for Docker Hub.
      EXPECT_EQ(to_json_text(d.stats),
                R"({"configuredResources":0,"enabledResources":0,"capabilityCount":)" +
                    std::to_string(e.actions.size()) + R"(,"lastSeenAt":null})");
      EXPECT_EQ(d.tags, (Texts{"provider-pool", "read-only"}));
      EXPECT_EQ(d.notes, Texts{std::string(kGeneratedConnectorNote)});

      const bj::value& m = d.metadata_json;
      // Counts the top-level members so that an added or dropped one is noticed even if no line
      // below names it. A provider without an official base URL still carries that member, as
      // null, which keeps the count the same.
      EXPECT_EQ(m.as_object().size(), 21u);
      EXPECT_EQ(s(m.at("manifestId")), "nuvra.provider." + e.id + ".v1");
      EXPECT_EQ(s(m.at("manifestVersion")), e.version);
      // This is the version of the manifest layout, separate from the version of 1 checked on the
      // definition record above.
      EXPECT_EQ(m.at("schemaVersion"), 3);
      EXPECT_EQ(m.at("sourceMode"), "split");
      EXPECT_EQ(m.at("providerPool"), "nuvra");
      EXPECT_EQ(texts(m.at("aliases")), e.aliases);
      EXPECT_TRUE(m.at("variants").as_array().empty());
      EXPECT_EQ(s(m.at("brandColor")), e.color);
      EXPECT_EQ(s(m.at("brand").at("localAsset")), "/connection-brands/apps/" + e.asset);
      const std::string website(m.at("brand").at("websiteUrl").as_string());
      EXPECT_TRUE(website.starts_with("https://")) << website;
      EXPECT_EQ(s(m.at("brand").at("iconUrl")), website + "/favicon.ico");
      EXPECT_EQ(m.at("brand").at("faviconUrl"), m.at("brand").at("iconUrl"));
      EXPECT_EQ(s(m.at("packMetadata").at("tier")), e.tier);
      EXPECT_EQ(s(m.at("packMetadata").at("providerPack")), e.pack);
      EXPECT_EQ(m.at("packMetadata").at("distribution"), "bundled");
      EXPECT_EQ(s(m.at("auth").at("type")), e.auth);
      EXPECT_EQ(s(m.at("auth").at("label")), e.auth_label);
      // Checked in both directions: an oauth2 provider must have the block, and the other auth
      // types must not have one.
      EXPECT_EQ(m.at("auth").as_object().contains("oauth"), e.auth == "oauth2");
      // Keys and orders are read in array order and compared as whole lists, so a missing, extra
      // or moved form field fails here as well as a renamed one.
      EXPECT_EQ(member_of(m.at("connectionConfig"), "key"), e.config_keys);
      EXPECT_EQ(member_of(m.at("connectionConfig"), "order"), e.config_orders);
      EXPECT_EQ(member_of(m.at("credentialFields"), "key"), e.credential_keys);
      EXPECT_EQ(member_of(m.at("credentialFields"), "order"), e.credential_orders);
      EXPECT_EQ(s(m.at("connectionOwnerId")), e.owner);
      EXPECT_EQ(s(m.at("i18n").at("summaryKey")), "appConnections.providers." + e.id + ".summary");
      EXPECT_EQ(s(m.at("i18n").at("authHelpKey")),
                "appConnections.providers." + e.id + ".authHelp");
      // An api_key provider falls through to api_credential, so any new auth type would land there
      // too until it is given its own branch.
      const std::string mode = e.auth == "oauth2"    ? "byo_oauth"
                               : e.auth == "no_auth" ? "no_auth"
                                                     : "api_credential";
      // The default mode is also the single entry of deliveryModes, so the same word appears twice
      // in the expected text. The managed sign-in part is the same for all providers.
      EXPECT_EQ(json::write(m.at("authDelivery")),
                R"({"defaultMode":")" + mode + R"(","deliveryModes":[")" + mode +
                    R"("],"managedOAuth":{"availability":"unavailable","brokerAdapterId":null,)"
                    R"("supportedCustody":[]}})");
      const bj::value& maturity = m.at("providerMaturity");
      EXPECT_EQ(maturity.at("level"), e.ready ? "action_ready" : "catalog_only");
      // Ready ids take the provider id and the short action without the connection prefix, as in
      // datadog.log.search. They follow the order of the action list, so for Datadog monitor.list
      // comes first. The list stays empty for catalog-only providers.
      Texts ready;
      if (e.ready) {
        for (const std::string& a : e.actions) ready.push_back(e.id + "." + a);
      }
      EXPECT_EQ(texts(maturity.at("readyActionIds")), ready);
      // Tied to the level above: a ready provider has no blocker, and a catalog-only one has
      // exactly this single code.
      EXPECT_EQ(texts(maturity.at("blockerCodes")),
                e.ready ? Texts{} : Texts{"provider_custom_executor_unavailable"});
      EXPECT_EQ(maturity.at("certificationPolicy"), "versioned_90d");
      EXPECT_TRUE(maturity.at("certification").is_null());
      const bj::array& from = m.at("generatedFrom").as_array();
      // A ready provider has one path more, its recorded response, on top of the six that all
      // providers share. Being fatal, the check also ensures that the first and last elements read
      // below exist.
      ASSERT_EQ(from.size(), e.ready ? 7u : 6u);
      EXPECT_EQ(s(from[0]), "nuvra-desktop/src/domain/connectors/provider_pool/providers/" + e.id +
                                "/definition.json");
      // The position matters, not just the presence: the response path comes after the readiness
      // path, so the last element tells ready and catalog-only providers apart.
      EXPECT_TRUE(s(from.back())
                      .ends_with(e.ready ? "/fixtures/response.json" : "/fixtures/readiness.json"));
      // Holds for each credential field of each provider: it is masked as a password, marked
      // secret and never comes with a preset value. The loop simply does nothing for the Google
      // reports, which have no such fields.
      for (const bj::value& field : m.at("credentialFields").as_array()) {
        EXPECT_FALSE(field.as_object().contains("defaultValue"));
        EXPECT_EQ(field.at("secret"), true);
        EXPECT_EQ(field.at("type"), "password");
      }
      for (const bj::value& field : m.at("connectionConfig").as_array()) {
        EXPECT_EQ(field.at("secret"), false);
        // A default is optional, since Grafana Cloud gives an example instead. Where one exists
        // for baseUrl, it must equal the official address, so the form and the manifest cannot
        // drift apart. Databricks passes with its unfilled template in both places.
        if (field.at("key") == "baseUrl" && field.as_object().contains("defaultValue")) {
          EXPECT_EQ(field.at("defaultValue"), m.at("officialBaseUrl"));
        }
      }
    }
  }
}

TEST(LettersDghiCatalog, OwnConnectionsAddOneAppAndOneHandleWithSeparateCopies) {
  for (const Letter& l : kLetters) {
    // Not const, because the end of the loop changes two of its records on purpose.
    catalog::ConnectorCatalogContribution c = built(l.reg);
    // Keeps the row order, so entry i here must match instance i and handle i. The pointers stay
    // valid because the rows live in static storage.
    std::vector<const Expected*> own;
    for (const Expected& e : l.rows()) {
      if (e.own_connection) own.push_back(&e);
    }
    // Both lists are indexed with the same i below. For letter d this means 8 entries each out of
    // 19 providers.
    ASSERT_EQ(c.instances.size(), own.size()) << l.letter;
    ASSERT_EQ(c.resources.size(), own.size()) << l.letter;
    for (std::size_t i = 0; i < own.size(); ++i) {
      const Expected& e = *own[i];
      SCOPED_TRACE(e.id);
      const records::ConnectionInstance& app = c.instances[i];
      EXPECT_EQ(app.schema_version, 1u);
      EXPECT_EQ(app.id, "app:" + e.id);
      EXPECT_EQ(app.connector_id, e.id);
      EXPECT_EQ(app.kind, "app_connection");
      EXPECT_EQ(app.source_kind, "provider_pool");
      EXPECT_EQ(app.display_name, e.name);
      EXPECT_EQ(app.status, "not-configured");
      EXPECT_EQ(app.auth_kind, e.auth);
      EXPECT_EQ(app.config_summary, "Read-only provider-pool connector.");
      // One handle per connection is the rule here, so this count agrees with the resources list
      // having the same length as the instances list.
      EXPECT_EQ(app.resource_count, 1u);
      EXPECT_EQ(app.grant_count, 0u);
      EXPECT_EQ(app.capability_ids, e.actions);
      EXPECT_EQ(to_json_text(app.surfaces),
                R"([{"kind":"app_connections","label":"App Connections",)"
                R"("pageId":"appConnections","href":null}])");
      EXPECT_TRUE(app.links.empty());
      // An empty text stands for a time that has not been set, whereas the test fields below it
      // are optionals with no value.
      EXPECT_EQ(app.created_at, "");
      EXPECT_EQ(app.updated_at, "");
      EXPECT_FALSE(app.last_tested_at);
      EXPECT_FALSE(app.last_test_result);
      const records::ResourceHandle& r = c.resources[i];
      EXPECT_EQ(r.schema_version, 1u);
      // The handle id joins provider and kind, for example provider-pool:datadog:monitor, and
      // source_ref carries the same two parts in the form of an address.
      EXPECT_EQ(r.id, "provider-pool:" + e.id + ":" + e.kinds[0]);
      // This must repeat the id of the app entry above, since it is the link from the handle back
      // to its connection.
      EXPECT_EQ(r.instance_id, "app:" + e.id);
      EXPECT_EQ(r.connector_id, e.id);
      EXPECT_EQ(r.kind, e.kinds[0]);
      EXPECT_EQ(r.display_name, e.kind_titles[0]);
      EXPECT_EQ(r.status, "not-configured");
      EXPECT_EQ(r.capability_ids, e.actions);
      EXPECT_EQ(r.source_ref, "provider-pool://" + e.id + "/" + e.kinds[0]);
      const bj::value& record = manifest_of(c, e.id);
      EXPECT_EQ(app.metadata_json, record);
      EXPECT_EQ(r.metadata_json, record);
      // Needed besides the equality check above, because Boost.JSON treats objects with the same
      // members in another order as equal. The serialised text shows a difference in order as
      // well.
      EXPECT_EQ(bj::serialize(app.metadata_json), bj::serialize(record));
    }
    // A change to one copy shows in neither of the others.
    if (own.empty()) continue;
    // A real copy, not a reference. With a reference the later comparison would look at the same
    // value twice and could never fail.
    const bj::value before = manifest_of(c, own[0]->id);
    // Adds a top-level member that a manifest does not have there, since its managedOAuth sits
    // inside authDelivery. That makes its appearance in another copy a sure sign of shared data.
    c.instances[0].metadata_json.as_object()["managedOAuth"] = bj::object{{"x", 1}};
    c.resources[0].metadata_json.as_object()["brandColor"] = "#000000";
    // Covers both changes at once, because the definition would differ if either the app entry or
    // the handle shared its value. The next line then checks the handle against the change made to
    // the app entry.
    EXPECT_EQ(manifest_of(c, own[0]->id), before);
    EXPECT_FALSE(c.resources[0].metadata_json.as_object().contains("managedOAuth"));
  }
}

TEST(LettersDghiCatalog, RegistrationOrders) {
  // Collects the ids in stored order, so the comparisons below notice a swapped pair as well as a
  // missing entry.
  const auto ids = [](const catalog::ConnectorCatalogContribution& c) {
    Texts out;
    for (const auto& d : c.definitions) out.push_back(d.id);
    return out;
  };
  const catalog::ConnectorCatalogContribution d = built(&register_provider_pool_d);
  // Fixed, not sorted: "documenso" before "document360".
  EXPECT_EQ(ids(d), (Texts{"dailybot", "data247", "databricks", "datadog", "dingtalk_bot",
                           "discord", "dixa", "docker_hub", "docraptor", "docs_automator",
                           "docugenerate", "documenso", "document360", "docuseal", "docusign",
                           "dovetail", "drata", "dropbox", "dropbox_sign"}));
  // App entries follow the order of the definitions but leave out providers without a connection
  // of their own, so app:datadog comes first although three definitions precede it.
  Texts apps;
  for (const auto& i : d.instances) apps.push_back(i.id);
  EXPECT_EQ(apps, (Texts{"app:datadog", "app:discord", "app:docker_hub", "app:docugenerate",
                         "app:documenso", "app:docuseal", "app:docusign", "app:dropbox"}));
  EXPECT_EQ(ids(built(&register_provider_pool_g)),
            (Texts{"github", "gitlab", "gleap", "godial", "google_ads", "google_analytics",
                   "gorgias", "grafana_cloud", "greenhouse", "gusto"}));
  EXPECT_EQ(ids(built(&register_provider_pool_h)), (Texts{"heyy", "hubspot", "hunter"}));
  // A builder only appends: run after another letter, it leaves that letter's records alone.
  catalog::ConnectorCatalogContribution both = built(&register_provider_pool_d);
  register_provider_pool_g(both);
  // The sum is 19 from letter d and 10 from letter g. Being fatal, the check protects the fixed
  // indexes below.
  ASSERT_EQ(both.definitions.size(), 29u);
  // Index 18 is the last letter-d definition, dropbox_sign, and index 19 the first one from letter
  // g. Comparing the whole record shows that the second run did not alter it.
  EXPECT_EQ(both.definitions[18], d.definitions[18]);
  EXPECT_EQ(both.definitions[19].id, "github");
  // Letter d fills instances 0 to 7, so the first connection added by letter g is at index 8.
  EXPECT_EQ(both.instances[8].id, "app:github");
}

TEST(LettersDghiCatalog, ManifestsAreSortedAtEveryDepthWithDistinctFingerprints) {
  // A set drops duplicates, so comparing its size with the number of providers at the end shows
  // whether two manifests share a fingerprint.
  std::set<std::string> fingerprints;
  std::size_t providers = 0;
  for (const Letter& l : kLetters) {
    const catalog::ConnectorCatalogContribution c = built(l.reg);
    for (const auto& d : c.definitions) {
      SCOPED_TRACE(d.id);
      ++providers;
      EXPECT_TRUE(sorted_everywhere(d.metadata_json));
      // Whichever writer serialises it, the text is the same sorted one.
      const std::string text = bj::serialize(d.metadata_json);
      // bj::serialize writes members in stored order, so agreement between the two writers means
      // that neither has to reorder anything.
      EXPECT_EQ(text, json::write(d.metadata_json));
      // In sorted order aliases comes first, and sourceMode and variants come last. Checking both
      // ends of the text catches an added member that would sort outside them.
      EXPECT_TRUE(text.starts_with(R"({"aliases":[)")) << text;
      EXPECT_TRUE(text.ends_with(R"("sourceMode":"split","variants":[]})")) << text;
      const std::string fp(
          d.metadata_json.at("providerMaturity").at("manifestFingerprint").as_string());
      // The length and the character check together demand 64 lowercase hexadecimal digits.
      // Uppercase digits would fail, since the allowed set does not contain them.
      EXPECT_EQ(fp.size(), 64u);
      EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
      fingerprints.insert(fp);
    }
  }
  // The total is 19, 10, 3 and 1 for the four letters. It keeps the uniqueness check below from
  // passing on an incomplete set of providers.
  EXPECT_EQ(providers, 33u);
  EXPECT_EQ(fingerprints.size(), providers);
}

// Pins one complete manifest byte by byte, which covers what the field checks leave out, such as
// the documentation addresses, the help texts and the fingerprint. The aliases also show that
// non-ASCII text is written as it is, without escapes. Any intended change to Datadog's manifest
// has to be made here as well.
TEST(LettersDghiCatalog, DatadogsWholeManifest) {
  const catalog::ConnectorCatalogContribution c = built(&register_provider_pool_d);
  EXPECT_EQ(
      bj::serialize(manifest_of(c, "datadog")),
      R"({"aliases":["monitoring","logs","metrics","可观测"],)"
      R"("auth":{"label":"Datadog API key","secret":true,"type":"api_key"},)"
      R"("authDelivery":{"defaultMode":"api_credential","deliveryModes":["api_credential"],)"
      R"("managedOAuth":{"availability":"unavailable","brokerAdapterId":null,"supportedCustody":[]}},)"
      R"("brand":{"faviconUrl":"https://www.datadoghq.com/favicon.ico",)"
      R"("iconUrl":"https://www.datadoghq.com/favicon.ico",)"
      R"("localAsset":"/connection-brands/apps/datadog.svg","websiteUrl":"https://www.datadoghq.com"},)"
      R"("brandColor":"#632CA6",)"
      R"("connectionConfig":[{"defaultValue":"https://api.datadoghq.com",)"
      R"("description":"Base URL for Datadog API calls when the provider uses a tenant-specific endpoint.",)"
      R"("docSection":"connection","key":"baseUrl","optional":true,"order":10,"secret":false,)"
      R"("title":"Datadog base URL","type":"url"}],)"
      R"("connectionOwnerId":"datadog",)"
      R"("credentialFields":[{"description":"Read-only token used by Nuvra to call Datadog APIs through App Connections.",)"
      R"("docSection":"credential","key":"apiKey","optional":false,"order":1,"secret":true,)"
      R"("title":"Datadog API key","type":"password"},)"
      R"({"description":"Application key paired with the API key for read-only Datadog API access.",)"
      R"("docSection":"credential","key":"applicationKey","optional":false,"order":2,"secret":true,)"
      R"("title":"Datadog application key","type":"password"}],)"
      R"("docsConnect":"https://docs.datadoghq.com/account_management/api-app-keys/",)"
      R"("generatedFrom":["nuvra-desktop/src/domain/connectors/provider_pool/providers/datadog/definition.json",)"
      R"("nuvra-desktop/src/domain/connectors/provider_pool/providers/datadog/auth.json",)"
      R"("nuvra-desktop/src/domain/connectors/provider_pool/providers/datadog/actions.json",)"
      R"("nuvra-desktop/src/domain/connectors/provider_pool/providers/datadog/fixtures/selection.json",)"
      R"("nuvra-desktop/src/domain/connectors/provider_pool/providers/datadog/fixtures/failure.json",)"
      R"("nuvra-desktop/src/domain/connectors/provider_pool/providers/datadog/fixtures/readiness.json",)"
      R"("nuvra-desktop/src/domain/connectors/provider_pool/providers/datadog/fixtures/response.json"],)"
      R"("i18n":{"authHelpKey":"appConnections.providers.datadog.authHelp",)"
      R"("summaryKey":"appConnections.providers.datadog.summary"},)"
      R"("manifestId":"nuvra.provider.datadog.v1","manifestVersion":"0.3.0",)"
      R"("officialBaseUrl":"https://api.datadoghq.com",)"
      R"("packMetadata":{"distribution":"bundled","providerPack":"nuvra_commercial_apps_v1",)"
      R"("tier":"commercial_readonly_expansion_v1"},)"
      R"("providerMaturity":{"blockerCodes":[],"certification":null,"certificationPolicy":"versioned_90d",)"
      R"("level":"action_ready",)"
      R"("manifestFingerprint":"8066e60b1deccce8269507c7901345b26911e5d0da2699a3a5b029c8ece17ec8",)"
      R"("readyActionIds":["datadog.monitor.list","datadog.log.search"]},)"
      R"("providerPool":"nuvra","schemaVersion":3,)"
      R"("setupGuideUrl":"https://docs.datadoghq.com/api/latest/","sourceMode":"split","variants":[]})");
}

TEST(LettersDghiCatalog, ProvidersThatLeaveThePattern) {
  // These stay in scope for the whole test because the manifest references taken below point into
  // them.
  const catalog::ConnectorCatalogContribution d = built(&register_provider_pool_d);
  const catalog::ConnectorCatalogContribution g = built(&register_provider_pool_g);
  const catalog::ConnectorCatalogContribution i = built(&register_provider_pool_i);
  // The OAuth blocks: one host each for Discord, two for Dropbox with its offline parameter.
  EXPECT_EQ(
      bj::serialize(manifest_of(d, "discord").at("auth")),
      R"({"label":"Discord OAuth","oauth":{"authorizationUrl":"https://discord.com/api/oauth2/authorize",)"
      R"("pkce":"S256","refreshTokenUrl":"https://discord.com/api/oauth2/token",)"
      R"("scopeSeparator":" ","scopes":["identify","guilds"],)"
      R"("tokenAuthMethod":"client_secret_post","tokenRequestFormat":"form",)"
      R"("tokenUrl":"https://discord.com/api/oauth2/token"},"secret":true,"type":"oauth2"})");
  const bj::value& dropbox = manifest_of(d, "dropbox").at("auth").at("oauth");
  // One member more than the eight in Discord's block above. The authorizationParams member, which
  // Discord does not have, is checked next.
  EXPECT_EQ(dropbox.as_object().size(), 9u);
  // Dropbox issues a refresh token only when offline access is requested, so without this
  // parameter the connection could not renew its access token.
  EXPECT_EQ(bj::serialize(dropbox.at("authorizationParams")), R"({"token_access_type":"offline"})");
  EXPECT_EQ(dropbox.at("refreshTokenUrl"), dropbox.at("tokenUrl"));
  EXPECT_EQ(manifest_of(d, "dropbox").at("manifestVersion"), "0.2.0");
  // DocuSign's form numbers its fields 1 and 3; its website is not its API host.
  const bj::value& docusign = manifest_of(d, "docusign");
  EXPECT_EQ(docusign.at("connectionConfig").at(0).at("order"), 1);
  EXPECT_EQ(docusign.at("credentialFields").at(0).at("order"), 3);
  EXPECT_NE(docusign.at("brand").at("websiteUrl"), docusign.at("officialBaseUrl"));
  EXPECT_EQ(json::write(docusign.at("auth").at("oauth").at("scopes")),
            R"(["signature","extended"])");
  // Docker Hub: username first, without a default; the token is its only secret.
  const bj::value& hub = manifest_of(d, "docker_hub");
  // Compared as whole text, so a defaultValue would show up as an extra member. A user name has no
  // sensible preset, unlike the base URL that follows it.
  EXPECT_EQ(
      bj::serialize(hub.at("connectionConfig").at(0)),
      R"({"description":"Namespace owner used for the token exchange and repository listing.",)"
      R"("docSection":"connection","key":"username","optional":false,"order":1,"secret":false,)"
      R"("title":"Docker Hub username","type":"string"})");
  EXPECT_EQ(hub.at("connectionConfig").at(1).at("defaultValue"), hub.at("officialBaseUrl"));
  EXPECT_EQ(hub.at("brand").at("websiteUrl"), hub.at("officialBaseUrl"));
  // Catalog-only texts and templates kept as written.
  const bj::value& databricks = manifest_of(d, "databricks");
  // The braces are part of the expected value: the catalog keeps the template unfilled, both as
  // the official address and as the form's default.
  EXPECT_EQ(databricks.at("officialBaseUrl"), "https://{workspaceHost}");
  EXPECT_EQ(databricks.at("connectionConfig").at(0).at("defaultValue"), "https://{workspaceHost}");
  EXPECT_EQ(databricks.at("connectionConfig").at(0).at("description"),
            "Official, regional, workspace, or cluster Databricks base URL.");
  // The field title leaves out the word API, while the auth label of the same provider is
  // Databricks API credential, so the two texts cannot be derived from one another.
  EXPECT_EQ(databricks.at("credentialFields").at(0).at("title"), "Databricks credential");
  const bj::value& dixa = manifest_of(d, "dixa");
  EXPECT_EQ(dixa.at("auth").at("label"), "Dixa connection credential");
  EXPECT_EQ(dixa.at("credentialFields").at(0).at("description"),
            "Least-privilege credential for a future Dixa read-only executor.");
  const bj::value& drata = manifest_of(d, "drata");
  EXPECT_EQ(drata.at("connectionConfig").at(0).at("description"),
            "Official or account-specific Drata API base URL.");
  EXPECT_EQ(drata.at("credentialFields").at(0).at("description"),
            "Least-privilege read-only credential for Drata.");
  // The resource kind loses its underscore in the second alias, but the one taken from the action
  // signature_request.list keeps it and gives up just its dot.
  EXPECT_EQ(texts(manifest_of(d, "dropbox_sign").at("aliases")),
            (Texts{"dropbox sign", "signature request", "signature_request list"}));
  // The first alias follows the display name in lower case, not the id, which would have an
  // underscore.
  EXPECT_EQ(texts(manifest_of(d, "docs_automator").at("aliases"))[0], "docsautomator");

  // Google's two reports: ready on the Google connection, no credential, no entries.
  const bj::value& ads = manifest_of(g, "google_ads");
  // Two members go beyond the usual three: the owner of the connection and the route through an
  // existing adapter. The general test reads its three members by name, so it would not notice if
  // these were lost.
  EXPECT_EQ(bj::serialize(ads.at("packMetadata")),
            R"({"connectionOwnerId":"google","distribution":"bundled",)"
            R"("executionRoute":"existing_adapter","providerPack":"nuvra_use_case_apps_v1",)"
            R"("tier":"high_value_action_ready_v1"})");
  EXPECT_EQ(bj::serialize(ads.at("auth")),
            R"({"label":"Uses the existing Google Workspace connection","secret":false,)"
            R"("type":"no_auth"})");
  EXPECT_TRUE(ads.at("connectionConfig").as_array().empty());
  EXPECT_TRUE(ads.at("credentialFields").as_array().empty());
  // Uses the prefix, so it covers both reports and would also fail for any other Google entry that
  // gained a connection of its own in this letter.
  for (const auto& app : g.instances) EXPECT_FALSE(app.connector_id.starts_with("google"));
  // GitLab's OAuth block, sorted.
  EXPECT_EQ(bj::serialize(manifest_of(g, "gitlab").at("auth").at("oauth")),
            R"({"authorizationUrl":"https://gitlab.com/oauth/authorize","pkce":"S256",)"
            R"("refreshTokenUrl":"https://gitlab.com/oauth/token","scopeSeparator":" ",)"
            R"("scopes":["read_api"],"tokenAuthMethod":"client_secret_post",)"
            R"("tokenRequestFormat":"form","tokenUrl":"https://gitlab.com/oauth/token"})");
  // Grafana Cloud: no official base URL, an example in place of a default.
  const bj::value& grafana = manifest_of(g, "grafana_cloud");
  // The address differs for each customer's stack, so there is no common one to publish. The
  // member is still present, as null.
  EXPECT_TRUE(grafana.at("officialBaseUrl").is_null());
  // The example is shown in place of a defaultValue, and the field is not optional, so the user
  // has to supply the stack's own address.
  EXPECT_EQ(
      bj::serialize(grafana.at("connectionConfig").at(0)),
      R"({"description":"HTTPS URL for the Grafana Cloud stack, without an API path suffix.",)"
      R"("docSection":"advanced","example":"https://your-stack.grafana.net","key":"baseUrl",)"
      R"("optional":false,"order":1,"secret":false,"title":"Base URL","type":"url"})");
  // Gusto's OAuth endpoints are on another origin than its demo API.
  const bj::value& gusto = manifest_of(g, "gusto");
  // Tests that the token address does not begin with the API base address. Code that built the
  // sign-in address from the base URL would therefore be wrong for this provider.
  EXPECT_FALSE(std::string(gusto.at("auth").at("oauth").at("tokenUrl").as_string())
                   .starts_with(std::string(gusto.at("officialBaseUrl").as_string())));
  EXPECT_EQ(gusto.at("credentialFields").at(0).at("order"), 3);
  // GitHub and Greenhouse name no connection setting at all.
  EXPECT_TRUE(manifest_of(g, "github").at("connectionConfig").as_array().empty());
  // For these two the lists are empty rather than missing, so the field loops in the general test
  // can run over them without a special case.
  EXPECT_TRUE(manifest_of(g, "greenhouse").at("connectionConfig").as_array().empty());
  // Intercom: three regions, the default first; an access token, not an API key.
  const bj::value& intercom = manifest_of(i, "intercom");
  const bj::value& region = intercom.at("connectionConfig").at(0);
  // The order of the regions is part of the check, because the default is expected to be the first
  // entry.
  EXPECT_EQ(
      json::write(region.at("enum")),
      R"(["https://api.intercom.io","https://api.eu.intercom.io","https://api.au.intercom.io"])");
  EXPECT_EQ(region.at("defaultValue"), intercom.at("officialBaseUrl"));
  // Together with the line above, this ties three values to one: the default, the official base
  // URL and the first region. Changing the main region means changing all of them.
  EXPECT_EQ(region.at("defaultValue"), region.at("enum").at(0));
  EXPECT_EQ(intercom.at("credentialFields").at(0).at("key"), "accessToken");
  // Here the field title and the auth label are the same text, Intercom access token, which
  // Databricks above shows is not a general rule.
  EXPECT_EQ(intercom.at("credentialFields").at(0).at("title"), intercom.at("auth").at("label"));
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
