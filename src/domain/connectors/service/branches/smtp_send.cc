// The SMTP send: EHLO, TLS (implicit, or STARTTLS that must succeed), AUTH, one envelope and
// the message. Where the dialogue broke decides the class: before the message went out
// nothing was sent; a refusal is the server's answer; a break after the message left may
// have delivered it.
#include <unistd.h>

#include <algorithm>

#include <boost/json.hpp>

#include "domain/connectors/service/branches/branch_support.h"
#include "domain/connectors/service/branches/mail_mime.h"
#include "domain/connectors/service/branches/mail_transport.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_helpers.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service::branches {

namespace bj = boost::json;

namespace {

// Every network step (the connect, each read, each write) has this long.
constexpr std::chrono::seconds kOperationLimit{30};
// The message goes out in pieces so that its limit is per write, not for the whole mail.
constexpr std::size_t kWritePiece = 64 * 1024;
constexpr std::size_t kMaxRecipients = 20;
constexpr std::size_t kMaxText = 1048576;

constexpr std::string_view kOutcomeUnknown =
    "[smtp_send_outcome_unknown] The mail server may have accepted the email; check the sent "
    "mail before sending again.";

std::unexpected<ExecutorFailure> failure(std::string text, DispatchClass dispatch_class) {
  return std::unexpected(ExecutorFailure{std::move(text), dispatch_class});
}

std::unexpected<ExecutorFailure> not_dispatched(std::string text) {
  return failure(std::move(text), DispatchClass::kNotDispatched);
}

std::unexpected<ExecutorFailure> input_invalid(std::string_view message) {
  return not_dispatched(format_with_owned_detail("smtp_input_invalid", message));
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

struct Reply {
  int code = 0;
  std::string last_line;
  std::vector<std::string> lines;  // texts after the code
};

// A transport failure of the dialogue, before the message went out.
std::unexpected<ExecutorFailure> transport_failure(const MailStreamError& error) {
  switch (error.kind) {
    case MailStreamError::Kind::kTimeout:
      return not_dispatched(
          format_with_owned_detail("smtp_timeout", "The mail server did not answer in time."));
    case MailStreamError::Kind::kTls:
      return not_dispatched(format_with_owned_detail(
          "smtp_tls_failed", "The secure connection failed. Check the security mode and port."));
    case MailStreamError::Kind::kUnreachable:
    case MailStreamError::Kind::kClosed:
      break;
  }
  return not_dispatched(format_with_owned_detail(
      "smtp_unreachable", "Could not reach the mail server. Check the server name and port."));
}

std::unexpected<ExecutorFailure> unreachable() {
  return not_dispatched(format_with_owned_detail(
      "smtp_unreachable", "Could not reach the mail server. Check the server name and port."));
}

// An answer the dialogue did not expect. Only an error reply is the server's refusal; any
// other code is a reply the client cannot use, before anything was sent.
std::unexpected<ExecutorFailure> refused(const Reply& reply) {
  if (reply.code < 400) return unreachable();
  if (reply.code == 530 || reply.code == 534 || reply.code == 535) {
    return failure(format_with_owned_detail(
                       "smtp_auth_failed",
                       fmt::format("The server refused the user name or password (SMTP {}). Many "
                                   "providers need an app password.",
                                   reply.code)),
                   DispatchClass::kDispatched);
  }
  return failure(
      format_with_owned_detail("smtp_rejected",
                               fmt::format("The mail server refused (SMTP {}).", reply.code)),
      DispatchClass::kDispatched);
}

MailDeadline after(std::chrono::steady_clock::duration d) {
  return std::chrono::steady_clock::now() + d;
}

MailResult<Reply> read_reply(MailStream& stream) {
  Reply reply;
  for (;;) {
    auto line = stream.read_line(after(kOperationLimit));
    if (!line) return std::unexpected(line.error());
    if (line->size() < 3 || !std::isdigit(static_cast<unsigned char>((*line)[0])) ||
        !std::isdigit(static_cast<unsigned char>((*line)[1])) ||
        !std::isdigit(static_cast<unsigned char>((*line)[2]))) {
      return std::unexpected(MailStreamError{MailStreamError::Kind::kClosed, "bad reply"});
    }
    reply.code = std::stoi(line->substr(0, 3));
    reply.lines.push_back(line->size() > 4 ? line->substr(4) : std::string());
    if (line->size() == 3 || (*line)[3] != '-') {
      reply.last_line = *line;
      return reply;
    }
  }
}

MailResult<void> write_all(MailStream& stream, std::string_view bytes) {
  while (!bytes.empty()) {
    const std::string_view piece = bytes.substr(0, kWritePiece);
    if (auto sent = stream.write(piece, after(kOperationLimit)); !sent) return sent;
    bytes.remove_prefix(piece.size());
  }
  return {};
}

MailResult<Reply> command(MailStream& stream, std::string_view text) {
  if (auto sent = write_all(stream, text); !sent) return std::unexpected(sent.error());
  return read_reply(stream);
}

// The AUTH mechanisms an EHLO answer offers, upper-cased.
std::vector<std::string> auth_mechanisms(const Reply& ehlo) {
  std::vector<std::string> out;
  for (const std::string& line : ehlo.lines) {
    const std::string upper = upper_ascii(line);
    if (!upper.starts_with("AUTH ") && !upper.starts_with("AUTH=")) continue;
    std::string_view rest = std::string_view(upper).substr(5);
    while (!rest.empty()) {
      const std::size_t space = rest.find(' ');
      std::string_view word = rest.substr(0, space);
      if (!word.empty()) out.emplace_back(word);
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
  }
  return out;
}

bool offers(const Reply& ehlo, std::string_view keyword) {
  for (const std::string& line : ehlo.lines) {
    const std::string upper = upper_ascii(line);
    if (upper == keyword || upper.starts_with(std::string(keyword) + " ")) return true;
  }
  return false;
}

// Lines beginning with "." get one more; every line ends CR LF; the final "." line follows.
std::string dot_stuffed(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 8);
  bool line_start = true;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (line_start && c == '.') out += '.';
    if (c == '\n' && (i == 0 || message[i - 1] != '\r')) out += '\r';
    out += c;
    line_start = c == '\n';
  }
  if (!line_start) out += "\r\n";
  out += ".\r\n";
  return out;
}

// The computer's name, or the loopback literal when it cannot be read or is no domain.
std::string ehlo_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0) {
    const std::string_view text(name);
    const bool usable =
        !text.empty() && text.front() != '.' && text.front() != '-' &&
        std::all_of(text.begin(), text.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
        });
    if (usable) return std::string(text);
  }
  return "[127.0.0.1]";
}

