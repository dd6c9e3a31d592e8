// Recipient lists, the search request and the readable search text.
#include "domain/connectors/service/branches/mail_transport.h"

#include <boost/json.hpp>

#include "domain/connectors/service/branches/branch_support.h"
#include "utils/json_helpers.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service::branches {

namespace bj = boost::json;

namespace {

// Commas inside quotes or angle brackets do not separate.
std::vector<std::string_view> split_address_list(std::string_view text) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  bool angle = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '<') {
      angle = true;
    } else if (c == '>') {
      angle = false;
    } else if (c == ',' && !angle) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(text.substr(start));
  return parts;
}

std::optional<Mailbox> parse_list_mailbox(std::string_view element) {
  element = trim(element);
  const std::size_t open = element.find('<');
  if (open == std::string_view::npos) {
    if (!is_email_address(element)) return std::nullopt;
    return Mailbox{std::string(element), std::nullopt};
  }
  if (!element.ends_with('>') || element.find('<', open + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view address = trim(element.substr(open + 1, element.size() - open - 2));
  if (!is_email_address(address)) return std::nullopt;
  std::string_view raw_name = trim(element.substr(0, open));
  std::string name;
  if (raw_name.size() >= 2 && raw_name.front() == '"' && raw_name.back() == '"') {
    raw_name = raw_name.substr(1, raw_name.size() - 2);
    for (std::size_t i = 0; i < raw_name.size(); ++i) {
      if (raw_name[i] == '\\' && i + 1 < raw_name.size()) ++i;
      name += raw_name[i];
    }
  } else {
    if (raw_name.find('"') != std::string_view::npos) return std::nullopt;
    name = std::string(raw_name);
  }
  Mailbox mailbox{std::string(address), std::nullopt};
  if (!is_blank(name)) mailbox.display_name = std::string(trim(name));
  return mailbox;
}

auto input_invalid(std::string_view message) {
  return fail(format_with_owned_detail("smtp_input_invalid", message));
}

std::optional<std::string> first_text(const bj::value& input,
                                      std::initializer_list<std::string_view> keys) {
  return json_object_first_string_of_keys(input, keys);
}

// The first key present decides; an integer written without fraction or exponent.
const bj::value* first_present(const bj::object* object,
                               std::initializer_list<std::string_view> keys) {
  if (object == nullptr) return nullptr;
  for (std::string_view key : keys) {
    if (const bj::value* v = object->if_contains(key)) return v;
  }
  return nullptr;
}

// An integer written without fraction or exponent that fits 64 signed bits.
std::optional<std::int64_t> json_integer(const bj::value& v) {
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64() && v.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v.as_uint64());
  }
  return std::nullopt;
}

Result<std::string> check_mail_search_text(std::string text, std::string_view label) {
  if (char_count(text) > 200 || has_control_character(text)) {
    return input_invalid(fmt::format("The {} is too long or has line breaks.", label));
  }
  return text;
}

std::optional<std::chrono::year_month_day> parse_calendar_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto y = parse_decimal_u32(text.substr(0, 4));
  auto m = parse_decimal_u32(text.substr(5, 2));
  auto d = parse_decimal_u32(text.substr(8, 2));
  if (!y || !m || !d) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*y)), std::chrono::month(*m),
                                   std::chrono::day(*d)};
  if (!date.ok()) return std::nullopt;
  return date;
}

}  // namespace

Result<std::vector<Mailbox>> read_email_recipients(
    const bj::value& input, std::initializer_list<std::string_view> pointers) {
  std::vector<std::string> texts;
  for (std::string_view pointer : pointers) {
    const bj::value* found = value_at_pointer(input, pointer);
    if (found == nullptr) continue;
    if (found->is_string()) {
      texts.emplace_back(found->as_string());
    } else if (found->is_array()) {
      for (const bj::value& item : found->as_array()) {
        if (item.is_string()) texts.emplace_back(item.as_string());
      }
    }
    if (!texts.empty()) break;
  }
  std::vector<Mailbox> out;
  for (const std::string& text : texts) {
    if (has_control_character(text)) {
      return fail(format_with_owned_detail("smtp_address_invalid", "An email address is invalid."));
    }
    for (std::string_view element : split_address_list(text)) {
      auto mailbox = parse_list_mailbox(element);
      if (!mailbox) {
        return fail(format_with_owned_detail("smtp_address_invalid",
                                             fmt::format("Not an email address: {}", text)));
      }
      out.push_back(std::move(*mailbox));
    }
  }
  return out;
}

