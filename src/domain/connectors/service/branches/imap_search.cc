// The read-only IMAP search: one session (LOGIN, ID), EXAMINE, UID SEARCH (with a fallback that
// filters here when the server refuses the text criteria), one UID FETCH of BODY.PEEK, LOGOUT.
// Every port is TLS from the first byte: STARTTLS is not offered, so a plain-text port fails
// at the handshake.
#include <system_error>
#include <thread>

#include <boost/json.hpp>

#include "domain/connectors/service/branches/mail_mime.h"
#include "domain/connectors/service/branches/mail_transport.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service::branches {

namespace bj = boost::json;

namespace {

// Caps the TCP connect alone; open_imap_session takes whichever is earlier, this or the caller's
// deadline.
constexpr std::chrono::seconds kConnectLimit{15};
// Bytes asked for from each message. A longer mail arrives cut off here, so its later parts never
// reach the parser.
constexpr std::size_t kFetchBytes = 65536;
// How many of the newest UIDs are fetched when the text criteria are checked here. A match older
// than these is not found.
constexpr std::size_t kFallbackFetch = 60;

auto coded(std::string_view code, std::string_view message) {
  return fail(format_with_owned_detail(code, message));
}

auto timed_out() { return coded("smtp_timeout", "The IMAP server did not answer in time."); }
auto connection_failed() {
  return coded("smtp_unreachable", "The connection to the IMAP server failed.");
}

// One untagged response: its text with each literal left as "{n}", and the literals.
struct Untagged {
  std::string text;
  std::vector<std::string> literals;
};

struct Answer {
  enum class Status { kOk, kNo, kBad, kOther } status = Status::kOther;
  std::vector<Untagged> untagged;
};

// What went wrong with a command: the server's refusal, or the stream.
struct CommandFailure {
  bool refused = false;  // a tagged NO or BAD
  bool no = false;       // a tagged NO
  // Set when a read or write failed. With this empty and refused false, the command held a line
  // break or the tagged status was unknown.
  std::optional<MailStreamError> stream;
};

class ImapSession {
 public:
  explicit ImapSession(std::unique_ptr<MailStream> stream) : stream_(std::move(stream)) {}

  // A response line, with the literals it announces read in.
  MailResult<Untagged> read_response(MailDeadline deadline) {
    Untagged out;
    // A response may go on after a literal, so the loop reads lines until one announces none. "* 1
    // FETCH (UID 9 BODY[] {5}", five bytes, then ")" give the text "* 1 FETCH (UID 9 BODY[] {5})"
    // and one literal.
    for (;;) {
      auto line = stream_->read_line(deadline);
      if (!line) return std::unexpected(line.error());
      out.text += *line;
      // "{n}" or "{n+}" at the end announces n bytes that follow the line.
      if (!line->ends_with('}')) return out;
      const std::size_t open = line->rfind('{');
      if (open == std::string::npos) return out;
      std::string_view digits(*line);
      digits = digits.substr(open + 1, digits.size() - open - 2);
      if (digits.ends_with('+')) digits.remove_suffix(1);
      auto count = parse_decimal_u32(digits);
      if (!count) return out;
      // Read by count, not by line: a mail body has line breaks of its own, and its lines could
      // look like responses.
      auto bytes = stream_->read_bytes(*count, deadline);
      if (!bytes) return std::unexpected(bytes.error());
      out.literals.push_back(std::move(*bytes));
    }
  }

  std::expected<Answer, CommandFailure> run(std::string_view command, MailDeadline deadline) {
    // A line break would end the command early and make the rest a second one. The empty failure
    // returned here reads as a connection failure in classify.
    if (command.find_first_of("\r\n") != std::string_view::npos) {
      return std::unexpected(CommandFailure{});
    }
    // Tags run n1, n2 and on, and are compared with a space after them, so "n1 " does not match a
    // line tagged n10.
    const std::string tag = "n" + std::to_string(++counter_);
    if (auto sent = stream_->write(tag + " " + std::string(command) + "\r\n", deadline); !sent) {
      return std::unexpected(CommandFailure{false, false, sent.error()});
    }
    Answer answer;
    for (;;) {
      auto response = read_response(deadline);
      if (!response) return std::unexpected(CommandFailure{false, false, response.error()});
      if (response->text.starts_with(tag + " ")) {
        // "n1 OK done" gives "OK ", "n1 NO" gives "NO". The second test takes a bare "n1 OK"
        // without trailing text.
        const std::string status = response->text.substr(tag.size() + 1, 3);
        if (status == "OK " || response->text.substr(tag.size() + 1) == "OK") {
          answer.status = Answer::Status::kOk;
          return answer;
        }
        const bool refused = status.starts_with("NO") || status.starts_with("BAD");
        answer.status = status.starts_with("NO")    ? Answer::Status::kNo
                        : status.starts_with("BAD") ? Answer::Status::kBad
                                                    : Answer::Status::kOther;
        return std::unexpected(
            CommandFailure{refused, answer.status == Answer::Status::kNo, std::nullopt});
      }
      if (response->text.starts_with("* ")) answer.untagged.push_back(std::move(*response));
      // Continuation requests and anything else are not part of these commands.
    }
  }

