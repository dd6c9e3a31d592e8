// The extension provider: target, grant, lease, admission, and the wait on the ledger with the
// checks of what the extension reports.
#include "domain/connectors/adapters/browser_automation/extension_provider.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <span>
#include <thread>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "domain/browser_extension/invocations/readiness.h"
#include "domain/connectors/adapters/browser_automation/capture.h"
#include "domain/connectors/adapters/browser_automation/fake_provider.h"
#include "domain/execution_ledger/browser_task_checks.h"
#include "domain/shared_helpers/browser_task_leases.h"
#include "storage/atomic_file.h"
#include "utils/hash.h"
#include "utils/image_codec/rgba_codec.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::adapters::browser_automation {

namespace bj = boost::json;
namespace be = browser_extension;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExtensionId = "nuvra-chrome-extension";
// The action input must carry this as "receipt.schemaVersion" before a completion signal can count
// as matched.
constexpr std::string_view kReceiptPlan = "nuvra.browser_action_receipt_plan.v1";
// Longest side in pixels of a kept picture. It lies below `kCaptureDimensionLimit`, so a scaled
// picture passes the dimension check that follows the write.
constexpr unsigned kExtensionImageFit = 1600;
// Pause between two looks at the ledger. Atomic because the setter at the end may run while
// another thread is waiting.
std::atomic<std::int64_t> poll_interval_ms{250};

service::ExecutorOutcome failure(std::string text) {
  return std::unexpected(service::ExecutorFailure{std::move(text)});
}

// A path that leads nowhere gives null, and so does one that passes through a value that is no
// container. The error code is dropped, so callers have just the null to test.
const bj::value* at(const bj::value& v, std::string_view pointer) {
  boost::system::error_code ec;
  return v.find_pointer(pointer, ec);
}

// A value of another type is treated like a missing one. An empty string is returned as a value,
// and nothing is trimmed.
std::optional<std::string> text_at(const bj::value& v, std::string_view pointer) {
  const bj::value* found = at(v, pointer);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string(found->get_string());
}

// Boost.JSON keeps integers as signed or unsigned, so both forms are accepted. Negative numbers
// and floating-point ones give none: 7 is an index, -1 and 7.0 are not. Zero is a valid index.
std::optional<std::uint64_t> index_at(const bj::value& v, std::string_view pointer) {
  const bj::value* found = at(v, pointer);
  if (found == nullptr) return std::nullopt;
  if (found->is_uint64()) return found->get_uint64();
  if (found->is_int64() && found->get_int64() >= 0) {
    return static_cast<std::uint64_t>(found->get_int64());
  }
  return std::nullopt;
}

// Just the JSON literal true counts; the string "true" and the number 1 do not.
bool is_true(const bj::value& v, std::string_view key) {
  if (!v.is_object()) return false;
  const bj::value* m = v.get_object().if_contains(key);
  return m != nullptr && m->is_bool() && m->get_bool();
}

std::optional<std::string> url_host(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->host().empty()) return std::nullopt;
  return ascii_lowercase(parsed->host());
}

// Headless capabilities share the "browser." prefix but do not run in the user's browser, so they
// are taken out.
bool is_extension_capability(std::string_view capability_id) {
  return capability_id.starts_with("browser.") && !capability_id.starts_with("browser.headless.");
}

// The expected checks of a form submission: kind and value, camel case first.
std::vector<std::pair<std::string, std::string>> expected_checks(const bj::value* verification,
                                                                 bool camel_only) {
  std::vector<std::pair<std::string, std::string>> out;
  if (verification == nullptr || !verification->is_object()) return out;
  const bj::object& o = verification->get_object();
  const std::pair<std::string_view, std::string_view> keys[] = {
      {"expected_text", "expectedText"}, {"expected_url_includes", "expectedUrlIncludes"}};
  for (const auto& [kind, camel] : keys) {
    const bj::value* v = o.if_contains(camel);
    // The snake case key is read just when the camel case one is absent. A camel case key with a
    // blank or non-string value therefore hides it, and that check is dropped.
    if (v == nullptr && !camel_only) v = o.if_contains(kind);
    if (v == nullptr || !v->is_string() || is_blank(v->get_string())) continue;
    // The kind is stored in snake case whichever spelling was used, since the readback is searched
    // by that name. `{"expectedText":" Saved "}` becomes "expected_text" with "Saved".
    out.emplace_back(std::string(kind), std::string(trim(v->get_string())));
  }
  return out;
}

// Looks for an entry with exactly this kind and expected value; the entry's own text is not
// trimmed. An entry that did not pass does not end the search, as a later one may. Without
// `need_passed` an entry counts whatever its result, which lets the caller tell a failed check
// from one that was not made.
bool readback_has(const bj::value* checks, const std::string& kind, const std::string& expected,
                  bool need_passed) {
  if (checks == nullptr || !checks->is_array()) return false;
  for (const bj::value& c : checks->get_array()) {
    if (!c.is_object()) continue;
    if (text_at(c, "/kind") != kind || text_at(c, "/expected") != expected) continue;
    if (!need_passed || is_true(c, "passed")) return true;
  }
  return false;
}