Result<ImapSearchRequest> parse_imap_search_request(const bj::value& input,
                                                    std::chrono::year_month_day today) {
  ImapSearchRequest request;
  const bj::object* object = input.if_object();
  if (auto folder = first_text(input, {"folder", "mailbox"})) {
    NUVRA_TRY_ASSIGN(request.folder, check_mail_search_text(std::move(*folder), "folder"));
  }
  if (auto since = first_text(input, {"since", "after"})) {
    auto date = parse_calendar_date(*since);
    if (!date) return input_invalid("since should be a date like 2026-11-01.");
    request.since = *date;
  } else {
    std::int64_t days = 30;
    if (const bj::value* v = first_present(object, {"sinceDays", "days"})) {
      if (auto n = json_integer(*v)) days = std::clamp<std::int64_t>(*n, 1, 365);
    }
    request.since = std::chrono::sys_days(today) - std::chrono::days(days);
  }
  if (auto from = first_text(input, {"from", "sender"})) {
    NUVRA_TRY_ASSIGN(request.from, check_mail_search_text(std::move(*from), "sender"));
  }
  if (auto query = first_text(input, {"query", "q", "search", "text"})) {
    NUVRA_TRY_ASSIGN(request.query, check_mail_search_text(std::move(*query), "query"));
  }
  if (const bj::value* v = first_present(object, {"unreadOnly", "unseenOnly"})) {
    request.unread_only = v->is_bool() && v->as_bool();
  }
  if (const bj::value* v = first_present(object, {"limit", "maxResults"})) {
    if (auto n = json_integer(*v); n && *n >= 0) {
      request.limit = static_cast<std::uint32_t>(std::clamp<std::int64_t>(*n, 1, 20));
    }
  }
  return request;
}

std::string quote_imap_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string build_imap_search_criteria(const ImapSearchRequest& request, bool server_text) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto non_ascii = [](std::string_view t) {
    return std::any_of(t.begin(), t.end(), [](char c) { return (c & 0x80) != 0; });
  };
  std::vector<std::string> parts;
  parts.push_back(fmt::format("SINCE {:02}-{}-{:04}", unsigned(request.since.day()),
                              kMonths[unsigned(request.since.month()) - 1],
                              int(request.since.year())));
  if (request.unread_only) parts.emplace_back("UNSEEN");
  bool utf8 = false;
  bool stop = false;
  if (request.from) {
    if (!server_text && non_ascii(*request.from)) {
      stop = true;
    } else {
      parts.push_back("FROM " + quote_imap_string(*request.from));
      utf8 = utf8 || non_ascii(*request.from);
    }
  }
  if (!stop && server_text && request.query) {
    parts.push_back("TEXT " + quote_imap_string(*request.query));
    utf8 = utf8 || non_ascii(*request.query);
  }
  std::string out = utf8 ? "CHARSET UTF-8 " : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ' ';
    out += parts[i];
  }
  return out;
}

std::string collapse_text(std::string_view text, std::size_t max_chars) {
  const auto is_space = [](char32_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
  };
  std::string out;
  std::size_t count = 0;
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = next_utf8_scalar(text, i);
    if (is_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      if (count == max_chars) return out + "…";
      out += ' ';
      ++count;
      pending_space = false;
    }
    if (count == max_chars) return out + "…";
    out.append(text.substr(start, i - start));
    ++count;
  }
  return out;
}

bool mail_message_matches(const bj::object& record, const ImapSearchRequest& request) {
  const auto text_of = [&](std::string_view key) -> std::optional<std::string> {
    const bj::value* v = record.if_contains(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->as_string());
  };
  if (request.from) {
    const std::string from = ascii_lowercase(text_of("from").value_or(""));
    if (from.find(ascii_lowercase(*request.from)) == std::string::npos) return false;
  }
  if (request.query) {
    std::string joined;
    for (std::string_view key : {"subject", "from", "snippet"}) {
      if (auto t = text_of(key)) {
        if (!joined.empty()) joined += ' ';
        joined += *t;
      }
    }
    if (ascii_lowercase(joined).find(ascii_lowercase(*request.query)) == std::string::npos) {
      return false;
    }
  }
  return true;
}

std::string render_email_search_blocks(const bj::array& messages) {
  std::string out;
  for (const bj::value& message : messages) {
    const auto text_of = [&](std::string_view key) {
      return string_member(message, key).value_or("");
    };
    std::string subject = text_of("subject");
    if (subject.empty()) subject = "Email";
    if (!out.empty()) out += "\n\n";
    out += "## " + subject + "\nFrom: " + text_of("from") + "\n" + text_of("snippet");
  }
  return out;
}

}  // namespace nuvra::domain::connectors::service::branches