  MailStream& stream() { return *stream_; }

 private:
  std::unique_ptr<MailStream> stream_;
  std::uint64_t counter_ = 0;
};

// A timeout is looked for first, then a refusal; a broken stream, or a failure with neither, ends
// as a failed connection. Callers that read more into a NO, as the login does, test for it first.
Error classify(const CommandFailure& failure) {
  if (failure.stream && failure.stream->kind == MailStreamError::Kind::kTimeout) {
    return timed_out().error();
  }
  if (failure.refused) {
    return coded("smtp_rejected", "The mail server refused the request.").error();
  }
  return connection_failed().error();
}

// The order is fixed: connect, TLS, greeting, LOGIN. The password is written only after start_tls
// and the greeting have succeeded, and the session returned is signed in with no folder open.
Result<std::unique_ptr<ImapSession>> open_imap_session(const SmtpSettings& settings,
                                                       const ImapServer& server,
                                                       MailDeadline deadline) {
  const MailDeadline connect_by =
      std::min(deadline, std::chrono::steady_clock::now() + kConnectLimit);
  auto connected = MailStream::connect(server.host, server.port, false, connect_by);
  if (!connected) {
    if (connected.error().kind == MailStreamError::Kind::kTimeout) return timed_out();
    return coded("smtp_unreachable",
                 "Could not reach the IMAP server. Check the server name and port.");
  }
  auto session = std::make_unique<ImapSession>(std::move(*connected));
  if (auto up = session->stream().start_tls(deadline); !up) {
    if (up.error().kind == MailStreamError::Kind::kTimeout) return timed_out();
    return coded("smtp_tls_failed",
                 "The secure connection to the IMAP server failed. IMAP needs SSL, usually port "
                 "993.");
  }
  // The first response is the greeting, whatever it says. A TLS failure there is the
  // handshake's, ending as the stream reads its first record.
  if (auto line = session->read_response(deadline); !line) {
    if (line.error().kind == MailStreamError::Kind::kTimeout) return timed_out();
    if (line.error().kind == MailStreamError::Kind::kTls) {
      return coded("smtp_tls_failed",
                   "The secure connection to the IMAP server failed. IMAP needs SSL, usually "
                   "port 993.");
    }
    return coded("smtp_unreachable", "The IMAP server sent no greeting.");
  }
  auto login = session->run(
      "LOGIN " + quote_imap_string(settings.username) + " " + quote_imap_string(settings.password),
      deadline);
  if (!login) {
    // Only a NO is the server refusing the account; a BAD is a refused request like any other.
    if (login.error().no) {
      return coded("smtp_auth_failed",
                   "The IMAP server refused the user name or password. Many providers need an "
                   "app password and IMAP turned on in the mailbox settings.");
    }
    return std::unexpected(classify(login.error()));
  }
  (void)session->run(R"(ID ("name" "Nuvra" "version" "3"))", deadline);
  // The ID answer was ignored, since a server that refuses it can still be searched. Had the
  // stream failed there, the next command would report it.
  return session;
}

// Only the first marker counts, and the digits must follow it directly: "UID " in "* 3 FETCH (UID
// 42 FLAGS ())" gives 42.
std::optional<std::uint32_t> number_after(std::string_view text, std::string_view marker) {
  const std::size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + marker.size());
  std::size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  return parse_decimal_u32(rest.substr(0, n));
}

