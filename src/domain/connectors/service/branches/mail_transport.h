// The mail work behind the "smtp" connector: recipients, the SMTP send, the IMAP search
// request and the read-only IMAP search (EXAMINE, UID SEARCH, UID FETCH of BODY.PEEK).
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/fwd.hpp>

#include "domain/connectors/service/action_types.h"
#include "domain/connectors/service/branches/mail_settings.h"
#include "domain/connectors/service/branches/mail_stream.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::service::branches {

// The recipients of the first pointer that gives at least one string (a string, or the
// strings of an array), each parsed as an address list.
Result<std::vector<Mailbox>> read_email_recipients(
    const boost::json::value& input, std::initializer_list<std::string_view> pointers);

struct SmtpSendRecord {
  std::string message_id;
  std::vector<std::string> to;
  std::string subject;
  std::size_t text_length = 0;
  std::string host;
  // The three-digit code of the server's final answer to the message ("250").
  std::string reply;
};

// Blocking. Failures carry their dispatch class: 0 before the message went out, 1 for a
// refusal of the server, 2 when the message may have been accepted.
std::expected<SmtpSendRecord, ExecutorFailure> send_smtp_message_with(
    const SmtpSettings& settings, const boost::json::value& input);
// Signs in and says NOOP and QUIT; nothing is sent.
Result<void> check_smtp_login(const SmtpSettings& settings);
// Signs in, opens INBOX read-only and signs out, all before `deadline`.
Result<void> check_imap_login(const SmtpSettings& settings, const ImapServer& server,
                              MailDeadline deadline);
// The mailbox check of the connection test: check_imap_login within `limit`, on a thread of
// its own that owns the session and its copies of the settings; the caller waits for it.
// "[smtp_imap_not_configured] No IMAP server is set." without an IMAP server.
Result<void> run_imap_check(const SmtpSettings& settings, std::chrono::milliseconds limit);
// The same after loading the connection's settings.
std::expected<SmtpSendRecord, ExecutorFailure> send_smtp_message(std::string_view instance_id,
                                                                 const boost::json::value& input);

struct ImapSearchRequest {
  std::string folder = "INBOX";
  std::chrono::year_month_day since;
  std::optional<std::string> from;
  std::optional<std::string> query;
  bool unread_only = false;
  std::uint32_t limit = 8;
};

// `today` is the local calendar date.
Result<ImapSearchRequest> parse_imap_search_request(const boost::json::value& input,
                                                    std::chrono::year_month_day today);
// The criteria after "UID SEARCH ".
std::string build_imap_search_criteria(const ImapSearchRequest& request, bool server_text);
std::string quote_imap_string(std::string_view text);
// White space runs made one blank; longer than `max_chars`: cut and "…" appended.
std::string collapse_text(std::string_view text, std::size_t max_chars);
// {"messageId", "subject", "from", "date", "unread", "snippet"} of a fetched message.
boost::json::object mail_message_record(std::optional<std::uint32_t> uid_validity,
                                        std::uint32_t uid, bool unread, std::string_view bytes);
bool mail_message_matches(const boost::json::object& record, const ImapSearchRequest& request);

struct ImapSearchAnswer {
  boost::json::array messages;
  bool filtered_locally = false;
};
// The whole search before `deadline`; an expired deadline gives the smtp_timeout text.
Result<ImapSearchAnswer> run_imap_search(const SmtpSettings& settings, const ImapServer& server,
                                         const ImapSearchRequest& request, MailDeadline deadline);

// "## subject\nFrom: from\nsnippet" per message, joined by a blank line.
std::string render_email_search_blocks(const boost::json::array& messages);

}  // namespace nuvra::domain::connectors::service::branches
