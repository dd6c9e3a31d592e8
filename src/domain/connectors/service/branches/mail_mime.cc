// GMime keeps its own global state; it is set up once per process and never torn down.
#include "domain/connectors/service/branches/mail_mime.h"

#include <gmime/gmime.h>

#include <mutex>

#include <fmt/format.h>

namespace nuvra::domain::connectors::service::branches {

namespace {

// Both entry points call this first. If several threads arrive at once, call_once lets one run the
// init and holds the others until it has returned.
void ensure_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// GLib hands over strings from its own allocator, so they go back through g_free, not delete or
// free.
struct GFree {
  void operator()(char* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFree>;

// Drops the single reference that a GMime constructor returns. An object that was attached to
// another one lives on, because the holder took a reference of its own.
template <class T>
struct Unref {
  void operator()(T* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, Unref<T>>;

void add_mailboxes(GMimeMessage* message, GMimeAddressType type,
                   const std::vector<Mailbox>& mailboxes) {
  // A mailbox without a display name passes null, which yields a bare address. An empty list adds
  // nothing, so an empty cc leaves no Cc header.
  for (const Mailbox& m : mailboxes) {
    g_mime_message_add_mailbox(message, type, m.display_name ? m.display_name->c_str() : nullptr,
                               m.address.c_str());
  }
}

// Walks the tree depth first, in document order. For a mixed part holding an alternative (plain,
// html) and then a PDF, it descends into the alternative and returns the plain part. Any text
// subtype matches, so an HTML-only mail yields its HTML. The result is borrowed from the tree and
// must not be unreffed or outlive the message.
GMimeTextPart* first_text_part(GMimeObject* object) {
  if (object == nullptr) return nullptr;
  if (GMIME_IS_TEXT_PART(object)) return GMIME_TEXT_PART(object);
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    const int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i) {
      if (GMimeTextPart* found = first_text_part(g_mime_multipart_get_part(multipart, i))) {
        return found;
      }
    }
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> build_outgoing_mail(const OutgoingMail& mail) {
  ensure_gmime();
  GObjectPtr<GMimeMessage> message(g_mime_message_new(FALSE));
  if (!message) return std::nullopt;
  // Headers in the order a reader expects them; the part's Content-Type and transfer encoding
  // follow the message's own headers, and the Date is set last.
  add_mailboxes(message.get(), GMIME_ADDRESS_TYPE_FROM, {mail.from});
  g_mime_message_set_subject(message.get(), mail.subject.c_str(), "utf-8");
  // GMime puts the angle brackets around the id itself.
  g_mime_message_set_message_id(message.get(), mail.message_id.c_str());
  if (mail.reply_to) add_mailboxes(message.get(), GMIME_ADDRESS_TYPE_REPLY_TO, {*mail.reply_to});
  add_mailboxes(message.get(), GMIME_ADDRESS_TYPE_TO, mail.to);
  add_mailboxes(message.get(), GMIME_ADDRESS_TYPE_CC, mail.cc);
  GDateTime* now = g_date_time_new_now_utc();
  g_mime_message_set_date(message.get(), now);
  // The message holds its own reference to the date, so only the local one is released here.
  g_date_time_unref(now);

  GObjectPtr<GMimeTextPart> body(g_mime_text_part_new_with_subtype("plain"));
  if (!body) return std::nullopt;
  // The text goes in as UTF-8 bytes: GMime's own text setter would re-encode it in the
  // smallest charset that fits (Latin-1 for "ë"), which the utf-8 label would then misname.
  GObjectPtr<GMimeStream> content(
      g_mime_stream_mem_new_with_buffer(mail.text.data(), mail.text.size()));
  if (!content) return std::nullopt;
  // DEFAULT marks the stream as raw, not yet encoded bytes; the transfer encoding for the wire is
  // chosen further down, once the part has content to scan.
  GObjectPtr<GMimeDataWrapper> wrapper(
      g_mime_data_wrapper_new_with_stream(content.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  if (!wrapper) return std::nullopt;
  g_mime_part_set_content(GMIME_PART(body.get()), wrapper.get());
  g_mime_text_part_set_charset(body.get(), "utf-8");
  // 7bit when the text is short-lined ASCII, else quoted-printable or base64 as GMime judges
  // from the bytes, so that no relay has to re-encode it.
  GMimeContentEncoding encoding =
      g_mime_part_get_best_content_encoding(GMIME_PART(body.get()), GMIME_ENCODING_CONSTRAINT_7BIT);
  // DEFAULT comes back when nothing in the bytes needs encoding, as with "Hello"; it is turned
  // into an explicit 7bit.
  if (encoding == GMIME_CONTENT_ENCODING_DEFAULT) encoding = GMIME_CONTENT_ENCODING_7BIT;
  g_mime_part_set_content_encoding(GMIME_PART(body.get()), encoding);
  g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(body.get()));

  // Cloning null copies the default options, so the CR LF setting stays local to this message.
  GMimeFormatOptions* options = g_mime_format_options_clone(nullptr);
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  GText text(g_mime_object_to_string(GMIME_OBJECT(message.get()), options));
  g_mime_format_options_free(options);
  if (!text) return std::nullopt;
  return std::string(text.get());
}

ParsedMail parse_fetched_mail(std::string_view bytes) {
  ensure_gmime();
  ParsedMail out;
  GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GObjectPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) return out;
  if (const char* subject = g_mime_message_get_subject(message.get())) out.subject = subject;
  // Only the first From address is used. A group address there can give a name but no address, so
  // from_name may be set while from_address is empty.
  if (InternetAddressList* from = g_mime_message_get_from(message.get());
      from != nullptr && internet_address_list_length(from) > 0) {
    InternetAddress* first = internet_address_list_get_address(from, 0);
    // An empty name counts as absent and leaves the optional unset.
    if (const char* name = internet_address_get_name(first); name != nullptr && *name) {
      out.from_name = name;
    }
    if (INTERNET_ADDRESS_IS_MAILBOX(first)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(first));
      if (addr != nullptr && *addr) out.from_address = addr;
    }
  }
  if (GDateTime* date = g_mime_message_get_date(message.get())) {
    // Formats the wall-clock time in the date's own offset, without converting to UTC; the suffix
    // added below keeps the instant correct.
    GText base(g_date_time_format(date, "%Y-%m-%dT%H:%M:%S"));
    if (base) {
      // GLib gives the offset in microseconds: +05:30 is 19800000000, which becomes 19800 seconds.
      const long long offset_s = g_date_time_get_utc_offset(date) / G_TIME_SPAN_SECOND;
      std::string text = base.get();
      if (offset_s == 0) {
        text += 'Z';
      } else {
        // The sign is split off first so that the division and remainder work on a positive
        // number. For -12600 seconds, a is 12600, giving 3 hours and 1800 / 60 = 30 minutes, so
        // "-03:30".
        const long long a = offset_s < 0 ? -offset_s : offset_s;
        text += fmt::format("{}{:02}:{:02}", offset_s < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
      }
      out.date_rfc3339 = std::move(text);
    }
  }
  if (GMimeTextPart* part = first_text_part(g_mime_message_get_mime_part(message.get()))) {
    // Returns a newly allocated string with the transfer encoding undone, hence the GText owner. A
    // null result leaves first_text empty.
    GText text(g_mime_text_part_get_text(part));
    if (text) out.first_text = text.get();
  }
  return out;
}

}  // namespace nuvra::domain::connectors::service::branches
