/*
 * Loads and changes the browser extension's stored state: state.json for the user's browser, with
 * its pairing, grants, tab bindings and leases, and one instance record each for the agent and the
 * VM browser. Locked updates take a process mutex, then a lock file, read the document afresh,
 * apply the caller's change in memory and replace the file atomically. A change that fails returns
 * before that write. The lenient loads take no lock and give defaults for a file that cannot be
 * read or parsed, so what they return may be outdated by the time it is used.
 */
#include "domain/browser_extension/bridge_state.h"

#include <algorithm>
#include <chrono>
#include <tuple>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "domain/browser_extension/browser_sessions.h"
#include "domain/browser_extension/domain_rules.h"
#include "domain/browser_extension/file_transfers.h"
#include "domain/browser_extension/page_snapshots.h"
#include "domain/browser_extension/target_descriptor.h"
#include "storage/atomic_file.h"
#include "storage_plane/state_layout.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::browser_extension {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Separate from instance_mutex, so a change to state.json does not wait for one to an instance
// record. It is not recursive: a change callback must not start another locked update of
// state.json on the same thread.
std::mutex& bridge_state_mutex() {
  static std::mutex mutex;
  return mutex;
}
// One mutex serves both the agent and the VM record, so a callback running inside update_instance
// must not call update_instance again, not even for the other file.
std::mutex& instance_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string pretty_in_order(const bj::object& object) {
  std::string out;
  json::Writer writer(out, json::Style::kPretty);
  // Records keep their members' file order, nested ones too.
  record::write_in_built_order(writer, object);
  return out;
}

template <class T>
Status read_member(const bj::object& o, std::string_view key, T& out) {
  // A missing key succeeds and leaves `out` at its default; a present value of the wrong shape
  // fails, with the key put in front of the error.
  const bj::value* v = o.if_contains(key);
  if (v == nullptr) return ok();
  auto parsed = from_json_value<T>(*v);
  if (!parsed) return fail("{}: {}", key, parsed.error());
  out = std::move(*parsed);
  return ok();
}

bj::value raw_member(const bj::object& o, std::string_view key, bj::value fallback) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr ? *v : fallback;
}

template <class T>
bj::value as_value(const T& v) {
  return to_json_value(v);
}

fs::path folder_ready(const fs::path& file, Status& status) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) status = fail("create extension state dir failed: {}", ec.message());
  return file.parent_path();
}

// ---- instance records -------------------------------------------------------------------

constexpr std::string_view kInstanceKeys[] = {"instance",           "bootstrapDigest",
                                              "bootstrapExpiresAt", "lastActivityAt",
                                              "siteGrants",         "handoffs"};

// The instance document as its record reads it; every key may be missing.
struct CheckedAgentBrowserState {
  std::optional<AgentBrowserInstance> instance;
  std::optional<std::string> bootstrap_digest;
  std::optional<std::string> bootstrap_expires_at;
  std::optional<std::string> last_activity_at;
  // Typed here so that a malformed grant or handoff fails the parse; the state handed to callers
  // holds these two as raw JSON.
  std::vector<DomainGrant> site_grants;
  std::vector<AssistantHandoff> handoffs;
};
NUVRA_RECORD(CheckedAgentBrowserState, "AgentBrowserState",
             field("instance", &T::instance).defaulted(),
             field("bootstrapDigest", &T::bootstrap_digest).defaulted(),
             field("bootstrapExpiresAt", &T::bootstrap_expires_at).defaulted(),
             field("lastActivityAt", &T::last_activity_at).defaulted(),
             field("siteGrants", &T::site_grants).defaulted(),
             field("handoffs", &T::handoffs).defaulted())

Result<AgentBrowserState> parse_instance_text(std::string_view text) {
  // The text is parsed twice. This typed pass only judges the shape and its result is thrown away;
  // the generic pass below keeps what the typed record would lose, namely unknown members and the
  // raw grants and handoffs.
  if (auto checked = from_json_text<CheckedAgentBrowserState>(text); !checked) {
    return fail(checked.error());
  }
  NUVRA_TRY_LET(bj::value value, json::parse(text));
  if (value.is_array()) {
    // The array form, checked above, as the keyed one.
    bj::object keyed;
    const bj::array& a = value.as_array();
    // Element i takes the i-th name of kInstanceKeys, so element 0 becomes "instance" and element
    // 4 "siteGrants". The order of that table is therefore part of the file format and must not
    // change.
    for (std::size_t i = 0; i < a.size(); ++i) keyed[kInstanceKeys[i]] = a[i];
    value = std::move(keyed);
  }
  if (!value.is_object()) return fail("instance record is not a JSON object");
  const bj::object& o = value.as_object();
  AgentBrowserState s;
  NUVRA_TRY(read_member(o, "instance", s.instance));
  NUVRA_TRY(read_member(o, "bootstrapDigest", s.bootstrap_digest));
  NUVRA_TRY(read_member(o, "bootstrapExpiresAt", s.bootstrap_expires_at));
  NUVRA_TRY(read_member(o, "lastActivityAt", s.last_activity_at));
  s.site_grants = raw_member(o, "siteGrants", bj::array());
  s.handoffs = raw_member(o, "handoffs", bj::array());
  // Keys outside the table go to `extra`, and instance_object writes them back after the known
  // ones, so an update does not strip members this code does not know.
  for (const auto& m : o) {
    if (std::ranges::find(kInstanceKeys, std::string_view(m.key())) == std::end(kInstanceKeys)) {
      s.extra[m.key()] = m.value();
    }
  }
  return s;
}