// Takes the lease of the browser task for this run. The owner run is verified before the state
// lock is taken, and the lease is registered while the lock is held, so two runs cannot both
// decide from the same old list.
Result<be::BrowserTaskLease> acquire_browser_task_lease(const ExtensionTarget& target,
                                                        const bj::value& input) {
  NUVRA_TRY(execution_ledger::verify_browser_task_owner_run(input, false));
  be::BrowserTaskLease lease;
  Result<be::ExtensionBridgeState> updated =
      be::with_extension_state_lock([&](be::ExtensionBridgeState& state) -> Status {
        shared_helpers::BrowserExtensionBridgeState view{state.task_leases, state.task_lease_epoch,
                                                         state.session_id};
        // Whether there is a tab is passed beside its number, because 0 can be a real tab id and
        // could not stand for "none".
        Result<be::BrowserTaskLease> taken = shared_helpers::register_browser_task_lease(
            view, input, target.tab_id.has_value(), target.tab_id.value_or(0));
        // Leaving here skips the assignments below, so a refused registration does not put its
        // lease list or epoch into the state.
        if (!taken) return fail(taken.error());
        state.task_leases = std::move(view.task_leases);
        state.task_lease_epoch = std::move(view.task_lease_epoch);
        // The callback returns just a status, so the lease leaves it through the captured
        // variable.
        lease = std::move(*taken);
        return ok();
      });
  if (!updated) return fail(updated.error());
  return lease;
}

// The lease as the bridge state keeps it, every key: the extension's acknowledgement checks the
// run and its session against it.
bj::value lease_json(const be::BrowserTaskLease& lease) { return to_json_value(lease); }

using Rgb = image_codec::RgbImage;

// Linear (triangle) filter, separable: rows then columns.
Rgb scale_to_fit(const Rgb& in, unsigned limit) {
  const unsigned longer = std::max(in.width, in.height);
  // Small pictures are returned as they are; nothing is enlarged.
  if (longer <= limit) return in;
  const double ratio = static_cast<double>(limit) / longer;
  // A 3200 by 1000 picture with limit 1600 has ratio 0.5 and becomes 1600 by 500. The lower bound
  // matters for thin strips: 10000 by 2 gives a height of 0.32, which rounds to 0 and is lifted to
  // 1.
  const unsigned w = std::max(1u, static_cast<unsigned>(std::lround(in.width * ratio)));
  const unsigned h = std::max(1u, static_cast<unsigned>(std::lround(in.height * ratio)));
  // Resizes one axis and leaves the other alone. `sw` and `sh` are the size of the source, and
  // `dw` is the new length of the axis being resized, so it holds a height in the vertical pass.
  auto resample = [](const std::vector<float>& src, unsigned sw, unsigned sh, unsigned dw,
                     bool horizontal) {
    const unsigned src_len = horizontal ? sw : sh;
    const unsigned dst_len = dw;
    const unsigned lines = horizontal ? sh : sw;
    const double scale = static_cast<double>(src_len) / dst_len;
    // When shrinking, the filter widens with the scale so that no source pixel is skipped. It
    // stays at least 1 wide, so each output pixel has a neighbour to draw from.
    const double support = std::max(1.0, scale);
    std::vector<float> dst(static_cast<std::size_t>(horizontal ? dw * sh : sw * dw) * 3);
    for (unsigned d = 0; d < dst_len; ++d) {
      const double center = (d + 0.5) * scale;
      const int lo = std::max(0, static_cast<int>(std::floor(center - support)));
      const int hi =
          std::min(static_cast<int>(src_len) - 1, static_cast<int>(std::ceil(center + support)));
      // The weights depend on the output position alone, so they are worked out once and used for
      // all lines. Halving 3200 to 1600 gives scale and support 2; for the first pixel the centre
      // is 1.0, and source pixels 0 to 3 get the weights 0.75, 0.75, 0.25 and 0.
      std::vector<std::pair<int, double>> weights;
      double total = 0;
      for (int s = lo; s <= hi; ++s) {
        const double wgt = std::max(0.0, 1.0 - std::abs((s + 0.5 - center) / support));
        if (wgt > 0) {
          weights.emplace_back(s, wgt);
          total += wgt;
        }
      }
      for (unsigned line = 0; line < lines; ++line) {
        for (int c = 0; c < 3; ++c) {
          double sum = 0;
          for (const auto& [s, wgt] : weights) {
            const std::size_t idx = horizontal ? (static_cast<std::size_t>(line) * sw + s) * 3 + c
                                               : (static_cast<std::size_t>(s) * sw + line) * 3 + c;
            sum += src[idx] * wgt;
          }
          const std::size_t out = horizontal ? (static_cast<std::size_t>(line) * dw + d) * 3 + c
                                             : (static_cast<std::size_t>(d) * sw + line) * 3 + c;
          // Dividing by the sum of weights keeps the brightness even, also at the borders where
          // part of the filter falls outside the picture.
          dst[out] = static_cast<float>(total > 0 ? sum / total : 0);
        }
      }
    }
    return dst;
  };
  // Work stays in floating point through both passes, so rounding happens once, at the end.
  std::vector<float> src(in.pixels.begin(), in.pixels.end());
  std::vector<float> rows = resample(src, in.width, in.height, w, true);
  // The columns pass reads the result of the rows pass, so its source width is the new `w` and no
  // longer `in.width`. Passing the old width would misplace each row.
  std::vector<float> both = resample(rows, w, in.height, h, false);
  Rgb out{w, h, std::vector<unsigned char>(both.size())};
  for (std::size_t i = 0; i < both.size(); ++i) {
    out.pixels[i] = static_cast<unsigned char>(std::clamp(std::lround(both[i]), 0L, 255L));
  }
  return out;
}

