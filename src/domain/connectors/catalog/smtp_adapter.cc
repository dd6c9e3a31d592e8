// The e-mail adapter's catalog. It reads only the registry: no network, no writes.
#include "domain/connectors/catalog/smtp_adapter.h"

#include <algorithm>
#include <limits>

#include <boost/json/array.hpp>

#include "domain/connectors/auth/auth_projection.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;

// This one text is the definition's id, the adapter and provider id in the metadata, and the
// filter that keeps other connectors' registry entries out of the mailbox numbering.
constexpr std::string_view kConnectorId = "smtp";
constexpr std::string_view kDefinitionName = "Email (IMAP/SMTP)";

// An id whose tail is not a number, such as "app:smtp:x9", gives no number;
// mail_connection_numbers then skips it.
std::optional<std::uint32_t> smtp_app_number(std::string_view id) {
  return parse_connection_number(id, kSmtpPrefix);
}

// The two variants differ only in "value", the mode preselected for a mailbox. "defaultValue"
// stays "ssl" in both.
bj::object build_security_choice(bool starttls) {
  return bj::object{
      {"value", starttls ? "starttls" : "ssl"},
      {"defaultValue", "ssl"},
      {"label", "SMTP security"},
      {"order", 7},
      {"options",
       bj::array{
           bj::object{{"value", "ssl"},
                      {"label", "SSL/TLS (465)"},
                      {"description", "Encrypted from the start. Most providers use port 465."}},
           bj::object{{"value", "starttls"},
                      {"label", "STARTTLS (587)"},
                      {"description",
                       "Connects, then must switch to encryption before signing in. "
                       "Usually port 587."}}}}};
}

// The form's fields and choices are the same for every mailbox: built once per process.
bj::object security_choice(bool starttls) {
  // Both objects are built on the first call, whichever mode is asked for, and are never deleted,
  // so no destructor runs on them at process exit. The caller gets a copy, which it can move into
  // its metadata without touching the shared one.
  static const bj::object* const kSsl = new bj::object(build_security_choice(false));
  static const bj::object* const kStarttls = new bj::object(build_security_choice(true));
  return starttls ? *kStarttls : *kSsl;
}

bj::array mailbox_connection_fields() {
  // The numbers 1, 2, 3, 5, 6 and 8 leave two gaps on purpose: 4 is the password in
  // mailbox_credential_fields and 7 is the security choice. A new field has to fit into this
  // sequence across all three places.
  static const bj::array* const kFields = new bj::array{
      connect_form_field("fromAddress", "text", "Email address", "you@example.com", false, 1,
                         false),
      connect_form_field("fromName", "text", "Sender name", "Shown to recipients", true, 2, false),
      connect_form_field("username", "text", "User name", "Empty: the email address", true, 3,
                         false),
      connect_form_field("host", "text", "SMTP server (send)", "smtp.example.com", false, 5, false),
      connect_form_field("port", "text", "SMTP port", "Empty: 465 for SSL, 587 for STARTTLS", true,
                         6, false),
      connect_form_field("imapHost", "text", "IMAP server (receive)",
                         "imap.example.com (port 993)", true, 8, false)};
  return *kFields;
}

bj::array mailbox_credential_fields() {
  // The final true marks the field as secret; the connection fields pass false there. The password
  // is kept in a list of its own, apart from the plain settings.
  static const bj::array* const kFields =
      new bj::array{connect_form_field("password", "password", "Password or app password",
                                       "Not always your sign-in password", false, 4, true)};
  return *kFields;
}