// Connected, greeted, on TLS as the security mode says and signed in.
std::expected<std::unique_ptr<MailStream>, ExecutorFailure> open_signed_in_smtp(
    const SmtpSettings& settings) {
  const bool implicit_tls = settings.security == SmtpSecurity::kSsl;
  auto connected =
      MailStream::connect(settings.host, settings.port, implicit_tls, after(kOperationLimit));
  if (!connected) return transport_failure(connected.error());
  std::unique_ptr<MailStream> owned = std::move(*connected);
  MailStream& stream = *owned;
  auto greeting = read_reply(stream);
  if (!greeting) return transport_failure(greeting.error());
  if (greeting->code != 220) return refused(*greeting);
  const std::string ehlo_line = "EHLO " + ehlo_name() + "\r\n";
  auto ehlo = command(stream, ehlo_line);
  if (!ehlo) return transport_failure(ehlo.error());
  if (ehlo->code != 250) return refused(*ehlo);
  if (!implicit_tls) {
    // The upgrade is required: a server that does not offer it is not sent the password.
    const auto tls_failed = [] {
      return not_dispatched(format_with_owned_detail(
          "smtp_tls_failed", "The secure connection failed. Check the security mode and port."));
    };
    if (!offers(*ehlo, "STARTTLS")) return tls_failed();
    auto start = command(stream, "STARTTLS\r\n");
    if (!start) return transport_failure(start.error());
    if (start->code != 220) return tls_failed();
    if (auto upgraded = stream.start_tls(after(kOperationLimit)); !upgraded) {
      return transport_failure(upgraded.error());
    }
    ehlo = command(stream, ehlo_line);
    if (!ehlo) return transport_failure(ehlo.error());
    if (ehlo->code != 250) return refused(*ehlo);
  }
  const std::vector<std::string> mechanisms = auth_mechanisms(*ehlo);
  const auto has = [&](std::string_view m) {
    return std::find(mechanisms.begin(), mechanisms.end(), m) != mechanisms.end();
  };
  // Signing in is required: a server that offers neither mechanism gets no mail.
  if (!has("PLAIN") && !has("LOGIN")) return unreachable();
  MailResult<Reply> auth;
  if (has("PLAIN")) {
    std::string plain;
    plain += '\0';
    plain += settings.username;
    plain += '\0';
    plain += settings.password;
    auth = command(stream, "AUTH PLAIN " + base64_encode(plain) + "\r\n");
  } else {
    auth = command(stream, "AUTH LOGIN\r\n");
    if (auth && auth->code == 334) {
      auth = command(stream, base64_encode(settings.username) + "\r\n");
    }
    if (auth && auth->code == 334) {
      auth = command(stream, base64_encode(settings.password) + "\r\n");
    }
  }
  if (!auth) return transport_failure(auth.error());
  if (auth->code != 235) return refused(*auth);
  return owned;
}

}  // namespace