// The picture as its bytes say, whatever the data URL's prefix named: PNG, JPEG or WebP (its
// transparency dropped).
std::optional<Rgb> decode_any_rgb(std::span<const std::uint8_t> bytes) {
  switch (image_codec::sniff_image_format(bytes)) {
    case image_codec::ImageFormat::kPng:
      return image_codec::decode_png_rgb(bytes);
    case image_codec::ImageFormat::kJpeg:
      return image_codec::decode_jpeg_rgb(bytes);
    case image_codec::ImageFormat::kWebp: {
      std::optional<image_codec::RgbaImage> rgba =
          image_codec::decode_rgba(bytes, [](std::uint64_t, std::uint64_t) { return true; });
      if (!rgba) return std::nullopt;
      Rgb out{rgba->width, rgba->height, {}};
      out.pixels.reserve(rgba->pixels.size() / 4 * 3);
      // Four bytes per pixel in, three out: the first three are copied and the fourth is dropped
      // without blending. The `i + 3` bound stops before an incomplete last pixel.
      for (std::size_t i = 0; i + 3 < rgba->pixels.size(); i += 4) {
        out.pixels.insert(out.pixels.end(), rgba->pixels.begin() + static_cast<std::ptrdiff_t>(i),
                          rgba->pixels.begin() + static_cast<std::ptrdiff_t>(i + 3));
      }
      return out;
    }
    case image_codec::ImageFormat::kOther:
      break;
  }
  return std::nullopt;
}

}  // namespace

// Names the permission an action needs. The same word is looked up in the grants, stored with the
// invocation and shown to the user, so it must agree with the list in `grant_covers_permission`.
std::string extension_capability_class(std::string_view capability_id, const bj::value& input) {
  if (capability_id == "browser.type" || capability_id == "browser.scroll") {
    return "current_page_interaction";
  }
  // A click depends on its input: flagged as an external effect it needs the stronger permission,
  // otherwise it is plain interaction. A flag that is not a boolean counts as not set.
  if (capability_id == "browser.click") {
    const bj::value* flag = nullptr;
    if (input.is_object()) {
      flag = input.get_object().if_contains("externalEffect");
      if (flag == nullptr) flag = input.get_object().if_contains("external_effect");
    }
    return flag != nullptr && flag->is_bool() && flag->get_bool() ? "external_effect"
                                                                  : "current_page_interaction";
  }
  if (capability_id == "browser.observe") return "current_page_read";
  if (capability_id == "browser.screenshot") return "current_page_screenshot";
  if (capability_id == "browser.upload_file" || capability_id == "browser.download_file") {
    return "file_transfer";
  }
  if (capability_id == "browser.submit_form") return "external_effect";
  // The default for the rest, for example "browser.navigate". As a permission it is met by a grant
  // for the whole domain alone.
  return "current_domain_read";
}

// A grant covers its own category, and "current_domain_read" covers the six listed ones as well.
// The reverse does not hold: a "current_page_read" grant does not allow a screenshot.
bool grant_covers_permission(std::string_view category, std::string_view permission) {
  if (category == permission) return true;
  if (category != "current_domain_read") return false;
  // Spelled out instead of answering true, so a permission name added later is not covered by
  // existing domain grants until it is listed here.
  for (std::string_view p : {"current_domain_read", "current_page_read", "current_page_screenshot",
                             "current_page_interaction", "file_transfer", "external_effect"}) {
    if (p == permission) return true;
  }
  return false;
}