// The known keys are always written, null where a value is absent, and in the same order as
// kInstanceKeys. The insertion order matters because pretty_in_order writes members as they were
// built.
bj::object instance_object(const AgentBrowserState& s) {
  bj::object o;
  o["instance"] = s.instance ? as_value(*s.instance) : bj::value(nullptr);
  o["bootstrapDigest"] = as_value(s.bootstrap_digest);
  o["bootstrapExpiresAt"] = as_value(s.bootstrap_expires_at);
  o["lastActivityAt"] = as_value(s.last_activity_at);
  o["siteGrants"] = s.site_grants;
  o["handoffs"] = s.handoffs;
  for (const auto& m : s.extra) o[m.key()] = m.value();
  return o;
}

// A missing, unreadable or damaged file all give an empty state, which reads as not paired.
// Callers that go on to write must use update_instance instead, since it refuses a damaged file
// rather than starting over from nothing.
AgentBrowserState load_instance(const fs::path& path) {
  auto text = storage::read_file_if_exists(path);
  if (!text || !*text) return {};
  auto parsed = parse_instance_text(**text);
  return parsed ? std::move(*parsed) : AgentBrowserState{};
}

// The locked update of an instance record: "<name>.lock" beside it, reload, change, replace.
template <class R>
Result<R> update_instance(const fs::path& path,
                          const std::function<Result<R>(AgentBrowserState&)>& change) {
  // Threads of this process queue on the mutex, other programs on the lock file. Both are held
  // until the function returns, so the read, the change and the write happen as one step. Reading
  // before the lock was taken could bring back a state that another holder had just replaced.
  std::lock_guard process(instance_mutex());
  Status made = ok();
  folder_ready(path, made);
  NUVRA_TRY(made);
  // Waits until the other holder is done: giving up would drop this change.
  NUVRA_TRY_LET(storage::FileLock lock,
                storage::wait_lock_file(fs::path(path).replace_extension(".lock")));
  NUVRA_TRY_LET(auto text, storage::read_file_if_exists(path));
  AgentBrowserState state;
  // No file yet means starting from an empty state. A file that does not parse ends the update,
  // because writing would replace its contents with little more than this one change.
  if (text) {
    auto parsed = parse_instance_text(*text);
    if (!parsed) {
      return fail("{} does not parse; it is left as it is", path.filename().string());
    }
    state = std::move(*parsed);
  }
  // A failing change leaves here, before the write: a wrong bootstrap code or a heartbeat without
  // a pairing does not alter the file.
  NUVRA_TRY_LET(R result, change(state));
  NUVRA_TRY(write_extension_state_atomic(path, pretty_in_order(instance_object(state))));
  return result;
}

bool bootstrap_code_matches(const AgentBrowserState& state, std::string_view code) {
  const std::string_view trimmed = trim(code);
  // Without a stored digest nothing matches, which is how a redeemed code stops working. The
  // record holds only the SHA-256 of the code, so the trimmed input is hashed before the
  // comparison, whose duration does not depend on where the two differ.
  if (trimmed.empty() || !state.bootstrap_digest) return false;
  return constant_time_equal(sha256_hex_of_bytes(trimmed), *state.bootstrap_digest);
}

