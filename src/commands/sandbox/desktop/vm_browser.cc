/*
 * Runs one action in the browser paired inside the VM and blocks the calling thread until it has
 * an answer. A request is checked against a fixed list of capabilities, its input, its URL and the
 * pairing, then admitted as an invocation record, which is polled until it succeeds, fails,
 * expires or the deadline passes. Refusals up to admission are failed Results; after it, the reply
 * is JSON whose `ok` tells the outcome. Screenshots become PNG files and the reply carries their
 * path, while other results return as JSON, cut when too long.
 */
#include "commands/sandbox/desktop/vm_browser.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include <boost/json.hpp>

#include "commands/sandbox/desktop/desktop_mailbox.h"
#include "domain/browser_extension/bridge_state.h"
#include "domain/browser_extension/invocations/invocation_store.h"
#include "domain/shared_helpers/sandbox_desktop_storage.h"
#include "utils/hash.h"
#include "utils/json_writer.h"

namespace nuvra::commands::sandbox {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace be = domain::browser_extension;

constexpr std::string_view kCapabilities[] = {
    "browser.observe", "browser.screenshot", "browser.click",      "browser.type",
    "browser.scroll",  "browser.navigate",   "browser.submit_form"};
constexpr std::string_view kPngDataUrl = "data:image/png;base64,";
// Counts characters of the whole data URL. Base64 packs three bytes into four characters, so the
// largest accepted image is just under 16 MiB.
constexpr std::size_t kDataUrlLimit = 22369624;
constexpr std::size_t kValueTextLimit = 60000;
constexpr auto kPoll = std::chrono::milliseconds(200);

// Scrolling and navigating are not in this group: they count as interaction for permissions but
// get no `confirmed` mark.
bool acts_on_page(std::string_view capability) {
  return capability == "browser.click" || capability == "browser.type" ||
         capability == "browser.submit_form";
}

// Gives a run its own connection name: "run-7" becomes "vm-desktop-run-7". An id that is missing,
// empty, over 64 characters or has another character, such as "run_7", shares "default".
std::string connection_of(const std::optional<std::string>& run_id) {
  if (run_id && !run_id->empty() && run_id->size() <= 64 &&
      std::ranges::all_of(*run_id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-';
      })) {
    return "vm-desktop-" + *run_id;
  }
  return "default";
}

// A value too long for the interface is cut, and says so.
bj::value bounded(const bj::value& value) {
  std::string text = json::write(value);
  if (text.size() <= kValueTextLimit) return value;
  // Cut by bytes, the text is usually no longer valid JSON, so it goes back as a string beside
  // `truncated`.
  text.resize(kValueTextLimit);
  return bj::object{{"truncated", true}, {"text", std::move(text)}};
}

const bj::value* member(const bj::value& v, std::string_view key) {
  // Null both for a value that is not an object and for a missing key, so lookups need no type
  // check first.
  const bj::object* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

bj::value screenshot_outcome(const bj::value& result, const std::optional<std::string>& run_id) {
  auto refused = [](std::string_view code) {
    return bj::value(bj::object{{"ok", false}, {"error", code}});
  };
  const bj::value* shot = member(result, "screenshot");
  const bj::value* data_url = shot ? member(*shot, "dataUrl") : nullptr;
  if (!data_url || !data_url->is_string() || !data_url->get_string().starts_with(kPngDataUrl)) {
    return refused("vm_browser_screenshot_missing");
  }
  // Checked before decoding, so an oversized image is not copied again.
  if (data_url->get_string().size() > kDataUrlLimit)
    return refused("vm_browser_screenshot_too_large");
  auto bytes = base64_decode(std::string_view(data_url->get_string()).substr(kPngDataUrl.size()));
  if (!bytes) return refused("vm_browser_screenshot_invalid");
  // Width and height come from the PNG itself, not from what the browser reported.
  const auto size = domain::shared_helpers::png_dimensions(*bytes);
  if (!size) return refused("vm_browser_screenshot_invalid");
  // The run id becomes a folder name, so only a valid mailbox id is used; other shots share one
  // folder.
  const std::string owner = run_id && domain::shared_helpers::valid_desktop_mailbox_id(*run_id)
                                ? *run_id
                                : std::string("vm-browser-shots");
  const fs::path dir = sandbox_desktop_runtime_dir(owner) / "browser-captures";
  std::error_code ec;
  fs::create_directories(dir, ec);
  char name[40];
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Sixteen hex digits of milliseconds make names sort by time. With "browser-" and ".png" that is
  // 28 characters, which fits the buffer.
  std::snprintf(name, sizeof name, "browser-%016llx.png", static_cast<unsigned long long>(ms));
  const fs::path file = dir / name;
  // "x" refuses an existing file, so a second shot in the same millisecond fails instead of
  // overwriting the first.
  std::FILE* f = ec ? nullptr : std::fopen(file.c_str(), "wbx");
  if (!f) return refused("vm_browser_screenshot_unavailable");
  const bool written = std::fwrite(bytes->data(), 1, bytes->size(), f) == bytes->size();
  // The close comes first in the condition, so it happens even after a short write, and it can
  // itself report a write that failed late. A partial file is removed.
  if (std::fclose(f) != 0 || !written) {
    fs::remove(file, ec);
    return refused("vm_browser_screenshot_unavailable");
  }
  bj::object out{{"url", nullptr},       {"title", nullptr},       {"framePath", file.string()},
                 {"width", size->width}, {"height", size->height}, {"fullPage", false}};
  // Keys the browser left out keep the defaults above, so the reply has the same shape each time.
  for (const char* key : {"url", "title", "fullPage"}) {
    if (const bj::value* v = member(result, key)) out[key] = *v;
  }
  return bj::object{{"ok", true}, {"result", std::move(out)}};
}

}  // namespace

