// GMime behind the mail connector: the outgoing plain-text message and the fields of a
// fetched one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/connectors/service/branches/mail_settings.h"

namespace nuvra::domain::connectors::service::branches {

struct OutgoingMail {
  Mailbox from;
  std::vector<Mailbox> to;
  std::vector<Mailbox> cc;
  std::optional<Mailbox> reply_to;
  std::string subject;
  std::string text;
  std::string message_id;  // without angle brackets
};

// The message with CR LF line ends, headers encoded where they need it; no Bcc header.
// None when GMime could not build it.
std::optional<std::string> build_outgoing_mail(const OutgoingMail& mail);

struct ParsedMail {
  std::string subject;
  std::optional<std::string> from_name;
  std::optional<std::string> from_address;
  std::optional<std::string> date_rfc3339;  // in the header's own offset
  std::string first_text;
};

// All empty when the bytes do not parse as a message.
ParsedMail parse_fetched_mail(std::string_view bytes);

}  // namespace nuvra::domain::connectors::service::branches