// Exchanges a bootstrap code for a session token, all inside one locked update, so two requests
// with the same code cannot both succeed. `code_kind` begins the error text, as in
// "vm_bootstrap_code_invalid", and `prefix` begins the token.
Result<std::string> redeem(const fs::path& path, const BootstrapRedemption& input,
                           std::string_view prefix, std::string_view code_kind,
                           std::optional<std::string> browser_family) {
  return update_instance<std::string>(path, [&](AgentBrowserState& state) -> Result<std::string> {
    if (!bootstrap_code_matches(state, input.code)) {
      return fail("{}_bootstrap_code_invalid", code_kind);
    }
    // A missing or unreadable expiry counts as expired. The code is checked first, so only a
    // holder of the right code learns that it has run out.
    auto expiry = state.bootstrap_expires_at ? parse_rfc3339(*state.bootstrap_expires_at)
                                             : Result<Timestamp>(fail("no expiry"));
    if (!expiry || *expiry < now()) return fail("{}_bootstrap_code_expired", code_kind);
    std::string token = std::string(prefix) + new_uuid_v4();
    const std::string at = now_rfc3339();
    // The values follow the declaration order of AgentBrowserInstance and must move with it. The
    // record gets the token's digest; the token itself exists only in the return value, so a
    // caller that loses it has to pair again.
    state.instance = AgentBrowserInstance{input.extension_instance_id,
                                          sha256_hex_of_bytes(token),
                                          input.extension_version,
                                          std::move(browser_family),
                                          at,
                                          at};
    // Clearing both makes the code good for one use: a second attempt finds no digest and is told
    // the code is invalid, not expired.
    state.bootstrap_digest.reset();
    state.bootstrap_expires_at.reset();
    return token;
  });
}

// Drops the pairing alone. A bootstrap code that is still pending stays redeemable, which is where
// this differs from reset_vm_browser_instance.
Status unpair(const fs::path& path) {
  auto done = update_instance<bool>(path, [](AgentBrowserState& state) -> Result<bool> {
    state.instance.reset();
    return true;
  });
  if (!done) return fail(done.error());
  return ok();
}

Result<std::string> heartbeat(const fs::path& path, const std::optional<std::string>& version,
                              std::string_view not_paired) {
  return update_instance<std::string>(path, [&](AgentBrowserState& state) -> Result<std::string> {
    // A heartbeat never creates a pairing; without one it fails with the caller's text. A
    // heartbeat that brings no version keeps the stored one.
    if (!state.instance) return fail("{}", not_paired);
    state.instance->last_heartbeat_at = now_rfc3339();
    if (version) state.instance->extension_version = version;
    return *state.instance->last_heartbeat_at;
  });
}

bool instance_has_digest(const AgentBrowserState& state, std::string_view digest) {
  return state.instance && constant_time_equal(state.instance->session_digest, digest);
}

// A UUID v4 in its plain form: 32 lowercase hex digits.
std::string hex_uuid() {
  std::string id = new_uuid_v4();
  std::erase(id, '-');
  return id;
}

}  // namespace

fs::path extension_state_dir() { return storage_plane::state_path("extension"); }
fs::path extension_state_file_path() { return extension_state_dir() / "state.json"; }
fs::path agent_instance_path() { return extension_state_dir() / "agent_instance.json"; }
fs::path vm_instance_path() { return extension_state_dir() / "vm_instance.json"; }

Result<AgentBrowserState> parse_agent_browser_state(std::string_view text) {
  return parse_instance_text(text);
}
std::string serialize_agent_browser_state(const AgentBrowserState& state) {
  return pretty_in_order(instance_object(state));
}

// ---- bridge state -------------------------------------------------------------------------

namespace {

// The product's own domain has its fixed grant alone: a stored grant with its id or for the
// domain or a subdomain of it is dropped.
void drop_product_domain_grants(std::vector<DomainGrant>& grants) {
  std::erase_if(grants, [](const DomainGrant& g) {
    return g.id == kFixedDomainGrantId || is_product_domain(g.domain);
  });
}

}  // namespace

Result<ExtensionBridgeState> parse_extension_bridge_state(std::string_view text) {
  auto read = from_json_text<ExtensionBridgeState>(text);
  if (!read) return fail(read.error());
  // Stored copies of the product's own grant are removed at every parse.
  // normalize_extension_bridge_state adds the fixed one again, so callers that skip that step get
  // a state without it.
  drop_product_domain_grants(read->grants);
  return read;
}

// Every record whole, in its own key order.
std::string serialize_extension_bridge_state(const ExtensionBridgeState& s) {
  std::string out;
  out.reserve(4096);
  json::Writer w(out, json::Style::kPretty);
  record::Codec<ExtensionBridgeState>::write(w, s);
  return out;
}

// For callers that must tell a damaged file from a missing one: a missing file gives defaults, any
// other trouble an error. The result is not normalised, unlike that of
// load_extension_bridge_state.
Result<ExtensionBridgeState> load_extension_bridge_state_strict() {
  NUVRA_TRY_LET(auto text, storage::read_file_if_exists(extension_state_file_path()));
  if (!text) return ExtensionBridgeState{};
  auto parsed = parse_extension_bridge_state(*text);
  if (!parsed) return fail("state.json does not parse; it is left as it is ({})", parsed.error());
  return parsed;
}

