/*
 * Independent steps that pick defaults, word messages, check evidence and write conflict copies of
 * files. The evidence checks look at the shape of JSON and report failure as a fixed code, without
 * saying which part was wrong. The two message steps form a pair in which the appending one runs
 * first and the other fills in only where no message exists. Writing a snapshot is the one part
 * that touches the disk, the clock and fresh ids; the other steps depend on their arguments and
 * constant tables alone. The fallback step reaches the snapshot writer only after a failed write.
 */
#include "domain/shared_helpers/neighbour_steps.h"

#include <ctime>
#include <fstream>
#include <limits>

#include <boost/json.hpp>

#include "utils/ids.h"
#include "utils/text.h"

namespace nuvra::domain::shared_helpers {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Both views refer to string literals, so a kind handed out from the table stays valid for the
// whole run.
struct KindDefault {
  std::string_view provider;
  std::string_view kind;
};
// Searched from the top with an exact match, so a second row for the same provider would not be
// reached.
constexpr KindDefault kKindDefaults[] = {
    {"fomo", "provider_account"},
    {"forem", "provider_account"},
    {"fixer", "provider_account"},
    {"fly_io", "provider_account"},
    {"finage", "provider_account"},
    {"fiber_ai", "provider_account"},
    {"formsite", "provider_account"},
    {"formspree", "provider_account"},
    {"formcarry", "provider_account"},
    {"fluxguard", "provider_account"},
    {"flagsmith", "provider_account"},
    {"fireflies", "provider_account"},
    {"firecrawl", "provider_account"},
    {"findymail", "provider_account"},
    {"freshsales", "provider_account"},
    {"foursquare", "provider_account"},
    {"freshdesk", "support_group"},
    {"fireberry", "crm_account"},
    {"firehydrant", "incident"},
    {"float", "resource_project"},
    {"flomo", "memo"},
    {"folk", "crm_group"},
};

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    // The separator goes in front of an item once there is text, so none is left at the end.
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// Both bounds are inclusive. Null covers a missing key, a wrong type and a wrong size alike, and
// the pointer refers into the parent.
const bj::array* list_of(const bj::value& parent, std::string_view key, std::size_t min,
                         std::size_t max) {
  const bj::object* o = parent.if_object();
  if (o == nullptr) return nullptr;
  const bj::value* v = o->if_contains(key);
  if (v == nullptr || !v->is_array()) return nullptr;
  const bj::array& a = v->get_array();
  return a.size() >= min && a.size() <= max ? &a : nullptr;
}

// A parsed integer may be held as signed or unsigned, so both kinds are tried. Zero, negative
// numbers and floating values such as 2.5 are refused, and the cast is exact because the value is
// known to be positive.
std::optional<std::uint64_t> positive_whole(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64() && v->get_uint64() > 0) return v->get_uint64();
  if (v->is_int64() && v->get_int64() > 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> connector_default_resource_kind(std::string_view provider_id) {
  for (const KindDefault& d : kKindDefaults) {
    if (d.provider == provider_id) return d.kind;
  }
  return std::nullopt;
}

std::string resource_kind_or_default(const std::optional<std::string>& requested,
                                     std::string_view default_kind) {
  return requested ? *requested : std::string(default_kind);
}

// Must run before changed_inputs_message: in the other order, the message made there would have
// the same list appended again.
std::optional<std::string> append_changed_inputs(std::optional<std::string> message,
                                                 const std::vector<std::string>& changed) {
  if (!message || changed.empty()) return message;
  return *message + " Inputs changed by the script: " + joined(changed) + ".";
}

std::optional<std::string> changed_inputs_message(std::optional<std::string> message,
                                                  const std::vector<std::string>& changed) {
  if (message || changed.empty()) return message;
  return "The script changed its inputs (" + joined(changed) + "); write results to out/ only.";
}

bj::value default_native_export_redaction_report(const std::optional<bj::value>& report) {
  // A report holding JSON null still counts as given and is returned as null.
  if (report) return *report;
  return bj::object{{"rawSourceBodyStored", false},
                    {"rawPptxPayloadStored", false},
                    {"publicOutput", "manifest_and_diagnostics_only"}};
}

bool verified_pairing_matches_ask(browser_extension::CaptureState state,
                                  std::string_view generation) {
  const browser_extension::CaptureState taken = std::move(state);
  // The pairing is tested first because the other two conditions read through it. The browser key
  // only has to be present; its value is not compared.
  return taken.verified_pairing && taken.verified_pairing->generation == generation &&
         taken.verified_pairing->browser_key.has_value();
}

Status check_asr_producer_admission(const bj::value& producer) {
  // Only the sizes are checked, 1 to 32 beats and 2 to 64 references; the elements are not looked
  // at.
  if (list_of(producer, "changedBeatIds", 1, 32) == nullptr ||
      list_of(producer, "alignmentEvidenceRefs", 2, 64) == nullptr) {
    return fail("video_project_asr_producer_invalid");
  }
  return ok();
}

Result<std::uint64_t> check_final_cut_integrity(const bj::value& evidence) {
  auto invalid = [] { return fail("video_final_cut_integrity_invalid"); };
  const bj::array* beats = list_of(evidence, "beats", 1, 32);
  if (beats == nullptr) return invalid();
  // Using the beat count as both bounds demands exactly one frame entry per beat, so two beats
  // with one frame fail.
  if (list_of(evidence, "frames", beats->size(), beats->size()) == nullptr) return invalid();
  std::uint64_t total = 0;
  for (const bj::value& beat : *beats) {
    const bj::object* o = beat.if_object();
    if (o == nullptr) return invalid();
    const bj::value* id = o->if_contains("beatId");
    if (id == nullptr || !id->is_string()) return invalid();
    auto frames = positive_whole(o->if_contains("durationFrames"));
    // The sum is tested by subtraction because adding first could wrap. With a total of
    // 18446744073709551615 and 1 more frame, the limit is one below the total and the evidence is
    // refused.
    if (!frames || total > std::numeric_limits<std::uint64_t>::max() - *frames) return invalid();
    total += *frames;
  }
  return total;
}

Status check_baseline_registration(const bj::value* deliverable_details,
                                   const std::optional<std::string>& source_path) {
  // Tested before the path, so when both are unusable the deliverable code is the one reported.
  if (deliverable_details == nullptr || !deliverable_details->is_object()) {
    return fail("video_project_baseline_deliverable_invalid");
  }
  if (!source_path) return fail("video_project_baseline_output_missing");
  return ok();
}

// Only member names are compared, with their case kept. Listed members may be missing, so an empty
// clip has no unlisted keys.
bool clip_has_unlisted_keys(const bj::object* clip) {
  static constexpr std::string_view kListed[] = {"id",
                                                 "kind",
                                                 "assetRef",
                                                 "startFrame",
                                                 "durationFrames",
                                                 "sourceInFrame",
                                                 "sourceOutFrame",
                                                 "audio",
                                                 "provenance"};
  if (clip == nullptr) return true;
  for (const auto& member : *clip) {
    if (std::find(std::begin(kListed), std::end(kListed), member.key()) == std::end(kListed)) {
      return true;
    }
  }
  return false;
}

Result<std::string> write_lan_file_snapshot(const fs::path& project_folder,
                                            std::string_view relative_path,
                                            const std::optional<std::string>& content) {
  const fs::path original = project_folder / fs::path(relative_path);
  // Without content nothing is written, and the joined path is returned without checking that it
  // exists.
  if (!content) return original.string();
  const std::time_t now = std::time(nullptr);
  // localtime_r fills this local struct, whereas localtime shares a buffer that other threads may
  // overwrite.
  std::tm local{};
  ::localtime_r(&now, &local);
  // The stamp takes 15 characters and a terminator, as in "20261227T210000".
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &local);
  // The UUID part tells apart copies made within the same second, and the extension stays last:
  // "docs/notes.md" becomes "docs/notes.cloud-20261227T210000-abcdef01.md".
  const fs::path copy =
      original.parent_path() / (original.stem().string() + ".cloud-" + stamp + "-" +
                                new_uuid_v4().substr(0, 8) + original.extension().string());
  std::error_code ec;
  // A folder that already exists is no error, and the error code overload lets a failure be
  // returned instead of thrown.
  fs::create_directories(copy.parent_path(), ec);
  if (ec) return fail("write LAN file snapshot failed: " + ec.message());
  std::ofstream out(copy, std::ios::binary | std::ios::trunc);
  out << *content;
  // Closing flushes what is still buffered, so a full disk may show only now. The check has to
  // come after it, and it also catches a file that could not be opened.
  out.close();
  if (!out) return fail("write LAN file snapshot failed: " + copy.string());
  return copy.string();
}

Result<std::string> write_new_or_conflict_copy(Result<std::string> written,
                                               const fs::path& project_folder,
                                               std::string_view relative_path,
                                               const std::optional<std::string>& content) {
  // A successful write passes through and no copy is made. After a failure, the caller gets the
  // snapshot's result in place of the first error.
  if (written) return written;
  return write_lan_file_snapshot(project_folder, relative_path, content);
}

}  // namespace nuvra::domain::shared_helpers