// Builds the row both for a configured mailbox and for the next free number. The id is all that
// tells them apart: what the registry holds under it decides the texts, the status and the
// capabilities.
ConnectionInstance mailbox_entry(const ProjectionContext& context,
                                 const ConnectorDefinition& record,
                                 const std::vector<std::string>& capabilities,
                                 const std::string& id) {
  // Decided once and reused below, so that the name, summary, status, capabilities and metadata of
  // a row cannot disagree.
  const bool configured = smtp_connection_configured(context.registry, id);
  std::optional<std::string> from;
  std::string imap_host;
  // Only a view of the snapshot's text: it is valid while the registry entry stays unchanged,
  // which covers its one use in the metadata below.
  std::optional<std::string_view> token_type;
  // With no entry, or an entry without a snapshot, the address, IMAP server and token type stay
  // empty. That is the usual case for the next free number.
  if (auto it = context.registry.connections.find(id);
      it != context.registry.connections.end() && it->second.auth) {
    const auth::ConnectionAuthSnapshot& snapshot = *it->second.auth;
    if (auto f = snapshot.connection_config.find("fromAddress");
        f != snapshot.connection_config.end()) {
      from = f->second;
    }
    if (auto h = snapshot.connection_config.find("imapHost");
        h != snapshot.connection_config.end()) {
      // Trimming makes a blank server count as none, which matters for the search capability
      // below.
      imap_host = std::string(trim(h->second));
    }
    if (snapshot.token_type) token_type = *snapshot.token_type;
  }
  // A stored address is not enough: while the connection is not configured, the row keeps the
  // general name and "smtpFrom" is null.
  const std::optional<std::string> shown_from =
      configured && from ? from : std::optional<std::string>();
  const std::string display_name =
      shown_from ? "Email \xC2\xB7 " + *shown_from : std::string(kDefinitionName);
  std::vector<std::string> caps = capabilities;
  // Searching goes through IMAP, so a configured mailbox with no IMAP server offers "message.send"
  // alone. A row that is not configured keeps both, since its server is not known yet.
  if (configured && imap_host.empty()) {
    caps.erase(std::remove(caps.begin(), caps.end(), "message.search"), caps.end());
  }
  bj::value api_key = auth::connection_auth_snapshot_json(context.registry, id, kConnectorId,
                                                          display_name, "api-key");
  // The row's own rule replaces the projection's view of "connected": an entry that is connected
  // but has no "fromAddress" reports false here, in step with "configured".
  if (bj::object* o = api_key.if_object()) (*o)["connected"] = configured;
  // Keys in ascending order.
  bj::object metadata{
      {"adapterId", kConnectorId},
      {"apiKey", std::move(api_key)},
      {"apiKeyTokenType", security_choice(is_starttls_mode(token_type))},
      {"baseUrlInput", false},
      {"configured", configured},
      {"connectionConfig", mailbox_connection_fields()},
      {"credentialFields", mailbox_credential_fields()},
      {"formHint",
       "Find these in your mail provider's SMTP and IMAP settings. Many providers (QQ, 163, "
       "Outlook, iCloud) need an app password or authorization code instead of your sign-in "
       "password, and IMAP turned on. Leave IMAP empty to only send. Nuvra keeps the password and "
       "never shows it to assistants."},
      {"formLayout", "labeled"},
      {"i18n", bj::object{{"configSummaryKey", configured ? "appConnections.auth.secretStored"
                                                          : "appConnections.auth.secretMissing"}}},
      {"namedCredentialInput", true},
      {"projectionManaged", true},
      {"providerId", kConnectorId},
      {"schemaVersion", 1},
      {"smtpFrom", shown_from ? bj::value(*shown_from) : bj::value(nullptr)},
  };
  // The capabilities and metadata belong to this row and are moved. The record is only read,
  // because the rows that follow need its surfaces and links too.
  return new_connector_app_entry(id, kConnectorId, "app", record.source_kind, display_name,
                                 configured ? "configured" : "not-configured", "api-key",
                                 configured ? "Password saved in Nuvra" : "Not connected", 0,
                                 std::move(caps), record.surfaces, record.links,
                                 std::move(metadata));
}

// Keeps no state: each call works from the context it is given, through the free functions of this
// namespace.
class SmtpAdapter final : public ConnectorAdapter {
 public:
  std::string_view id() const override { return kConnectorId; }
  ConnectorCatalogContribution catalog(const ProjectionContext& context) const override {
    return build_smtp_catalog(context);
  }
  // The rows come from the registry alone, but for whether a refresh authorization has run out.
  std::optional<std::string> catalog_cache_key(const ProjectionContext& context) const override {
    return auth::refresh_expiry_marks(context.registry);
  }
  std::optional<records::ConnectionTestResult> check_configuration(
      const ProjectionContext& context,
      const records::ConnectionInstance& instance) const override {
    // No result means that no check was made: the instance belongs to another connector, or the
    // context carries no mail test to call.
    if (instance.connector_id != kConnectorId || !context.mail_connection_test) {
      return std::nullopt;
    }
    return context.mail_connection_test(instance);
  }
};

}  // namespace

bool is_starttls_mode(std::optional<std::string_view> token_type) {
  // The comparison is case-sensitive: " starttls " matches and "STARTTLS" does not. A missing
  // token type gives false, so the form preselects "ssl".
  return token_type && trim(*token_type) == "starttls";
}