std::expected<SmtpSendRecord, ExecutorFailure> send_smtp_message_with(const SmtpSettings& settings,
                                                                      const bj::value& input) {
  // All three lists are read first, so a bad Cc or Bcc address is reported without a To.
  auto to = read_email_recipients(input, {"/to", "/recipient", "/email"});
  if (!to) return not_dispatched(to.error().text());
  auto cc = read_email_recipients(input, {"/cc"});
  if (!cc) return not_dispatched(cc.error().text());
  auto bcc = read_email_recipients(input, {"/bcc"});
  if (!bcc) return not_dispatched(bcc.error().text());
  if (to->empty()) return input_invalid("message.send requires a recipient (to).");
  if (to->size() + cc->size() + bcc->size() > kMaxRecipients) {
    return input_invalid(fmt::format("At most {} recipients per email.", kMaxRecipients));
  }
  auto subject = json_first_string_of_keys(input, {"/subject", "/title"});
  if (!subject) return input_invalid("message.send requires a subject.");
  for (char& c : *subject) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  if (char_count(*subject) > 300) return input_invalid("The subject is too long.");
  auto text = json_first_string_of_keys(input, {"/text", "/message", "/content", "/body"});
  if (!text) return input_invalid("message.send requires text.");
  if (text->size() > kMaxText) return input_invalid("The email text is too long.");
  std::optional<Mailbox> reply_to;
  if (auto reply = json_first_string_of_keys(input, {"/replyTo", "/reply_to"})) {
    auto parsed = parse_mailbox(*reply, std::nullopt);
    if (!parsed) return not_dispatched(parsed.error().text());
    reply_to = std::move(*parsed);
  }
  const std::string domain = settings.from.address.substr(settings.from.address.rfind('@') + 1);
  OutgoingMail mail{
      settings.from, *to, *cc, reply_to, *subject, *text, new_uuid_v4() + "@" + domain};
  const std::optional<std::string> message = build_outgoing_mail(mail);
  if (!message) return input_invalid("The email could not be built.");

  auto opened = open_signed_in_smtp(settings);
  if (!opened) return std::unexpected(opened.error());
  MailStream& stream = **opened;
  auto mail_from = command(stream, "MAIL FROM:<" + settings.from.address + ">\r\n");
  if (!mail_from) return transport_failure(mail_from.error());
  if (mail_from->code != 250) return refused(*mail_from);
  for (const std::vector<Mailbox>* list : {&*to, &*cc, &*bcc}) {
    for (const Mailbox& rcpt : *list) {
      auto r = command(stream, "RCPT TO:<" + rcpt.address + ">\r\n");
      if (!r) return transport_failure(r.error());
      if (r->code != 250 && r->code != 251) return refused(*r);
    }
  }
  auto data = command(stream, "DATA\r\n");
  if (!data) return transport_failure(data.error());
  if (data->code != 354) return refused(*data);
  // From here on the server may hold the whole message.
  const auto unknown = [] {
    return failure(std::string(kOutcomeUnknown), DispatchClass::kOutcomeUnknown);
  };
  if (auto sent = write_all(stream, dot_stuffed(*message)); !sent) return unknown();
  auto final_reply = read_reply(stream);
  if (!final_reply) return unknown();
  if (final_reply->code >= 400) return refused(*final_reply);
  if (final_reply->code != 250) return unknown();
  (void)command(stream, "QUIT\r\n");

  SmtpSendRecord record;
  record.message_id = "<" + mail.message_id + ">";
  for (const Mailbox& m : *to) record.to.push_back(m.address);
  record.subject = *subject;
  record.text_length = char_count(*text);
  record.host = settings.host;
  // The code alone: the server's text (queue ids, spaces) is no safe public reference.
  record.reply = std::to_string(final_reply->code);
  return record;
}

Result<void> check_smtp_login(const SmtpSettings& settings) {
  auto opened = open_signed_in_smtp(settings);
  if (!opened) return fail(opened.error().message);
  auto noop = command(**opened, "NOOP\r\n");
  if (!noop || noop->code >= 400) {
    return fail(format_with_owned_detail("smtp_unreachable",
                                         "The mail server closed the connection after sign-in."));
  }
  auto quit = command(**opened, "QUIT\r\n");
  if (!quit) return fail(transport_failure(quit.error()).error().message);
  return {};
}

std::expected<SmtpSendRecord, ExecutorFailure> send_smtp_message(std::string_view instance_id,
                                                                 const bj::value& input) {
  auto settings = load_smtp_settings(instance_id);
  if (!settings) return not_dispatched(settings.error().text());
  return send_smtp_message_with(*settings, input);
}

}  // namespace nuvra::domain::connectors::service::branches