// Returns the first active grant that fits, in list order, so with several fitting grants the
// order decides whose id, organization and role go on the invocation. `host` must already be in
// lower case.
std::optional<be::DomainGrant> find_matching_domain_grant(
    const std::vector<be::DomainGrant>& grants, std::string_view host,
    std::string_view permission) {
  for (const be::DomainGrant& grant : grants) {
    if (!be::domain_grant_is_active(grant)) continue;
    if (!grant_covers_permission(grant.permission_category, permission)) continue;
    // Subdomains are included, with the dot required: a grant for "a.example" covers
    // "shop.a.example" but not "xa.example". The length test asks for at least one character
    // before the dot.
    if (host == grant.domain ||
        (host.size() > grant.domain.size() + 1 && host.ends_with("." + grant.domain))) {
      return grant;
    }
  }
  return std::nullopt;
}

// Finds the tab a run last worked in, taking the first hit in the order given. A returned record
// is sure to have a result object with a usable "tabId", which is why callers read `result_json`
// without testing it.
std::optional<be::BrowserExtensionInvocationRecord> find_run_tab_invocation(
    const std::vector<be::BrowserExtensionInvocationRecord>& invocations, std::string_view run_id) {
  for (const auto& record : invocations) {
    // A run may be known by its lease or by its flow id; either is enough.
    const bool of_run =
        text_at(record.request_json, "/taskLease/runId") == run_id || record.flow_run_id == run_id;
    if (!of_run || record.status != "succeeded" || !record.result_json) continue;
    if (record.result_json->is_object() && index_at(*record.result_json, "/tabId")) return record;
  }
  return std::nullopt;
}

// Matches on the flow run id alone and asks for no tab or result, so callers must not assume that
// the record carries a `result_json`.
std::optional<be::BrowserExtensionInvocationRecord> find_agent_browser_invocation(
    const std::vector<be::BrowserExtensionInvocationRecord>& invocations, std::string_view run_id) {
  for (const auto& record : invocations) {
    if (record.target_instance_role == "agent_browser" && record.flow_run_id == run_id &&
        record.status == "succeeded") {
      return record;
    }
  }
  return std::nullopt;
}

// Works out which tab and page an action means. What the input says goes first, then what is known
// of the run, then the latest binding from the readiness. Both the route's availability check and
// the provider itself call it, so they judge the same way.
std::optional<ExtensionTarget> resolve_extension_target(const bj::value& input,
                                                        const bj::value& readiness) {
  std::optional<std::string> run_key = text_at(input, "/runId");
  bool flow_key = false;
  if (!run_key) {
    run_key = text_at(input, "/flowRunId");
    if (!run_key) run_key = text_at(input, "/workflowRunId");
    // Remembers that the key came from a flow id and not from "runId"; this later rules out the
    // latest tab binding.
    flow_key = run_key.has_value();
  }
  std::optional<be::BrowserTaskLease> lease;
  std::optional<be::BrowserExtensionInvocationRecord> last;
  if (run_key) {
    const std::optional<std::string> session = text_at(input, "/sessionId");
    for (const be::BrowserTaskLease& l : be::load_extension_bridge_state().task_leases) {
      // The session has to agree too, so a lease held by the same run under a different session is
      // not picked up.
      if (l.run_id == *run_key && l.session_id == session) {
        lease = l;
        break;
      }
    }
    last = find_run_tab_invocation(be::list_browser_extension_invocations(100), *run_key);
  }
  // The latest binding describes whichever tab was bound last, which need not be this run's tab.
  // It may fill in tab id, title and binding id just when no lease was found and the key is not a
  // flow id.
  const bool use_binding = !lease && !flow_key;
  ExtensionTarget target;
  for (std::string_view p : {"/tabId", "/target/tabId", "/page/tabId"}) {
    if (auto id = index_at(input, p)) {
      target.tab_id = id;
      break;
    }
  }
  if (!target.tab_id && lease && lease->tab_id) target.tab_id = lease->tab_id;
  // Reached when neither input nor lease names a tab. The dereference holds because
  // `find_run_tab_invocation` returns no record without a result.
  if (!target.tab_id && last) target.tab_id = index_at(*last->result_json, "/tabId");
  if (!target.tab_id && use_binding) {
    target.tab_id = index_at(readiness, "/latestTabBinding/browserTabId");
  }
  std::optional<std::string> url = browser_target_url(input);
  if (!url && last) url = text_at(*last->result_json, "/url");
  if (!url) url = text_at(readiness, "/latestTabBinding/url");
  if (!url) url = text_at(readiness, "/latestSnapshot/url");
  // The URL is the one part that must exist, as the grant is looked up by its host. A known tab id
  // does not make up for it.
  if (!url) return std::nullopt;
  target.url = *url;
  for (std::string_view p : {"/title", "/target/title", "/page/title"}) {
    if (auto t = text_at(input, p)) {
      target.title = t;
      break;
    }
  }
  if (!target.title && use_binding) target.title = text_at(readiness, "/latestTabBinding/title");
  target.tab_binding_id = text_at(input, "/tabBindingId");
  // The record's binding id may itself be empty, in which case the next source is still tried.
  if (!target.tab_binding_id && last) target.tab_binding_id = last->tab_binding_id;
  if (!target.tab_binding_id && use_binding) {
    target.tab_binding_id = text_at(readiness, "/latestTabBinding/tabBindingId");
  }
  return target;
}