// "* SEARCH 4 9 12" gives 4, 9 and 12, and a bare "* SEARCH" gives none. Several SEARCH lines are
// joined in the order they came.
std::vector<std::uint32_t> search_uids(const Answer& answer) {
  std::vector<std::uint32_t> uids;
  for (const Untagged& u : answer.untagged) {
    if (!u.text.starts_with("* SEARCH")) continue;
    std::string_view rest = std::string_view(u.text).substr(8);
    while (!rest.empty()) {
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      std::size_t n = 0;
      while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
      // Stops at anything but a digit, such as a trailing "(MODSEQ 9)", and also ends the loop
      // after trailing spaces.
      if (n == 0) break;
      if (auto uid = parse_decimal_u32(rest.substr(0, n))) uids.push_back(*uid);
      rest.remove_prefix(n);
    }
  }
  return uids;
}

// Needs a signed-in session. EXAMINE must come first, as UID SEARCH and UID FETCH work on the open
// folder.
Result<ImapSearchAnswer> search_in_session(ImapSession& session, const ImapSearchRequest& request,
                                           MailDeadline deadline) {
  auto examined = session.run("EXAMINE " + quote_imap_string(request.folder), deadline);
  if (!examined) {
    if (examined.error().stream &&
        examined.error().stream->kind == MailStreamError::Kind::kTimeout) {
      return timed_out();
    }
    return coded("smtp_input_invalid", fmt::format("No folder named {}.", request.folder));
  }
  // UIDs only mean something together with this value, so it goes into the message id. "* OK
  // [UIDVALIDITY 77] ..." gives 77.
  std::optional<std::uint32_t> uid_validity;
  for (const Untagged& u : examined->untagged) {
    if (auto v = number_after(u.text, "[UIDVALIDITY ")) uid_validity = v;
  }
  const auto non_ascii = [](std::string_view t) {
    return std::any_of(t.begin(), t.end(), [](char c) { return (c & 0x80) != 0; });
  };
  // The second form of the criteria leaves out the query and a non-ASCII sender. With neither in
  // the request it would be the same command again, so there is no retry.
  const bool fallback_allowed = request.query || (request.from && non_ascii(*request.from));
  ImapSearchAnswer result;
  auto found = session.run("UID SEARCH " + build_imap_search_criteria(request, true), deadline);
  if (!found) {
    // A timeout is not retried, as the deadline is already spent. Any other failure is: on a
    // broken stream the second try fails too and its error is returned.
    if (!fallback_allowed ||
        (found.error().stream && found.error().stream->kind == MailStreamError::Kind::kTimeout)) {
      return std::unexpected(classify(found.error()));
    }
    found = session.run("UID SEARCH " + build_imap_search_criteria(request, false), deadline);
    if (!found) return std::unexpected(classify(found.error()));
    result.filtered_locally = true;
  }
  std::vector<std::uint32_t> uids = search_uids(*found);
  // Within a folder later mail has a higher UID, so descending order lets resize keep the newest;
  // unique also needs equal values side by side. With a limit of 2, 9 4 12 9 becomes 12 9 9 4,
  // then 12 9 4, then 12 9.
  std::sort(uids.begin(), uids.end(), std::greater<>());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  const std::size_t keep = result.filtered_locally ? kFallbackFetch : request.limit;
  if (uids.size() > keep) uids.resize(keep);
  if (uids.empty()) return result;
  std::string set;
  for (std::uint32_t uid : uids) {
    if (!set.empty()) set += ',';
    set += std::to_string(uid);
  }
  auto fetched = session.run(
      fmt::format("UID FETCH {} (UID FLAGS BODY.PEEK[]<0.{}>)", set, kFetchBytes), deadline);
  if (!fetched) return std::unexpected(classify(fetched.error()));
  std::vector<std::pair<std::uint32_t, bj::object>> records;
  for (const Untagged& u : fetched->untagged) {
    // A server may slip in other untagged lines, such as "* 5 EXISTS", and a FETCH without a UID
    // cannot be tied to a message.
    if (u.text.find(" FETCH ") == std::string::npos) continue;
    auto uid = number_after(u.text, "UID ");
    if (!uid) continue;
    // Without a FLAGS item the message counts as unread.
    bool unread = true;
    if (const std::size_t flags = u.text.find("FLAGS ("); flags != std::string::npos) {
      const std::size_t close = u.text.find(')', flags);
      // Cut from "FLAGS (" to its closing bracket and lowercased, so flags match in any case and
      // text outside the list is not looked at.
      const std::string list =
          ascii_lowercase(std::string_view(u.text).substr(flags, close - flags));
      unread = list.find("\\seen") == std::string::npos;
    }
    const std::string body = u.literals.empty() ? std::string() : u.literals.front();
    records.emplace_back(*uid, mail_message_record(uid_validity, *uid, unread, body));
  }
  // Servers answer in their own order, often oldest first, so the newest-first order is made
  // again.
  std::sort(records.begin(), records.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& [uid, record] : records) {
    // The limit counts messages that passed the local filter: with a limit of 8, up to 60 records
    // are checked until 8 match.
    if (result.filtered_locally && !mail_message_matches(record, request)) continue;
    if (result.messages.size() >= request.limit) break;
    result.messages.emplace_back(std::move(record));
  }
  return result;
}

}  // namespace

