// The browser capture state document.
#include "domain/browser_extension/capture_state.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include <boost/json.hpp>

#include "domain/browser_extension/bridge_state.h"
#include "storage/atomic_file.h"
#include "storage/file_lock.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/record.h"

namespace nuvra::domain::browser_extension {
namespace {

namespace fs = std::filesystem;

// Writers in this process meet here before the file lock, which serialises the processes.
std::mutex& capture_state_mutex() {
  // A local static is built once, on first use, even when several threads arrive together, and
  // gives the whole process one mutex.
  static std::mutex mutex;
  return mutex;
}

// Accepts 1 to 40 characters out of lower-case ASCII letters, digits and hyphens: glass-30 passes,
// while Sans, glass_3 and an empty value do not.
bool appearance_value(std::string_view v) {
  if (v.empty() || v.size() > 40) return false;
  for (const char c : v) {
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// None means the file could not be opened or read. An empty file gives an empty string instead,
// and the decoder then decides what that is worth.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// Writes the member through its record when it is the one named and reads as it.
template <class R>
bool write_as(json::Writer& w, std::string_view key, std::string_view name,
              const boost::json::value& v) {
  // A false result means that nothing was written, so the caller can still write the value for the
  // same key in another way.
  if (key != name) return false;
  auto read = from_json_value<R>(v);
  if (!read) return false;
  // Going through the record puts the members in the record's order and drops those it does not
  // know.
  record::Codec<R>::write(w, *read);
  return true;
}

}  // namespace

fs::path extension_capture_state_path() { return extension_state_dir() / "capture_state.json"; }

std::string capture_state_document_text(const boost::json::object& state) {
  // This order is the order in the file, and a key not listed here is not written. A new field of
  // CaptureState has to be added here too, or the next save loses it.
  static constexpr std::string_view kKeys[] = {"schemaVersion", "verifiedPairing", "appearance",
                                               "rememberedBrowser", "ask", "declinedGeneration"};
  std::string out;
  json::Writer w(out, json::Style::kPretty);
  w.begin_object();
  for (const std::string_view key : kKeys) {
    w.key(key);
    const boost::json::value* v = state.if_contains(key);
    if (v == nullptr) {
      if (key == "schemaVersion") {
        w.uint64(1);
      } else {
        w.null();
      }
      continue;
    }
    // Each key matches at most one of these names, so at most one call writes. The two plain keys,
    // nulls and values that do not read as their record go on to the raw write below.
    if (write_as<CaptureAppearance>(w, key, "appearance", *v) ||
        write_as<VerifiedPairing>(w, key, "verifiedPairing", *v) ||
        write_as<RememberedBrowser>(w, key, "rememberedBrowser", *v) ||
        write_as<PermissionAsk>(w, key, "ask", *v)) {
      continue;
    }
    w.value(*v);
  }
  w.end_object();
  return out;
}

// Takes no lock: writers replace the file through a temporary one, so a reader meets either the
// old document or the new one.
CaptureState load_extension_capture_state() {
  const std::optional<std::string> text = read_file(extension_capture_state_path());
  if (!text) return {};
  auto state = from_json_text<CaptureState>(*text);
  return state ? std::move(*state) : CaptureState{};
}

std::optional<boost::json::object> read_capture_state_object(std::string_view text) {
  auto state = from_json_text<CaptureState>(text);
  if (!state) return std::nullopt;
  return std::move(to_json_value(*state).as_object());
}

bool is_capture_state_document(std::string_view text) {
  return from_json_text<CaptureState>(text).has_value();
}

Status save_capture_appearance(const CaptureAppearance& appearance) {
  if (appearance.theme != "dark" && appearance.theme != "light" && appearance.theme != "system")
    return fail("unknown theme mode");
  for (const std::string* v : {&appearance.preset_id, &appearance.density, &appearance.typography,
                               &appearance.translucency}) {
    if (!appearance_value(*v)) return fail("invalid appearance value");
  }
  // This comparison is made without the lock and only saves a write. An absent appearance never
  // equals a given one, so the first save goes through.
  if (load_extension_capture_state().appearance == appearance) return ok();
  return update_extension_capture_state([&](boost::json::object& state) {
    state["appearance"] = to_json_value(appearance);
  });
}

Status update_extension_capture_state(const std::function<void(boost::json::object&)>& change) {
  const fs::path path = extension_capture_state_path();
  const fs::path folder = path.parent_path();
  if (folder.empty()) return fail("capture state path has no parent");
  std::error_code ec;
  // The folder must exist before the lock is taken, because the lock file lies in it too.
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());

  std::lock_guard process(capture_state_mutex());
  fs::path lock_path = path;
  // capture_state.json gives capture_state.lock. The lock needs a file of its own, since each save
  // puts a new file in place of the document.
  lock_path.replace_extension("lock");
  NUVRA_TRY_LET(storage::FileLock lock, storage::wait_lock_file(lock_path));
  // Another writer may have changed other keys since the first read; the state is read again
  // under the lock, in any of its forms. A document that does not read holds nothing to keep.
  auto current = storage::read_file_if_exists(path);
  boost::json::object state;
  // The first test covers a failed read, the second a missing file.
  if (current && *current) {
    if (auto read = read_capture_state_object(**current)) state = std::move(*read);
  }
  change(state);
  // Set after the change has run, so neither the callback nor a stored version such as 2 decides
  // the number written.
  state["schemaVersion"] = 1;
  return write_extension_state_atomic(path, capture_state_document_text(state));
}

}  // namespace nuvra::domain::browser_extension