ExtensionBridgeState load_extension_bridge_state() {
  auto text = storage::read_file_if_exists(extension_state_file_path());
  ExtensionBridgeState state;
  if (text && *text) {
    if (auto parsed = parse_extension_bridge_state(**text)) state = std::move(*parsed);
  }
  // Runs on the defaults too, so even a missing or damaged file yields the fixed grant and
  // normalised settings.
  normalize_extension_bridge_state(state);
  return state;
}

namespace {
// The URL's host is an entry or under one; the product's own domain never is.
bool host_listed(std::string_view url, const std::vector<std::string>& entries) {
  // An address without a usable host counts as not listed. A caller that would permit something on
  // that answer has to check the host itself, as find_active_domain_grant does.
  const std::optional<std::string> host = normalize_url_host(url);
  if (!host || is_product_domain(*host)) return false;
  return std::ranges::any_of(
      entries, [&](const std::string& entry) { return host_matches_domain(*host, entry); });
}
}  // namespace

// Normalises on every call, so the blocked lists also come out right for a state that was built in
// memory and never went through normalize_extension_bridge_state.
BrowserExtensionDesktopSettings desktop_settings_of(const ExtensionBridgeState& state) {
  return normalize_desktop_settings(state.desktop_settings);
}

std::vector<std::string> blocked_domains(const ExtensionBridgeState& state) {
  return desktop_settings_of(state).blocked_domains;
}

void store_desktop_settings(ExtensionBridgeState& state,
                            const BrowserExtensionDesktopSettings& settings) {
  state.desktop_settings = settings;
}

void normalize_extension_bridge_state(ExtensionBridgeState& state) {
  store_desktop_settings(state, desktop_settings_of(state));
  // Dropping before adding leaves exactly one fixed grant, however often a state is normalised.
  drop_product_domain_grants(state.grants);
  state.grants.push_back(system_domain_grant());
}

bool browser_domain_blocked(const ExtensionBridgeState& state, std::string_view url) {
  return host_listed(url, desktop_settings_of(state).blocked_domains);
}

bool browser_download_domain_blocked(const ExtensionBridgeState& state, std::string_view url) {
  return host_listed(url, desktop_settings_of(state).download_blocked_domains);
}

namespace {
constexpr std::string_view kBridgeStateLog = "nuvra::domain::browser_extension::bridge_state";

// For a writer holding the lock: a document that does not read is moved aside as
// "state.json.corrupt-<Unix milliseconds>" and the change starts from the defaults, so one
// damaged entry neither stops every later change nor loses the pairing and grants it held.
// `stored` keeps the file's text when it was read as it stands.
Result<ExtensionBridgeState> load_for_change(std::optional<std::string>& stored) {
  const fs::path path = extension_state_file_path();
  // A read error returns here with the file untouched; only text that was read and does not parse
  // is moved aside.
  NUVRA_TRY_LET(auto text, storage::read_file_if_exists(path));
  // `stored` stays empty for a missing or set-aside file, so the caller's comparison with the old
  // bytes cannot skip the first write.
  if (!text) return ExtensionBridgeState{};
  auto parsed = parse_extension_bridge_state(*text);
  if (parsed) {
    stored = std::move(*text);
    return parsed;
  }
  const std::string stem = fmt::format("state.json.corrupt-{}", now_epoch_millis());
  fs::path aside = path.parent_path() / stem;
  std::error_code ec;
  // Tries the plain name, then "-1", "-2" and so on until one is free, because a rename can
  // replace an earlier set-aside file. An error from `exists` ends the search instead of looping
  // on.
  for (int n = 1; fs::exists(aside, ec) || ec; ++n) {
    if (ec) return fail("state.json does not parse and cannot be moved aside: {}", ec.message());
    aside = path.parent_path() / fmt::format("{}-{}", stem, n);
  }
  fs::rename(path, aside, ec);
  if (ec) {
    return fail("state.json does not parse ({}) and cannot be moved aside: {}", parsed.error(),
                ec.message());
  }
  NUVRA_LOG_WARN(kBridgeStateLog, "state.json does not parse ({}); moved aside as {}",
                 parsed.error(), aside.filename().string());
  return ExtensionBridgeState{};
}
}  // namespace