// Examples: 500 becomes 1000, 300000 becomes 120000, and a missing value, -5, 2.5 or "5000" gives
// 30000. A "timeoutMs" that cannot be used still hides "invokeTimeoutMs", since the second key is
// read when the first is absent.
std::uint64_t extension_timeout_ms(const bj::value& input) {
  const bj::value* v = nullptr;
  if (input.is_object()) {
    v = input.get_object().if_contains("timeoutMs");
    if (v == nullptr) v = input.get_object().if_contains("invokeTimeoutMs");
  }
  if (v == nullptr) return 30000;
  std::optional<std::uint64_t> n;
  if (v->is_uint64()) n = v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) n = static_cast<std::uint64_t>(v->get_int64());
  if (!n) return 30000;
  return std::clamp<std::uint64_t>(*n, 1000, 120000);
}

// Returns the text of a refusal, or none when the result may stand. It applies to results the
// ledger already calls succeeded, because the extension's success alone does not prove that a form
// went through.
std::optional<std::string> check_submit_form_readback(std::string_view capability_id,
                                                      const bj::value& input,
                                                      const bj::value& result) {
  // Tested before the capability, so a handoff stops any action that reports it.
  if (result.is_object() && text_at(result, "/status") == "handoff_required") {
    return "browser upload requires a native file chooser handoff; the file was not uploaded, so "
           "the workflow stopped before any later publish step";
  }
  if (capability_id != "browser.submit_form") return std::nullopt;
  const bj::value* verification = nullptr;
  if (input.is_object()) {
    for (std::string_view key :
         {"postActionVerification", "post_action_verification", "verification"}) {
      // The first key present is taken, whatever it holds. If it is no object, no checks are found
      // and the submission is refused below.
      if ((verification = input.get_object().if_contains(key))) break;
    }
  }
  const auto checks = expected_checks(verification, false);
  const bj::value* readback = at(result, "/receipt/postActionVerification");
  // A submission without a single expected check cannot pass, so the caller has to say how success
  // can be seen on the page.
  bool passed = text_at(result, "/capabilityId") == "browser.submit_form" && readback != nullptr &&
                readback->is_object() && text_at(*readback, "/status") == "passed" &&
                !checks.empty();
  for (const auto& [kind, expected] : checks) {
    // `passed` is tested first and is false when `readback` is null, which keeps the dereference
    // from being reached. Each expected check needs an entry of its own kind and value that
    // passed.
    passed = passed && readback_has(at(*readback, "/checks"), kind, expected, true);
  }
  if (passed) return std::nullopt;
  return "[connection_action_outcome_unknown] browser form submission lacks matching post-action "
         "readback; inspect the site before retrying";
}

// Describes how well an external effect is proven. Actions without that flag get no signal. The
// others get one in each case, also when nothing was proven, and `external_effect_gate` then
// decides on its status.
std::optional<bj::object> build_completion_signal(std::string_view capability_id,
                                                  const bj::value& input, const bj::value& result,
                                                  std::string_view invocation_id) {
  if (!is_true(input, "externalEffect")) return std::nullopt;
  const bj::value* receipt = at(result, "/receipt");
  const bj::value* body = receipt;
  if (receipt != nullptr && receipt->is_object()) {
    // The raw receipt, when there is one, is the place where the effect flag and kind are read;
    // the readback is still taken from the outer receipt.
    if (const bj::value* raw = receipt->get_object().if_contains("rawReceipt");
        raw != nullptr && raw->is_object()) {
      body = raw;
    }
  }
  const bj::value* readback = at(result, "/receipt/postActionVerification");
  const bj::value* wanted = at(input, "/postActionVerification");
  // Reads the camel case keys alone, unlike the form check above, which takes both spellings.
  const auto checks = expected_checks(wanted, true);
  // `matched` says that the receipt belongs to the action that was asked for: same capability,
  // flagged as an external effect, with the receipt plan and at least one expected check. It says
  // nothing yet on whether the checks passed.
  bool matched = wanted != nullptr && wanted->is_object() && !checks.empty() &&
                 text_at(result, "/capabilityId") == capability_id && body != nullptr &&
                 is_true(*body, "externalEffect") &&
                 text_at(input, "/receipt/schemaVersion") == kReceiptPlan;
  const std::optional<std::string> want_kind = text_at(input, "/externalEffectKind");
  const std::optional<std::string> got_kind =
      body != nullptr ? text_at(*body, "/externalEffectKind") : std::nullopt;
  // Both sides must name the kind of effect, and they are compared without surrounding blanks. Two
  // missing kinds do not count as equal.
  matched = matched && want_kind && got_kind && !is_blank(*want_kind) &&
            trim(*want_kind) == trim(*got_kind);
  const bj::value* readback_checks =
      readback != nullptr && readback->is_object() ? at(*readback, "/checks") : nullptr;
  for (const auto& [kind, expected] : checks) {
    // Asks just for the presence of the check, passed or not. Requiring a pass here would make the
    // "mismatch" status below unreachable for a failed check.
    matched = matched && readback_has(readback_checks, kind, expected, false);
  }
  // These values stand unless the readback settles the matter.
  std::string method = "none", status = "unverifiable",
              summary = "Browser action returned without matching post-action readback.";
  if (readback != nullptr && readback->is_object()) {
    const std::optional<std::string> rb = text_at(*readback, "/status");
    // An empty list of checks does not count as passed.
    bool all_passed = readback_checks != nullptr && readback_checks->is_array() &&
                      !readback_checks->get_array().empty();
    if (all_passed) {
      for (const bj::value& c : readback_checks->get_array()) {
        all_passed = all_passed && c.is_object() && is_true(c, "passed");
      }
    }
    // "confirmed" needs the passed status, all entries passed and a matching receipt. A status of
    // "passed" with one failed entry falls through both branches and stays "unverifiable", as does
    // any readback whose receipt does not match.
    if (rb == "passed" && all_passed && matched) {
      method = "browser_readback";
      status = "confirmed";
      summary = "Browser action receipt matched the submitted action and passed readback.";
    } else if (rb == "failed" && matched) {
      method = "browser_readback";
      status = "mismatch";
      summary = "Browser readback did not match the submitted action postcondition.";
    }
  }
  return bj::object{
      {"schemaVersion", 1},
      {"method", method},
      {"status", status},
      {"evidenceRefs", bj::array{"browser_action_receipt:" + std::string(invocation_id)}},
      {"remoteRefs", bj::array{}},
      {"summary", summary},
      {"checkedAt", now_rfc3339()}};
}

