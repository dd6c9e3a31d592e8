// E-mail connection settings.
#include "domain/connectors/service/branches/mail_settings.h"

#include <arpa/inet.h>

#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/service/branches/branch_support.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service::branches {

namespace {

// Turns the stored values of one e-mail connection into checked settings. load_smtp_settings finds
// the registry entry, reads its secret and hands the plain values to smtp_settings_from_values,
// which does the checking through parse_mailbox, parse_imap_server and the small text helpers.
// Checks run in a fixed order and the first failure is returned, so a caller sees one problem at a
// time. A bad value gives a config or address error, while a missing connection or password asks
// for a new sign-in.
auto config_invalid(std::string_view message) {
  return fail(format_with_owned_detail("smtp_config_invalid", message));
}

// Returns a view into the map's own string, so the map must outlive the result. A missing key and
// an empty value both come back as empty text, and callers treat them alike.
std::string_view config_text(const std::map<std::string, std::string>& config,
                             std::string_view key) {
  auto it = config.find(std::string(key));
  return it == config.end() ? std::string_view() : std::string_view(it->second);
}

// Decimal 1..65535 with an optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // One sign is dropped, so "+993" gives 993, while "++993" still has a sign left and fails the
  // digit loop.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto number = parse_decimal_u32(text);
  // The range is tested on the 32-bit number before the narrowing cast; 65536 would otherwise wrap
  // to 0.
  if (!number || *number < 1 || *number > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*number);
}

// Brings a host to one form for the checks that follow: " Mail.Example.COM. " becomes
// "mail.example.com". Text made only of dots becomes empty, which both callers refuse. The later
// character tests accept lowercase letters only, so they rely on this step.
std::string normalized_host(std::string_view text) {
  std::string_view host = trim(text);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return ascii_lowercase(host);
}