Result<BridgeStateWriteLock> lock_extension_bridge_state() {
  // The mutex comes before the lock file, the same order as in update_instance. Both locks move
  // into the returned object and are held for as long as the caller keeps it.
  std::unique_lock process(bridge_state_mutex());
  // "state.json" becomes "state.lock" in the same folder. The lock needs a file of its own because
  // state.json is replaced by each write.
  const fs::path lock_path = fs::path(extension_state_file_path()).replace_extension("lock");
  std::error_code ec;
  fs::create_directories(lock_path.parent_path(), ec);
  if (ec) return fail(ec.message());
  // Another program's change takes as long as it takes; giving up would drop this one.
  // Its errors are the system's text alone, as peers sharing the file report them.
  NUVRA_TRY_LET(storage::FileLock lock, storage::wait_lock_file(lock_path, true));
  return BridgeStateWriteLock(std::move(process), std::move(lock));
}

Status write_extension_state_atomic(const fs::path& target, std::string_view bytes) {
  // A bare "state.json" has an empty parent path and is refused; "extension/state.json" passes.
  if (target.parent_path().empty()) return fail("extension state path has no parent");
  // Filled in by the writer with the stage it had reached, so the error can say whether creating,
  // writing or replacing failed. The value set here carries no meaning.
  storage::AtomicWriteStep step{};
  // The files hold the paired browsers' session facts: the user's alone.
  if (Status written = storage::write_file_atomic_stepwise(target, bytes, step, true); !written) {
    switch (step) {
      case storage::AtomicWriteStep::kCreateTemporary:
        return fail("create temporary extension state failed: {}", written.error().text());
      case storage::AtomicWriteStep::kWriteTemporary:
        return fail("write temporary extension state failed: {}", written.error().text());
      case storage::AtomicWriteStep::kCommit:
        return fail("replace extension state failed: {}", written.error().text());
    }
  }
  return ok();
}

namespace {
Status ensure_extension_state_folder(const fs::path& file) {
  if (Status made = storage::ensure_private_data_folder(file.parent_path()); !made) {
    return fail("create extension state dir failed: {}", made.error().text());
  }
  return ok();
}
}  // namespace

// Takes no lock and merges nothing: the given state replaces the whole document. A caller that
// derived it from the file should hold lock_extension_bridge_state from the load until this
// returns, or a change made in between is lost.
Status save_extension_bridge_state(const ExtensionBridgeState& state) {
  const fs::path path = extension_state_file_path();
  NUVRA_TRY(ensure_extension_state_folder(path));
  return write_extension_state_atomic(path, serialize_extension_bridge_state(state));
}

Result<ExtensionBridgeState> locked_extension_state_update(
    const std::function<Status(ExtensionBridgeState&)>& mutation) {
  // Declared before everything else, so the lock is released last, after the write or an early
  // return.
  NUVRA_TRY_LET(auto lock, lock_extension_bridge_state());
  std::optional<std::string> stored;
  NUVRA_TRY_LET(ExtensionBridgeState state, load_for_change(stored));
  // Normalised before the change, so the callback finds the fixed grant and clean settings.
  // Nothing normalises the state afterwards: what the callback leaves is what gets written and
  // returned.
  normalize_extension_bridge_state(state);
  NUVRA_TRY(mutation(state));
  const fs::path path = extension_state_file_path();
  NUVRA_TRY(ensure_extension_state_folder(path));
  std::string text = serialize_extension_bridge_state(state);
  // A document the reader refuses would load as the defaults: never written.
  if (auto read = parse_extension_bridge_state(text); !read) {
    return fail("serialize extension state failed: {}", read.error());
  }
  // A change that leaves the file's bytes as they are (a run ending without leases, say)
  // writes nothing.
  if (stored && *stored == text) {
    // The skipped write would also have restricted the file to the user, so that part is done here
    // by itself.
    NUVRA_TRY(storage::keep_secret_file_private(path));
    return state;
  }
  NUVRA_TRY(write_extension_state_atomic(path, text));
  return state;
}

// The document as it stands, without the typed parse, the removal of product grants or the
// normalising. Members the typed state does not know are visible here. A file that is missing,
// unreadable or not a JSON object gives an empty object.
bj::object load_extension_bridge_state_object() {
  auto bytes = storage::read_file_if_exists(extension_state_file_path());
  if (!bytes || !*bytes) return {};
  auto parsed = json::parse(**bytes);
  if (!parsed || !parsed->is_object()) return {};
  return std::move(parsed->get_object());
}

Result<ExtensionBridgeState> reset_browser_task_leases() {
  // Start-up must not stop over a file it cannot read; that file is left for its owner.
  if (auto text = storage::read_file_if_exists(extension_state_file_path()); text && *text) {
    if (!parse_extension_bridge_state(**text)) return load_extension_bridge_state();
  }
  return with_extension_state_lock([](ExtensionBridgeState& state) -> Status {
    state.task_lease_epoch.reset();
    // The entries stay in the list; they are only marked inactive.
    for (BrowserTaskLease& lease : state.task_leases) lease.active = false;
    return ok();
  });
}