// Lets an external effect through on "confirmed" alone. "mismatch" and "unverifiable" are both
// refused, and the text asks for a look at the site first because the action may have taken effect
// and a retry could repeat it.
std::optional<std::string> external_effect_gate(const bj::value& input,
                                                const std::optional<bj::object>& signal) {
  if (!is_true(input, "externalEffect")) return std::nullopt;
  if (signal) {
    const bj::value* status = signal->if_contains("status");
    if (status != nullptr && status->is_string() && status->get_string() == "confirmed") {
      return std::nullopt;
    }
  }
  return "[connection_action_outcome_unknown] browser external effect was not verified; inspect "
         "the site before retrying to avoid duplicate publication";
}

Result<std::optional<bj::object>> persist_extension_capture(
    const records::ResolvedConnectionRoute& route, const bj::value& input,
    const bj::value& result) {
  NUVRA_TRY_LET(std::optional<fs::path> plan, prepare_browser_capture(route, input));
  // No capture asked for: stop before the picture is decoded.
  if (!plan) return std::nullopt;
  std::optional<std::string> data_url = text_at(result, "/screenshot/dataUrl");
  if (!data_url) data_url = text_at(result, "/dataUrl");
  if (!data_url) return fail("browser_capture_image_missing");
  std::string_view text = *data_url;
  std::optional<std::string> bytes;
  // The prefix has to be one of these two, but it serves just to find where the base64 text
  // begins. The format is sniffed from the decoded bytes, so a JPEG labelled as PNG still works.
  for (std::string_view prefix : {"data:image/png;base64,", "data:image/jpeg;base64,"}) {
    if (!text.starts_with(prefix)) continue;
    if (Result<std::string> decoded = base64_decode(text.substr(prefix.size()))) {
      bytes = std::move(*decoded);
    }
  }
  if (!bytes) return fail("browser_capture_image_invalid");
  std::optional<Rgb> image = decode_any_rgb(image_codec::byte_span(*bytes));
  if (!image || image->width == 0 || image->height == 0)
    return fail("browser_capture_image_invalid");
  // Encoded anew as JPEG whatever came in, since `persist_browser_capture` refuses other formats.
  std::optional<std::string> jpeg =
      image_codec::encode_jpeg_rgb(scale_to_fit(*image, kExtensionImageFit), 82);
  if (!jpeg) return fail("browser_capture_encode_failed");
  if (Status written = storage::write_file_atomic(*plan, *jpeg); !written) {
    return fail("browser_capture_write_failed");
  }
  // Reads the file back from disk, so size, digest and dimensions describe what was stored and not
  // what was meant to be.
  NUVRA_TRY_LET(bj::object capture, persist_browser_capture(*plan));
  return capture;
}