bool is_atext(unsigned char c) {
  // This test also keeps bytes above 0x7F away from std::isalnum, whose result for them depends on
  // the locale.
  if (c >= 0x80) return true;  // internationalized addresses
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// Checks the part before the "@": runs of allowed characters joined by single dots. "ann.lee"
// passes; ".ann", "ann." and "ann..lee" do not.
bool is_dot_atom(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  char previous = 0;
  for (char c : text) {
    if (c == '.') {
      if (previous == '.') return false;
    } else if (!is_atext(static_cast<unsigned char>(c))) {
      return false;
    }
    previous = c;
  }
  return true;
}

bool is_domain(std::string_view domain) {
  if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') {
    std::string inner(domain.substr(1, domain.size() - 2));
    unsigned char probe[16];
    if (inner.starts_with("IPv6:")) return ::inet_pton(AF_INET6, inner.c_str() + 5, probe) == 1;
    return ::inet_pton(AF_INET, inner.c_str(), probe) == 1;
  }
  if (domain.empty() || domain.size() > 253) return false;
  std::size_t start = 0;
  // The loop uses <= so that a trailing dot is noticed: for "a." the second pass starts at 2,
  // equal to the size, finds an empty label and fails. For "a.b" start goes 0, 2, 4 and the loop
  // ends.
  while (start <= domain.size()) {
    std::size_t end = domain.find('.', start);
    if (end == std::string_view::npos) end = domain.size();
    std::string_view label = domain.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (unsigned char c : label) {
      // Bytes from 0x80 up are let through, which admits internationalized domain names in UTF-8.
      if (c < 0x80 && !std::isalnum(c) && c != '-') return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

bool is_email_address(std::string_view address) {
  const std::size_t at = address.rfind('@');
  // The index of the "@" is also the length of the local part, so this allows 1 to 64 bytes before
  // it. Splitting at the last "@" leaves an earlier one in the local part, where is_dot_atom
  // refuses it: "a@b@c" fails on "a@b".
  if (at == std::string_view::npos || at == 0 || at > 64 || address.size() > 254) return false;
  return is_dot_atom(address.substr(0, at)) && is_domain(address.substr(at + 1));
}

Result<Mailbox> parse_mailbox(std::string_view address,
                              std::optional<std::string_view> display_name) {
  const std::string_view trimmed = trim(address);
  // Tested before the address grammar so that text with control characters gets a message that
  // does not repeat it; the next failure does quote its input.
  if (has_control_character(trimmed)) {
    return fail(format_with_owned_detail("smtp_address_invalid", "An email address is invalid."));
  }
  if (!is_email_address(trimmed)) {
    return fail(format_with_owned_detail("smtp_address_invalid",
                                         fmt::format("Not an email address: {}", trimmed)));
  }
  Mailbox mailbox{std::string(trimmed), std::nullopt};
  // A blank name counts as no name, leaving display_name unset rather than empty.
  if (display_name && !is_blank(*display_name)) {
    std::string name(trim(*display_name));
    for (char& c : name) {
      // A raw line break in a name could start a new header line in a message. Each character is
      // replaced singly, so "Ann\r\nLee" ends up with two spaces.
      if (c == '\r' || c == '\n') c = ' ';
    }
    mailbox.display_name = std::move(name);
  }
  return mailbox;
}

Result<ImapServer> parse_imap_server(std::string_view text) {
  const std::string_view whole = trim(text);
  std::string_view host_part = whole;
  std::uint16_t port = 993;
  const std::size_t colon = whole.rfind(':');
  // Only a lone colon separates a port. "imap.example.com:143" splits into host and 143, while
  // "::1" has an earlier colon, stays whole and is then refused by the host character check.
  if (colon != std::string_view::npos &&
      whole.substr(0, colon).find(':') == std::string_view::npos) {
    auto parsed = parse_port(whole.substr(colon + 1));
    if (!parsed) return config_invalid("The IMAP port should be a number such as 993.");
    port = *parsed;
    host_part = whole.substr(0, colon);
  }
  std::string host = normalized_host(host_part);
  bool ok = !host.empty() && host.size() <= 253;
  for (char c : host) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-');
  }
  if (!ok) return config_invalid("The IMAP server should be a host name such as imap.example.com.");
  return ImapServer{std::move(host), port};
}

Result<SmtpSettings> smtp_settings_from_values(std::optional<std::string_view> token_type,
                                               const std::map<std::string, std::string>& config,
                                               std::optional<std::string> password) {
  SmtpSettings settings;
  std::string host = normalized_host(config_text(config, "host"));
  // Colons and brackets pass here only so that an IPv6 literal can reach the stricter steps below.
  bool ok = !host.empty() && host.size() <= 253;
  for (char c : host) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == ':' || c == '[' || c == ']');
  }
  while (ok && host.starts_with('[')) host.erase(0, 1);
  while (ok && host.ends_with(']')) host.pop_back();
  if (ok && host.find(':') != std::string::npos) {
    // Only an IPv6 literal may hold a colon; "host:port" is refused.
    unsigned char probe[16];
    ok = ::inet_pton(AF_INET6, host.c_str(), probe) == 1;
  }
  // Looks again for an empty host because removing brackets can use up the text, as with "[]". A
  // bracket left in the middle is refused too, while "[::1]" has become "::1" by now.
  if (!ok || host.empty() || host.find_first_of("[]") != std::string::npos) {
    return config_invalid(
        "The SMTP server should be a host name such as smtp.example.com, without https:// or a "
        "port.");
  }
  settings.host = std::move(host);
  settings.security =
      catalog::is_starttls_mode(token_type) ? SmtpSecurity::kStarttls : SmtpSecurity::kSsl;
  const std::string_view port_text = trim(config_text(config, "port"));
  if (port_text.empty()) {
    // The default follows the security mode, which is why security is set before the port is read.
    settings.port = settings.security == SmtpSecurity::kStarttls ? 587 : 465;
  } else {
    auto port = parse_port(port_text);
    if (!port) return config_invalid("The port should be a number such as 465 or 587.");
    settings.port = *port;
  }
  std::optional<std::string_view> from_name;
  if (config.contains("fromName")) from_name = config_text(config, "fromName");
  NUVRA_TRY_ASSIGN(settings.from, parse_mailbox(config_text(config, "fromAddress"), from_name));
  const std::string_view username = trim(config_text(config, "username"));
  // Without a user name the sender's address signs in, so settings.from must already be parsed
  // here.
  settings.username = username.empty() ? settings.from.address : std::string(username);
  const std::string_view imap = trim(config_text(config, "imapHost"));
  if (!imap.empty()) NUVRA_TRY_ASSIGN(settings.imap, parse_imap_server(imap));
  // Checked last, so that a wrong host or address is reported before the user is asked to sign in
  // again.
  if (!password || password->empty()) {
    return fail(format_with_owned_detail(
        "connection_reauth_required",
        "The email password is missing; connect this email account again."));
  }
  settings.password = std::move(*password);
  return settings;
}

Result<SmtpSettings> load_smtp_settings(std::string_view instance_id) {
  const auth::ConnectionAuthRegistryLocation location =
      auth::resolve_connection_auth_registry_path();
  NUVRA_TRY_LET(auth::ConnectionAuthRegistry registry,
                auth::load_connection_auth_registry(location));
  auto it = registry.connections.find(std::string(instance_id));
  // An id that belongs to a different connector is answered exactly like an unknown one.
  if (it == registry.connections.end() || it->second.connector_id != "smtp") {
    return fail(format_with_owned_detail("connection_reauth_required",
                                         "Connect this email account again in App Connections."));
  }
  const auth::ConnectionAuthState& state = it->second;
  // Stays unset when there is no secret reference, no secret or no "password" value;
  // smtp_settings_from_values turns all three into connection_reauth_required.
  std::optional<std::string> password;
  if (state.auth && state.auth->secret_ref) {
    NUVRA_TRY_LET(auto secret, auth::read_connection_secret(state.instance_id, state.generation,
                                                            *state.auth->secret_ref));
    if (secret) {
      if (auto p = secret->credential_values.find("password");
          p != secret->credential_values.end()) {
        password = p->second;
      }
    }
  }
  // Stands in for the configuration of an entry without auth data. Its lookups find no host, so
  // such an entry fails with smtp_config_invalid before the password is considered.
  static const std::map<std::string, std::string> kNone;
  std::optional<std::string_view> token_type;
  if (state.auth && state.auth->token_type) token_type = *state.auth->token_type;
  return smtp_settings_from_values(token_type, state.auth ? state.auth->connection_config : kNone,
                                   std::move(password));
}

}  // namespace nuvra::domain::connectors::service::branches