std::optional<std::string> resolve_extension_session_role(std::string_view token) {
  const std::string_view trimmed = trim(token);
  if (trimmed.empty()) return std::nullopt;
  const ExtensionBridgeState state = load_extension_bridge_state();
  // state.json holds the session id itself, so it is compared with the token directly. The id
  // counts only while `paired` is set.
  if (state.paired && state.session_id && constant_time_equal(*state.session_id, trimmed)) {
    return "user_browser";
  }
  // The instance records hold digests, so the token is hashed once and checked against the agent
  // record, then the VM record. A record that does not load is empty and matches nothing.
  const std::string digest = sha256_hex_of_bytes(trimmed);
  if (instance_has_digest(load_agent_browser_instance_record(), digest)) return "agent_browser";
  if (instance_has_digest(load_vm_browser_instance_record(), digest)) return "vm_browser";
  return std::nullopt;
}

AgentBrowserState load_agent_browser_instance_record() {
  return load_instance(agent_instance_path());
}
AgentBrowserState load_vm_browser_instance_record() { return load_instance(vm_instance_path()); }

bool is_vm_bootstrap_code(std::string_view code) {
  // Looks at the digest alone. An expired code still gives true, and redeem_vm_bootstrap_code is
  // what then reports it as expired.
  return bootstrap_code_matches(load_vm_browser_instance_record(), code);
}

Result<std::string> issue_vm_browser_bootstrap() {
  return update_instance<std::string>(
      vm_instance_path(), [](AgentBrowserState& state) -> Result<std::string> {
        // Two UUIDs of 32 hex digits each give a 64-character code. Only its digest is stored, so
        // this return value is the one chance to pass it on.
        std::string code = hex_uuid() + hex_uuid();
        // Issuing a code ends the current VM pairing at once, before the new code is redeemed, and
        // replaces any earlier code.
        state.instance.reset();
        state.bootstrap_digest = sha256_hex_of_bytes(code);
        // Five minutes: a code issued at 12:00:00 is refused after 12:05:00.
        state.bootstrap_expires_at = format_rfc3339(now() + std::chrono::seconds(300));
        return code;
      });
}

Result<std::string> redeem_vm_bootstrap_code(const BootstrapRedemption& input) {
  // The browser family is fixed for the VM, whatever the input says; the agent variant stores the
  // one it was given.
  return redeem(vm_instance_path(), input, "nxv-", "vm", "chromium-vm");
}
Result<std::string> redeem_agent_bootstrap_code(const BootstrapRedemption& input) {
  return redeem(agent_instance_path(), input, "nxa-", "agent", input.browser_family);
}
// Adapts a change that returns only a Status to update_instance, which needs a value; the `true`
// means nothing more than done. A failure of `change` is passed on, so the write is skipped. The
// assistant site lists are stored through here.
Status update_agent_browser_instance_record(
    const std::function<Status(AgentBrowserState&)>& change) {
  NUVRA_TRY(
      update_instance<bool>(agent_instance_path(), [&](AgentBrowserState& state) -> Result<bool> {
        NUVRA_TRY(change(state));
        return true;
      }));
  return ok();
}

// The result is dropped on purpose of the signature: callers cannot learn that the time was not
// stored, so nothing may depend on it being exact.
void touch_agent_browser_activity() {
  (void)update_agent_browser_instance_record([](AgentBrowserState& state) -> Status {
    state.last_activity_at = now_rfc3339();
    return ok();
  });
}

Status unpair_agent_browser_instance() { return unpair(agent_instance_path()); }
Status unpair_vm_browser_instance() { return unpair(vm_instance_path()); }
// Clears a pending bootstrap code along with the pairing, so a code issued earlier can no longer
// bring the VM browser back.
Status reset_vm_browser_instance() {
  auto done =
      update_instance<bool>(vm_instance_path(), [](AgentBrowserState& state) -> Result<bool> {
        state.instance.reset();
        state.bootstrap_digest.reset();
        state.bootstrap_expires_at.reset();
        return true;
      });
  if (!done) return fail(done.error());
  return ok();
}
Result<std::string> record_agent_instance_heartbeat(const std::optional<std::string>& version) {
  return heartbeat(agent_instance_path(), version, "agent browser is not paired");
}
Result<std::string> record_vm_instance_heartbeat(const std::optional<std::string>& version) {
  return heartbeat(vm_instance_path(), version, "vm browser is not paired");
}