// Looks at the ledger in rounds until the invocation ends or the time is up. A record that is
// absent or still in another state means another round. When the extension reports success, the
// readback checks run before anything is returned as completed.
service::ExecutorOutcome await_extension_invocation(const records::ResolvedConnectionRoute& route,
                                                    const bj::value& input,
                                                    const std::string& invocation_id,
                                                    std::uint64_t timeout_ms,
                                                    std::string_view provider_id,
                                                    const std::string& permission_grant_id) {
  // A steady clock, so a change of the system time neither shortens nor stretches the wait.
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    (void)be::sweep_browser_extension_invocations();
    // The record is read before the deadline is tested, so a result that arrived during the last
    // pause is still used.
    if (std::optional<be::BrowserExtensionInvocationRecord> record =
            be::load_browser_extension_invocation(invocation_id)) {
      if (record->status == "failed" || record->status == "expired") {
        // A missing or null error is replaced, so the failure text carries a code and a message in
        // either case.
        const bj::value error =
            record->error_json && !record->error_json->is_null()
                ? *record->error_json
                : bj::value(bj::object{{"code", "invocation_failed"},
                                       {"message", "extension invocation failed"}});
        return failure("nuvra_chrome_extension_invocation_failed: " + json::write(error));
      }
      if (record->status == "succeeded") {
        // A missing result becomes an empty object. A form submission or external effect then
        // finds no readback and is refused instead of passing unnoticed.
        const bj::value result = record->result_json && !record->result_json->is_null()
                                     ? *record->result_json
                                     : bj::value(bj::object{});
        if (auto refused = check_submit_form_readback(route.capability_id, input, result)) {
          return failure(*refused);
        }
        std::optional<bj::object> signal =
            build_completion_signal(route.capability_id, input, result, invocation_id);
        if (auto refused = external_effect_gate(input, signal)) return failure(*refused);
        bj::object metadata{
            {"adapterId", "browser_automation"},
            {"providerId", provider_id},
            {"connectionId", route.instance.id},
            {"capability", route.capability_id},
            {"invocation", be::browser_extension_invocation_value(*record)},
            {"permissionDecision", "active_domain_grant"},
            {"permissionGrantId", permission_grant_id},
            {"nuvraCompletionSignal", signal ? bj::value(*signal) : bj::value(nullptr)}};
        bj::value output = result;
        // Done after the checks above, so a refused action leaves no picture behind. A capture
        // that was asked for and cannot be kept fails the whole action.
        if (route.capability_id == "browser.screenshot") {
          Result<std::optional<bj::object>> capture =
              persist_extension_capture(route, input, result);
          if (!capture) return failure(capture.error().text());
          // The kept picture is part of what the action gave; a result that is no object
          // cannot carry it.
          if (*capture && output.is_object()) output.as_object()["capture"] = std::move(**capture);
        }
        service::ConnectorActionResult out;
        out.capability_id = route.capability_id;
        out.route = route;
        out.status = "completed";
        out.message =
            "Nuvra Chrome Extension completed " + route.capability_id + " via pull invocation.";
        out.output_json = std::move(output);
        out.detail_json = std::move(metadata);
        return out;
      }
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // Tested once per round, so the wait can overrun by about one pause. The invocation is then
    // marked as failed in the ledger as well, because nobody is waiting for its result any more.
    if (static_cast<std::uint64_t>(elapsed.count()) >= timeout_ms) {
      (void)be::fail_browser_extension_invocation(
          invocation_id,
          bj::object{{"code", "invocation_timeout"},
                     {"message", "Nuvra Chrome Extension did not return before timeout"}});
      return failure("nuvra_chrome_extension_invocation_timeout: " + route.capability_id +
                     " timed out after " + std::to_string(timeout_ms) + "ms");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_interval_ms.load()));
  }
}

