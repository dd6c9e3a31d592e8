// Association handlers: GIO's applications of a content type, or the fixture under tests.
#include "platform/shell_associations.h"

#include <gio/gio.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include <boost/json.hpp>

#include "platform/notification_sink.h"
#include "platform/shell_open.h"
#include "utils/text.h"

namespace nuvra::platform {

namespace {
// Text buffers allocated and not yet freed. Relaxed order is enough, since the count guards no
// other data.
std::atomic<std::size_t> outstanding{0};
}  // namespace

// Counterpart of allocate_shell_text: delete[] matches its new[], and each freed buffer lowers the
// count by one. Null was never counted.
void ShellTextFree::operator()(char16_t* text) const {
  if (!text) return;
  delete[] text;
  outstanding.fetch_sub(1, std::memory_order_relaxed);
}

// One unit more than the text holds the terminator: "ab" takes three units, four bytes are copied
// and index 2 becomes zero. An empty text still gets a buffer of its own and is counted.
ShellText allocate_shell_text(std::u16string_view text) {
  ShellText out(new char16_t[text.size() + 1]);
  outstanding.fetch_add(1, std::memory_order_relaxed);
  std::memcpy(out.get(), text.data(), text.size() * sizeof(char16_t));
  out[text.size()] = u'\0';
  return out;
}

std::size_t shell_texts_outstanding() { return outstanding.load(std::memory_order_relaxed); }

// Takes the buffer over, so it is freed on each path. Reading stops at the first null unit; a null
// buffer, text that does not convert and blank text all give nothing.
std::optional<std::string> take_shell_text(ShellText text) {
  if (!text) return std::nullopt;
  std::optional<std::string> utf8 = utf16_to_utf8(std::u16string_view(text.get()));
  text.reset();
  if (!utf8) return std::nullopt;
  // The trimmed view points into utf8, so the result is copied out before that string goes.
  std::string_view trimmed = trim(*utf8);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

namespace {

// A missing file, malformed JSON and a document that is no object are treated alike, as no
// fixture. The error_code overload keeps a syntax error from throwing.
std::optional<boost::json::value> read_associations() {
  std::ifstream in(shell_sink_dir() / "associations.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text, ec);
  if (ec || !value.is_object()) return std::nullopt;
  return value;
}

// Looks up group, then extension: with "handlers" and ".TXT" it finds the entry under ".txt", so
// the fixture's keys must be lowercase. The document must be an object, as read_associations
// ensures, and must outlive the returned pointer.
const boost::json::value* association_entry(const boost::json::value& doc, std::string_view group,
                                            std::string_view extension) {
  const boost::json::value* block = doc.as_object().if_contains(group);
  if (!block || !block->is_object()) return nullptr;
  return block->as_object().if_contains(ascii_lowercase(extension));
}

// A missing member, a value that is no string and text that does not convert all become an empty
// name, so the handler is still listed.
std::u16string utf16_or_empty(const boost::json::value* v) {
  if (!v || !v->is_string()) return {};
  return utf8_to_utf16(std::string_view(v->as_string())).value_or(std::u16string());
}

// A fixture handler: its texts as the shell would hand them out, its invocation a sink line.
class FixtureHandler final : public AssocHandler {
 public:
  FixtureHandler(std::u16string name, std::u16string ui_name)
      : name_(std::move(name)), ui_name_(std::move(ui_name)) {}
  // Each call hands out a new buffer that the caller owns.
  std::optional<ShellText> get_name() override { return allocate_shell_text(name_); }
  std::optional<ShellText> get_ui_name() override { return allocate_shell_text(ui_name_); }
  Status invoke(const std::filesystem::path& file) override {
    // One mutex serves all fixture handlers of the process, so taking a planned failure and
    // appending a line form a single step.
    static std::mutex m;
    std::lock_guard lock(m);
    const std::filesystem::path dir = shell_sink_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    // A planned failure ends the call before anything is appended to the sink; an empty reason is
    // replaced by a general one.
    if (std::optional<std::string> refused = take_fail_next(dir))
      return fail(refused->empty() ? std::string("the application could not start") : *refused);
    boost::json::object line{
        {"verb", "openwith"}, {"path", file.string()}, {"app", utf16_to_utf8(name_).value_or("")}};
    std::ofstream out(dir / "opened.jsonl", std::ios::binary | std::ios::app);
    out << boost::json::serialize(line) << '\n';
    if (!out) return fail("shell_sink_write_failed");
    return ok();
  }
  // Ends the object's life, so it must have been created with new and must not be used afterwards.
  void release() override { delete this; }

 private:
  std::u16string name_;
  std::u16string ui_name_;
};

// ---- the desktop's applications (GIO) ----

// A text GLib allocated; freed when this goes.
struct GFreeText {
  void operator()(char* text) const { g_free(text); }
};

// The content type the desktop's MIME database gives a file name with the extension; none when
// it can only guess.
std::optional<std::string> content_type_of_extension(std::string_view extension) {
  // Only the name is judged: ".txt" becomes "file.txt", and neither content nor an existing file
  // is needed.
  const std::string name = "file" + std::string(extension);
  gboolean uncertain = FALSE;
  std::unique_ptr<char, GFreeText> type(g_content_type_guess(name.c_str(), nullptr, 0, &uncertain));
  if (!type || uncertain) return std::nullopt;
  return std::string(type.get());
}

// GLib may hand back a null text, from which a string_view must not be built.
std::u16string utf16_of(const char* text) {
  if (text == nullptr) return {};
  return utf8_to_utf16(std::string_view(text)).value_or(std::u16string());
}

// An application of the desktop: named by its desktop entry id ("org.gnome.Totem.desktop"),
// since one executable (flatpak, env) often stands behind many entries.
class DesktopApplicationHandler final : public AssocHandler {
 public:
  // Takes over one reference to the application, which release() gives back.
  explicit DesktopApplicationHandler(GAppInfo* app) : app_(app) {}
  std::optional<ShellText> get_name() override {
    const char* id = g_app_info_get_id(app_);
    // An application without a desktop entry may have no id, and then there is no name to give.
    if (id == nullptr) return std::nullopt;
    return allocate_shell_text(utf16_of(id));
  }
  std::optional<ShellText> get_ui_name() override {
    return allocate_shell_text(utf16_of(g_app_info_get_display_name(app_)));
  }
  Status invoke(const std::filesystem::path& file) override {
    GFile* target = g_file_new_for_path(file.c_str());
    GList* files = g_list_append(nullptr, target);
    GError* error = nullptr;
    const bool launched = g_app_info_launch(app_, files, nullptr, &error) != FALSE;
    // The message belongs to the error, so it is copied before g_clear_error frees it.
    std::string reason = error != nullptr ? error->message : "the application did not start";
    g_clear_error(&error);
    // Frees only the list's nodes; the file it pointed to is released separately.
    g_list_free(files);
    g_object_unref(target);
    if (!launched) return fail(reason);
    return ok();
  }
  void release() override {
    // The reference goes first, because app_ is no longer there once the object is deleted.
    g_object_unref(app_);
    delete this;
  }

 private:
  GAppInfo* app_;
};

// An extension without a certain content type gives an empty list, as does a limit of 0.
std::vector<AssocHandlerRef> desktop_application_handlers(std::string_view extension,
                                                          std::size_t limit) {
  std::vector<AssocHandlerRef> out;
  const std::optional<std::string> type = content_type_of_extension(extension);
  if (!type) return out;
  GList* apps = g_app_info_get_recommended_for_type(type->c_str());
  for (GList* item = apps; item != nullptr; item = item->next) {
    auto* app = static_cast<GAppInfo*>(item->data);
    if (out.size() < limit) {
      // The handler needs a reference of its own, since the list's references are dropped below
      // while the handler lives on.
      out.emplace_back(new DesktopApplicationHandler(G_APP_INFO(g_object_ref(app))));
    }
  }
  g_list_free_full(apps, g_object_unref);
  return out;
}

// Returns a desktop entry id, the same kind of text that DesktopApplicationHandler gives as its
// name.
std::optional<std::string> desktop_default_application(std::string_view extension) {
  const std::optional<std::string> type = content_type_of_extension(extension);
  if (!type) return std::nullopt;
  GAppInfo* app = g_app_info_get_default_for_type(type->c_str(), FALSE);
  if (app == nullptr) return std::nullopt;
  const char* id = g_app_info_get_id(app);
  std::optional<std::string> out;
  // The id belongs to the application, so it is copied before the reference is released.
  if (id != nullptr && *id != '\0') out = std::string(id);
  g_object_unref(app);
  return out;
}

}  // namespace

// With desktop sinks enabled the handlers come from the fixture alone, and GIO is not asked.
std::vector<AssocHandlerRef> enumerate_recommended_assoc_handlers(std::string_view extension,
                                                                  std::size_t limit) {
  if (!desktop_sinks_enabled()) return desktop_application_handlers(extension, limit);
  std::vector<AssocHandlerRef> out;
  const std::optional<boost::json::value> doc = read_associations();
  if (!doc) return out;
  const boost::json::value* list = association_entry(*doc, "handlers", extension);
  if (!list || !list->is_array()) return out;
  for (const boost::json::value& entry : list->as_array()) {
    // The limit counts handlers made, not entries seen: with a limit of 2, a list of one number
    // and three objects gives the first two objects.
    if (out.size() >= limit) break;
    if (!entry.is_object()) continue;
    out.emplace_back(new FixtureHandler(utf16_or_empty(entry.as_object().if_contains("name")),
                                        utf16_or_empty(entry.as_object().if_contains("uiName"))));
  }
  return out;
}

// The result is the fixture's text as written or, without sinks, a desktop entry id rather than a
// path.
std::optional<std::string> assoc_default_executable(std::string_view extension) {
  if (!desktop_sinks_enabled()) return desktop_default_application(extension);
  const std::optional<boost::json::value> doc = read_associations();
  if (!doc) return std::nullopt;
  const boost::json::value* exe = association_entry(*doc, "defaults", extension);
  // An empty text counts as no default, just as an empty id does on the desktop side.
  if (!exe || !exe->is_string() || exe->as_string().empty()) return std::nullopt;
  return std::string(exe->as_string());
}

}  // namespace nuvra::platform