Result<ExtensionBridgeState> record_extension_pairing(const ExtensionPairing& pairing) {
  std::optional<BrowserTargetDescriptor> descriptor;
  // Completed before the lock is taken, so other writers do not wait for it.
  if (pairing.descriptor) descriptor = complete_target_descriptor(*pairing.descriptor);
  return with_extension_state_lock([&](ExtensionBridgeState& s) -> Status {
    s.schema_version = 1;
    s.extension_installed = true;
    s.paired = true;
    s.session_id = pairing.session_id;
    s.extension_version = pairing.extension_version;
    s.current_browser_family = pairing.browser_family;
    s.paired_at = pairing.paired_at;
    // The pairing counts as the first heartbeat, so a fresh pairing does not look silent until the
    // next one arrives.
    s.last_heartbeat_at = pairing.paired_at;
    s.last_error.reset();
    // A pairing without a descriptor keeps the one from before.
    if (descriptor) s.browser_target_descriptor = descriptor;
    return ok();
  });
}

Result<ExtensionBridgeState> record_extension_unpairing() {
  return with_extension_state_lock([](ExtensionBridgeState& s) -> Status {
    s.paired = false;
    s.session_id.reset();
    s.paired_at.reset();
    s.last_heartbeat_at.reset();
    // This clears the fixed product grant too, so the returned state and the file lack it. The
    // next normalised load adds it back, and active_grants_for_host supplies it in the meantime.
    // Version, browser family, target descriptor and desktop settings survive the unpairing.
    s.grants.clear();
    s.tab_bindings.clear();
    s.browser_sessions.clear();
    s.file_transfers.clear();
    return ok();
  });
}

Result<ExtensionBridgeState> record_extension_heartbeat_state(
    std::string_view now_text, const bj::value& body,
    const std::optional<BrowserTargetDescriptor>& descriptor) {
  return with_extension_state_lock([&](ExtensionBridgeState& s) -> Status {
    s.last_heartbeat_at = std::string(now_text);
    // A body that is not an object, or whose family is missing or not a string, still records the
    // heartbeat and leaves the stored family as it was.
    const bj::object* o = body.if_object();
    const bj::value* family = o ? o->if_contains("browserFamily") : nullptr;
    if (family != nullptr && family->is_string()) {
      s.current_browser_family = std::string(family->as_string());
    }
    if (descriptor) s.browser_target_descriptor = descriptor;
    return ok();
  });
}

Result<ExtensionBridgeState> append_extension_grant(const DomainGrant& grant) {
  return with_extension_state_lock([&](ExtensionBridgeState& s) -> Status {
    // Neither the id nor the domain is compared with existing grants, so adding the same grant
    // twice stores it twice. One for the product's own domain would be dropped at the next parse.
    s.grants.push_back(grant);
    return ok();
  });
}

namespace {

// Keeps the kMaxTabBindings most recently observed bindings, revoked ones dropped first; the
// binding just written (`keep_id`) always stays. The survivors keep their order.
void prune_tab_bindings(std::vector<BrowserTabBinding>& bindings, std::string_view keep_id) {
  if (bindings.size() <= kMaxTabBindings) return;
  std::vector<std::size_t> order(bindings.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto rank = [&](std::size_t i) {
    // Tuples compare from left to right and the lowest are dropped: revoked bindings before live
    // ones, and within each group the oldest observation first. The kept id ranks above all
    // others. Times are compared as text, which follows real time only when they share one format
    // and offset.
    const BrowserTabBinding& b = bindings[i];
    return std::tuple(b.tab_binding_id == keep_id, !b.revoked_at.has_value(),
                      std::string_view(b.last_observed_at));
  };
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return rank(a) < rank(b); });
  std::vector<bool> dropped(bindings.size(), false);
  // With three bindings over the limit, the first three positions in `order` are marked. Marking
  // indexes instead of sorting the bindings themselves lets the survivors keep their places.
  for (std::size_t k = 0; k < bindings.size() - kMaxTabBindings; ++k) dropped[order[k]] = true;
  std::vector<BrowserTabBinding> kept;
  kept.reserve(kMaxTabBindings);
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    if (!dropped[i]) kept.push_back(std::move(bindings[i]));
  }
  bindings = std::move(kept);
}