// Goes through readiness, target, grant, lease and admission in this order and stops at the first
// failure. The checks that just read come first, so an action that is not allowed takes no lease
// and leaves no invocation.
service::ExecutorOutcome run_chrome_extension_provider(
    const records::ResolvedConnectionRoute& route, const bj::value& input) {
  const bj::value readiness = be::compute_browser_extension_readiness(kExtensionId);
  if (!readiness.is_object() || !is_true(readiness, "ready")) {
    return failure("nuvra_chrome_extension_not_ready: Nuvra Chrome Extension is not ready for " +
                   route.capability_id + "; readiness=" + json::write(readiness));
  }
  std::optional<ExtensionTarget> target = resolve_extension_target(input, readiness);
  if (!target) return failure("browser_extension_target_required: current tab url is required");
  const std::string permission = extension_capability_class(route.capability_id, input);
  // Loaded once and used for both the block list and the grants, so the two answers come from the
  // same state.
  const be::ExtensionBridgeState state = be::load_extension_bridge_state();
  std::optional<be::DomainGrant> grant;
  // A blocked site and a URL without a host both leave `grant` empty and end in the permission
  // failure below. A block therefore wins over an active grant.
  if (std::optional<std::string> host = url_host(target->url);
      host && !be::browser_domain_blocked(state, target->url)) {
    grant = find_matching_domain_grant(state.grants, *host, permission);
  }
  if (!grant) {
    return failure("permission_required: Nuvra Chrome Extension requires an active " + permission +
                   " grant for " + target->url);
  }
  const std::uint64_t timeout = extension_timeout_ms(input);
  Result<be::BrowserTaskLease> lease;
  // Turns an exception thrown while taking the lease into an ordinary failure, so it does not
  // escape from the provider.
  try {
    lease = acquire_browser_task_lease(*target, input);
  } catch (const std::exception& e) {
    return failure(std::string("browser_task_acquire_worker_failed: ") + e.what());
  }
  if (!lease) return failure(lease.error().text());
  // What the extension receives: the input unchanged, the whole lease, and the resolved target.
  // Unknown parts of the target are written as null, so its four keys are present in each request.
  const bj::object request{
      {"capabilityId", route.capability_id},
      {"taskLease", lease_json(*lease)},
      {"input", input},
      {"target",
       bj::object{{"url", target->url},
                  {"title", target->title ? bj::value(*target->title) : bj::value(nullptr)},
                  {"tabId", target->tab_id ? bj::value(*target->tab_id) : bj::value(nullptr)},
                  {"tabBindingId", target->tab_binding_id ? bj::value(*target->tab_binding_id)
                                                          : bj::value(nullptr)}}}};
  be::InvocationAdmission admission;
  admission.capability_id = route.capability_id;
  admission.organization_id = grant->organization_id;
  admission.role_id = grant->role_id;
  // Holds flow ids and not a plain "runId"; such a run is found again through the lease inside the
  // request, as `find_run_tab_invocation` does.
  admission.flow_run_id = text_at(input, "/flowRunId");
  if (!admission.flow_run_id) admission.flow_run_id = text_at(input, "/workflowRunId");
  admission.tab_binding_id = target->tab_binding_id;
  admission.browser_tab_id = target->tab_id;
  admission.url = target->url;
  admission.title = target->title;
  admission.permission_category = permission;
  admission.permission_grant_id = grant->id;
  admission.timeout_ms = timeout;
  admission.request_json = request;
  Result<be::BrowserExtensionInvocationRecord> admitted =
      be::admit_browser_extension_invocation(admission);
  if (!admitted) return failure(admitted.error().text());
  // Waits with the same timeout that was given to the admission, so the ledger and this call work
  // to one limit.
  return await_extension_invocation(route, input, admitted->invocation_id, timeout, kExtensionId,
                                    grant->id);
}

// Repeats the provider's reading checks without taking a lease or admitting anything, so it can be
// asked freely. The answer holds for the moment; the provider checks again when it runs.
bool browser_extension_route_available(const std::string& capability_id, const bj::value& input) {
  if (!is_extension_capability(capability_id)) return false;
  const bj::value readiness = be::compute_browser_extension_readiness(kExtensionId);
  if (!readiness.is_object() || !is_true(readiness, "ready")) return false;
  std::optional<ExtensionTarget> target = resolve_extension_target(input, readiness);
  if (!target) return false;
  const be::ExtensionBridgeState state = be::load_extension_bridge_state();
  std::optional<std::string> host = url_host(target->url);
  if (!host || be::browser_domain_blocked(state, target->url)) return false;
  return find_matching_domain_grant(state.grants, *host,
                                    extension_capability_class(capability_id, input))
      .has_value();
}

// Explains why a connected extension does not serve the page. An extension that is not ready gives
// none, so the route can go on to its other answers.
std::optional<std::string> browser_extension_target_error(const std::string& capability_id,
                                                          const bj::value& input) {
  if (!is_extension_capability(capability_id)) return std::nullopt;
  const bj::value readiness = be::compute_browser_extension_readiness(kExtensionId);
  if (!readiness.is_object() || !is_true(readiness, "ready")) return std::nullopt;
  std::optional<ExtensionTarget> target = resolve_extension_target(input, readiness);
  if (!target) {
    return "browser_extension_target_required: the Nuvra extension is connected but has no web "
           "page tab to work in; ask the user to open the page in Chrome first.";
  }
  // Falls back to the whole URL when it has no host, so that the message still names something.
  const std::string host = url_host(target->url).value_or(target->url);
  if (be::browser_domain_blocked(be::load_extension_bridge_state(), target->url)) {
    return "browser_site_blocked: the user blocked Nuvra on " + host + "; do not retry there.";
  }
  // Reached without looking for a grant, so ask this after `browser_extension_route_available` has
  // said no; with a fitting grant the text would mislead.
  return "permission_required: the Nuvra extension is connected, but " + host +
         " is not allowed for " + extension_capability_class(capability_id, input) +
         " yet. Ask the user to allow this site from the Nuvra extension on that tab, or in Nuvra "
         "Settings → Browser, then retry.";
}

// Applies to the whole process and stays until it is set again. A wait that is already running
// picks the new value up at its next pause.
void set_extension_poll_interval_for_testing(std::chrono::milliseconds interval) {
  poll_interval_ms.store(interval.count());
}

}  // namespace nuvra::domain::connectors::adapters::browser_automation
