// The settings of one e-mail connection (connector "smtp"): the SMTP server, the sender, the
// sign-in and the optional IMAP server, read from the connection's registry entry (its
// configuration values, the password secret and the security mode kept as the token type).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "domain/connectors/catalog/smtp_adapter.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::service::branches {

struct Mailbox {
  std::string address;
  std::optional<std::string> display_name;
};

enum class SmtpSecurity { kSsl, kStarttls };

struct ImapServer {
  std::string host;
  std::uint16_t port = 993;
};

struct SmtpSettings {
  std::string host;
  std::string username;
  std::string password;
  Mailbox from;
  std::optional<ImapServer> imap;
  std::uint16_t port = 465;
  SmtpSecurity security = SmtpSecurity::kSsl;
};

// One bare address ("local@domain"), with an optional display name whose line breaks become
// spaces.
Result<Mailbox> parse_mailbox(std::string_view address,
                              std::optional<std::string_view> display_name);
// The address grammar alone (no trimming, no control-character check).
bool is_email_address(std::string_view address);

// "host" or "host:port" (port 993 by default).
Result<ImapServer> parse_imap_server(std::string_view text);

// Blocking: reads the registry and the vault.
Result<SmtpSettings> load_smtp_settings(std::string_view instance_id);
// The checks alone, over the stored values.
Result<SmtpSettings> smtp_settings_from_values(std::optional<std::string_view> token_type,
                                               const std::map<std::string, std::string>& config,
                                               std::optional<std::string> password);

}  // namespace nuvra::domain::connectors::service::branches
