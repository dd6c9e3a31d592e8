// The browser capture state document (<data>/state/extension/capture_state.json): pairing, the
// capture overlay's look, the remembered browser and the user's permission answers. Readers
// never fail; the appearance is saved under the file's lock, keeping every other key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::browser_extension {

struct CaptureAppearance {
  std::string theme;
  std::string preset_id;
  std::string density;
  std::string typography;
  std::string translucency;
  friend bool operator==(const CaptureAppearance&, const CaptureAppearance&) = default;
};
NUVRA_RECORD(CaptureAppearance, "CaptureAppearance", field("theme", &T::theme),
             field("presetId", &T::preset_id), field("density", &T::density),
             field("typography", &T::typography), field("translucency", &T::translucency))

// The document and its records: every key written, absent values as null; keys this program
// does not know are skipped on reading.
struct VerifiedPairing {
  std::string generation;
  std::string extension_id;
  std::string verified_at;
  std::optional<std::string> browser_key;
  friend bool operator==(const VerifiedPairing&, const VerifiedPairing&) = default;
};
NUVRA_RECORD(VerifiedPairing, "VerifiedPairing", field("generation", &T::generation),
             field("extensionId", &T::extension_id), field("verifiedAt", &T::verified_at),
             field("browserKey", &T::browser_key).defaulted())

struct RememberedBrowser {
  std::string extension_id;
  std::string public_key;
  std::string remembered_at;
  friend bool operator==(const RememberedBrowser&, const RememberedBrowser&) = default;
};
NUVRA_RECORD(RememberedBrowser, "RememberedBrowser", field("extensionId", &T::extension_id),
             field("publicKey", &T::public_key), field("rememberedAt", &T::remembered_at))

struct PermissionAsk {
  std::string generation;
  std::string asked_at;
  friend bool operator==(const PermissionAsk&, const PermissionAsk&) = default;
};
NUVRA_RECORD(PermissionAsk, "PermissionAsk", field("generation", &T::generation),
             field("askedAt", &T::asked_at))

// Version 0 is a state never written; every key may be missing, also at the end of the array
// form.
struct CaptureState {
  std::uint32_t schema_version = 0;
  std::optional<VerifiedPairing> verified_pairing;
  std::optional<CaptureAppearance> appearance;
  std::optional<RememberedBrowser> remembered_browser;
  std::optional<PermissionAsk> ask;
  std::optional<std::string> declined_generation;
  friend bool operator==(const CaptureState&, const CaptureState&) = default;
};
NUVRA_RECORD(CaptureState, "CaptureState", field("schemaVersion", &T::schema_version).defaulted(),
             field("verifiedPairing", &T::verified_pairing).defaulted(),
             field("appearance", &T::appearance).defaulted(),
             field("rememberedBrowser", &T::remembered_browser).defaulted(),
             field("ask", &T::ask).defaulted(),
             field("declinedGeneration", &T::declined_generation).defaulted())

std::filesystem::path extension_capture_state_path();

// The file's text, indented by two spaces: the document's six keys in their order (absent
// ones null, an absent version 1), each nested record that reads as one written whole in its
// own order; nothing else. Both writers of the file go through it.
std::string capture_state_document_text(const boost::json::object& state);

// The text read as the document and given back keyed: positional forms, nested ones too,
// become objects, and keys no record knows are left out. None when it does not read.
std::optional<boost::json::object> read_capture_state_object(std::string_view text);

// The document, or the default state (schema version 0, nothing else) when the file is
// missing, unreadable or does not decode.
CaptureState load_extension_capture_state();
// True when the text reads as the document (the test every reader of the file applies).
bool is_capture_state_document(std::string_view text);
// The locked read-change-write of the file that every writer of it goes through: the process's
// mutex, then capture_state.lock; a document that does not read starts from nothing; the change
// runs, schemaVersion becomes 1, and the file is replaced through a temporary file.
Status update_extension_capture_state(const std::function<void(boost::json::object&)>& change);

// "unknown theme mode" / "invalid appearance value" before anything is touched; an equal
// appearance writes nothing.
Status save_capture_appearance(const CaptureAppearance& appearance);

}  // namespace nuvra::domain::browser_extension