// Missing parts stay in the record: no date gives null, no sender or subject an empty string, and
// no validity a 0 in the id, as in "imap:0:3".
bj::object mail_message_record(std::optional<std::uint32_t> uid_validity, std::uint32_t uid,
                               bool unread, std::string_view bytes) {
  const ParsedMail parsed = parse_fetched_mail(bytes);
  std::string from;
  if (parsed.from_name && parsed.from_address) {
    from = *parsed.from_name + " <" + *parsed.from_address + ">";
  } else if (parsed.from_name) {
    from = *parsed.from_name;
  } else if (parsed.from_address) {
    from = *parsed.from_address;
  }
  const auto clean = [](std::string_view text, std::size_t limit) {
    return collapse_text(utf8_lossy(text), limit);
  };
  bj::value date = nullptr;
  if (parsed.date_rfc3339) date = bj::string(*parsed.date_rfc3339);
  return bj::object{
      {"messageId", fmt::format("imap:{}:{}", uid_validity.value_or(0), uid)},
      {"subject", clean(parsed.subject, 200)},
      {"from", clean(from, 200)},
      {"date", std::move(date)},
      {"unread", unread},
      {"snippet", clean(parsed.first_text, 400)},
  };
}

Result<ImapSearchAnswer> run_imap_search(const SmtpSettings& settings, const ImapServer& server,
                                         const ImapSearchRequest& request, MailDeadline deadline) {
  NUVRA_TRY_LET(std::unique_ptr<ImapSession> session,
                open_imap_session(settings, server, deadline));
  Result<ImapSearchAnswer> result = search_in_session(*session, request, deadline);
  // Read before LOGOUT, so the time spent there, up to five seconds, cannot turn another error
  // into a timeout. A result that came in just past the deadline is still returned; only an error
  // is replaced.
  const bool expired = std::chrono::steady_clock::now() >= deadline;
  if (!expired) {
    // Whatever the outcome; a short wait, since its answer changes nothing.
    const MailDeadline logout_by =
        std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    (void)session->run("LOGOUT", logout_by);
  }
  if (!result && expired) return timed_out();
  return result;
}

// A sign-in alone does not show that mail can be read, so INBOX is opened too, read-only.
Result<void> check_imap_login(const SmtpSettings& settings, const ImapServer& server,
                              MailDeadline deadline) {
  NUVRA_TRY_LET(std::unique_ptr<ImapSession> session,
                open_imap_session(settings, server, deadline));
  auto examined = session->run("EXAMINE \"INBOX\"", deadline);
  if (!examined) {
    if (std::chrono::steady_clock::now() >= deadline) return timed_out();
    return std::unexpected(classify(examined.error()));
  }
  (void)session->run("LOGOUT", deadline);
  return {};
}

// The thread is joined before the return, which is what lets it write result and read settings by
// reference. The wait lasts until check_imap_login ends, so its bound is the deadline passed down.
Result<void> run_imap_check(const SmtpSettings& settings, std::chrono::milliseconds limit) {
  if (!settings.imap) return coded("smtp_imap_not_configured", "No IMAP server is set.");
  // The deadline counts from the start of the check, before the thread exists.
  const MailDeadline deadline = std::chrono::steady_clock::now() + limit;
  Result<void> result = coded("smtp_unreachable", "Could not start the IMAP check.");
  try {
    std::thread check([&result, settings, server = *settings.imap, deadline] {
      // A check that dies without an answer says so rather than ending the program.
      try {
        result = check_imap_login(settings, server, deadline);
      } catch (...) {
        result = coded("smtp_unreachable", "The IMAP check stopped.");
      }
    });
    check.join();
  } catch (const std::system_error&) {
    return coded("smtp_unreachable", "Could not start the IMAP check.");
  }
  return result;
}

}  // namespace nuvra::domain::connectors::service::branches