Result<bj::value> invoke_vm_browser_capability(const VmBrowserInvokeInput& in) {
  if (std::ranges::find(kCapabilities, in.capability_id) == std::end(kCapabilities)) {
    return fail("vm_browser_capability_not_allowed");
  }
  if (!in.input.is_null() && !in.input.is_object()) return fail("vm_browser_input_invalid");
  bj::object input = in.input.is_object() ? in.input.get_object() : bj::object{};
  // Set after the caller's input is copied, so it replaces any `confirmed` value given there.
  if (acts_on_page(in.capability_id)) input["confirmed"] = true;
  // A lease belongs to the host's own browser tasks, never to one the interface names.
  input.erase("taskLease");
  if (!in.url || !(in.url->starts_with("http://") || in.url->starts_with("https://"))) {
    return fail("vm_browser_url_required");
  }
  if (!be::load_vm_browser_instance_record().instance) return fail("vm_browser_not_paired");
  // Missing means 45 seconds; 500 becomes 1000 and 300000 becomes 120000.
  const std::uint64_t limit =
      std::clamp<std::uint64_t>(in.timeout_ms.value_or(45000), 1000, 120000);

  be::InvocationAdmission admission;
  admission.browser_tab_id = in.tab_id;
  admission.timeout_ms = limit;
  admission.capability_id = in.capability_id;
  admission.permission_category =
      in.capability_id == "browser.observe" || in.capability_id == "browser.screenshot"
          ? "current_page_read"
          : "current_page_interaction";
  admission.flow_run_id = in.run_id;
  admission.url = in.url;
  admission.target_instance_role = "vm_browser";
  admission.request_json = bj::object{
      {"capabilityId", in.capability_id},
      {"input", input},
      {"connection", connection_of(in.run_id)},
      {"target", bj::object{{"url", *in.url},
                            {"tabId", in.tab_id ? bj::value(*in.tab_id) : bj::value(nullptr)}}}};
  NUVRA_TRY_LET(be::BrowserExtensionInvocationRecord admitted,
                be::admit_browser_extension_invocation(admission));

  // Five seconds beyond the invocation's own limit leave time to see it marked "expired": with 45
  // seconds, polling goes on for 50.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(limit) + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPoll);
    auto record = be::load_browser_extension_invocation(admitted.invocation_id);
    // A failed load is not final; the next round tries again until the deadline.
    if (!record) continue;
    if (record->status == "succeeded") {
      const bj::value result = record->result_json.value_or(nullptr);
      if (in.capability_id == "browser.screenshot") return screenshot_outcome(result, in.run_id);
      return bj::value(bj::object{{"ok", true}, {"result", bounded(result)}});
    }
    if (record->status == "expired" || record->status == "failed") {
      return bj::value(bj::object{{"ok", false},
                                  {"status", record->status},
                                  {"error", bounded(record->error_json.value_or(nullptr))}});
    }
  }
  return bj::value(bj::object{{"ok", false}, {"status", "timeout"}});
}

}  // namespace nuvra::commands::sandbox