Result<BrowserTabBinding> upsert_binding(BrowserTabBinding binding, bool of_current_session) {
  binding.url = std::string(trim(binding.url));
  if (binding.url.empty()) return fail("tab binding url is required");
  const std::string at = now_rfc3339();
  // Decided from the caller's input, before the update below fills in an id.
  const bool named = !is_blank(binding.tab_binding_id);
  const BrowserTabBinding given = binding;
  if (is_blank(binding.last_observed_at)) binding.last_observed_at = at;
  if (is_blank(binding.disposition)) binding.disposition = "intermediate";
  NUVRA_TRY(with_extension_state_lock([&](ExtensionBridgeState& s) -> Status {
    // Starts from the caller's own values, because the lines below write to the captured
    // `binding`, which is also what the function returns.
    binding.tab_binding_id = given.tab_binding_id;
    binding.bound_at = given.bound_at;
    // Read under the lock, so the binding gets the session that is current when it is stored, not
    // one the caller saw earlier. Without a session the id is empty.
    if (of_current_session) binding.provider_session_id = s.session_id;
    // A request that names no binding observes the tab's live binding again, if the tab and
    // browser session hold one, instead of adding an entry every time.
    if (!named) {
      auto live = std::ranges::find_if(s.tab_bindings, [&](const BrowserTabBinding& b) {
        return !b.revoked_at && b.browser_tab_id == binding.browser_tab_id &&
               b.provider_session_id == binding.provider_session_id;
      });
      if (live != s.tab_bindings.end()) {
        // Taking over the live binding's id makes the search below find that entry and replace it.
        // Its first bind time is kept unless the caller gave one.
        binding.tab_binding_id = live->tab_binding_id;
        if (is_blank(binding.bound_at)) binding.bound_at = live->bound_at;
      }
    }
    if (is_blank(binding.tab_binding_id)) binding.tab_binding_id = "btb-" + new_uuid_v4();
    if (is_blank(binding.bound_at)) binding.bound_at = at;
    auto found = std::ranges::find(s.tab_bindings, binding.tab_binding_id,
                                   &BrowserTabBinding::tab_binding_id);
    if (found != s.tab_bindings.end()) {
      *found = binding;
    } else {
      s.tab_bindings.push_back(binding);
      // Counts bindings ever added: replacing one does not raise it and pruning does not lower it,
      // so it can exceed the list's size. It stops at the maximum instead of wrapping to 0.
      if (s.tab_binding_count < UINT32_MAX) ++s.tab_binding_count;
    }
    prune_tab_bindings(s.tab_bindings, binding.tab_binding_id);
    return ok();
  }));
  return binding;
}

}  // namespace

Result<BrowserTabBinding> upsert_browser_tab_binding(BrowserTabBinding binding) {
  return upsert_binding(std::move(binding), false);
}

Result<BrowserTabBinding> upsert_browser_tab_binding_of_current_session(BrowserTabBinding binding) {
  return upsert_binding(std::move(binding), true);
}

Result<BrowserTargetDescriptor> record_browser_target_descriptor(
    const BrowserTargetDescriptor& descriptor) {
  // Completed once, outside the lock, so the stored descriptor and the returned one are the same.
  BrowserTargetDescriptor resolved = complete_target_descriptor(descriptor);
  NUVRA_TRY(with_extension_state_lock([&](ExtensionBridgeState& state) -> Status {
    state.browser_target_descriptor = resolved;
    return ok();
  }));
  return resolved;
}

std::optional<std::string> parsed_url_host(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->host().empty()) return std::nullopt;
  return std::string(parsed->host());
}

std::vector<DomainGrant> active_grants_for_host(const ExtensionBridgeState& state,
                                                std::string_view host) {
  std::vector<DomainGrant> out;
  bool system = false;
  for (const DomainGrant& g : state.grants) {
    // Notes the fixed grant even where it does not match the host, so that it is not added a
    // second time below.
    system = system || g.id == kFixedDomainGrantId;
    if (domain_grant_is_active(g) && host_matches_domain(host, g.domain)) out.push_back(g);
  }
  // A state built in memory rather than loaded lacks the fixed grant; it holds all the same.
  if (!system && is_product_domain(host)) out.push_back(system_domain_grant());
  return out;
}

std::optional<DomainGrant> find_active_domain_grant(const ExtensionBridgeState& state,
                                                    std::string_view url,
                                                    std::string_view permission_category) {
  const std::optional<std::string> host = normalize_url_host(url);
  // The block list is checked before any grant, so a blocked domain stays refused even with an
  // active grant for it.
  if (!host || browser_domain_blocked(state, url)) return std::nullopt;
  for (DomainGrant& g : active_grants_for_host(state, *host)) {
    // The first grant in stored order that covers the category wins; later ones are not weighed
    // against it.
    if (permission_category_covers(g.permission_category, permission_category)) {
      return std::move(g);
    }
  }
  return std::nullopt;
}

}  // namespace nuvra::domain::browser_extension