bool smtp_connection_configured(const auth::ConnectionAuthRegistry& registry,
                                std::string_view instance_id) {
  // The connector id is part of the check, so an "app:smtp:" entry that belongs to another
  // connector does not count as a mailbox.
  return secret_connection_ready(registry, instance_id, kConnectorId, {"host", "fromAddress"});
}

// Mailboxes that are not configured are included, so their numbers stay taken. The result follows
// the registry's order and can be empty.
std::vector<std::uint32_t> mail_connection_numbers(const auth::ConnectionAuthRegistry& registry) {
  std::vector<std::uint32_t> out;
  for (const auto& [id, entry] : registry.connections) {
    if (entry.connector_id != kConnectorId) continue;
    if (auto n = smtp_app_number(id)) out.push_back(*n);
  }
  return out;
}

ConnectorCatalogContribution build_smtp_catalog(const ProjectionContext& context) {
  const std::vector<std::uint32_t> numbers = mail_connection_numbers(context.registry);
  // One past the highest number, without filling gaps: 1 and 7 give 8, not 2. The sum is made in
  // 64 bits because 4294967295 + 1 would wrap to 0 in 32 bits and get past the limit check below.
  const std::uint64_t next =
      numbers.empty() ? 1 : std::uint64_t{*std::max_element(numbers.begin(), numbers.end())} + 1;
  std::vector<std::string> configured;
  // This goes over the whole registry rather than the numbers found above, so a configured mailbox
  // with an id such as "app:smtp:x9" still gets its row.
  for (const auto& [id, entry] : context.registry.connections) {
    if (smtp_connection_configured(context.registry, id)) configured.push_back(id);
  }
  // The order is that of text, not of numbers: "app:smtp:10" comes before "app:smtp:2".
  std::sort(configured.begin(), configured.end());

  // The second argument of each action is the capability id that the rows list, and mailbox_entry
  // removes "message.search" by that exact text. Renaming it here alone would leave search on
  // mailboxes that cannot receive.
  std::vector<ConnectorActionDescriptor> actions = {
      new_action_descriptor("smtp.message-send", "message.send", "Send an email", "smtp", "message",
                            "receipt", true),
      new_action_descriptor("smtp.message-search", "message.search",
                            "Search the inbox (IMAP, read-only)", "imap", "query",
                            "message-results", true),
  };
  // One configured mailbox is enough for the definition to read "configured". The 2 in the stats
  // is the number of actions above, written by hand, and has to change with them.
  ConnectorDefinition record = new_provider_catalog_record(
      kConnectorId, kDefinitionName,
      "Send and read email in your own mailbox (Outlook, QQ, 163, iCloud, a company "
      "server\xE2\x80\xA6) with its SMTP and IMAP settings.",
      "communication", "provider-api", configured.empty() ? "available" : "configured", "api-key",
      std::move(actions), {},
      {new_app_connections_group("page", "App Connections", "appConnections")},
      {new_surface_link("Open App Connections", "appConnections")},
      ConnectorDefinitionStats{0, 0, 2, std::nullopt}, {"email", "smtp", "mail", "outlook", "imap"},
      {"Each mailbox is its own connection; connect another one for a second address.",
       "Sending is a write: it needs a grant and asks for approval.",
       "Reading the inbox (IMAP) is read-only and never marks mail as read.",
       "Testing the connection signs in and sends nothing."});
  // Taken from the record because the actions have been moved into it by now.
  const std::vector<std::string> capabilities = collect_distinct_action_values(record.capabilities);

  ConnectorCatalogContribution out;
  for (const std::string& id : configured) {
    out.instances.push_back(mailbox_entry(context, record, capabilities, id));
  }
  // Past the largest 32-bit number there is no id to offer.
  if (next <= std::numeric_limits<std::uint32_t>::max()) {
    out.instances.push_back(mailbox_entry(context, record, capabilities,
                                          std::string(kSmtpPrefix) + std::to_string(next)));
  }
  // The record is moved last: each mailbox_entry call above still reads its source kind, surfaces
  // and links.
  out.definitions.push_back(std::move(record));
  return out;
}

std::unique_ptr<ConnectorAdapter> make_smtp_adapter() { return std::make_unique<SmtpAdapter>(); }

}  // namespace nuvra::domain::connectors::catalog
