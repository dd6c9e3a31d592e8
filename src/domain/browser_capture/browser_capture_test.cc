// Browser captures against a real data directory: uploads and their pruning, attachment names,
// the capture permission with signed proofs, and pictures saved into notes and references.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include <openssl/evp.h>
#include <boost/json.hpp>

#include "domain/browser_capture/capture_note_saves.h"
#include "domain/browser_capture/capture_permission.h"
#include "domain/browser_capture/capture_projects.h"
#include "domain/browser_capture/capture_references.h"
#include "domain/browser_capture/capture_uploads.h"
#include "domain/browser_extension/bridge_state.h"
#include "domain/browser_extension/capture_state.h"
#include "domain/company/company_service.h"
#include "domain/company/writable_project.h"
#include "testing/capture_images.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/logging.h"
#include "utils/time.h"
#include "wiring/default_project_test_fixture.h"

namespace nuvra::domain::browser_capture {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using storage::first_column_text;
using testing::jpeg_bytes;
using testing::png_bytes;
using testing::webp_bytes;

// Follows a browser capture from picture bytes to a stored note or reference, together with the
// permission that guards it. The fixture's upload stores bytes and returns a reference,
// capture_upload_path turns that into the path a save needs, and note builds a request around an
// operation id. In the permission cases a pairing secret gives a generation, a handshake records
// what the extension proved for it, and a confirmation writes the grant. The capture state lives
// in a JSON file and the grants in app_connection_grants, so those cases look at both. The image
// header and file name cases need neither.
TEST(CaptureImageTest, FormatsAndSizesFromTheHeader) {
  EXPECT_EQ(detect_capture_image_format(png_bytes()), CaptureImageFormat::kPng);
  EXPECT_EQ(detect_capture_image_format(jpeg_bytes()), CaptureImageFormat::kJpeg);
  EXPECT_EQ(detect_capture_image_format(webp_bytes()), CaptureImageFormat::kWebp);
  EXPECT_EQ(detect_capture_image_format("GIF89a\x01\0\x01\0"), CaptureImageFormat::kOther);
  EXPECT_EQ(detect_capture_image_format(""), CaptureImageFormat::kOther);
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(capture_image_size(CaptureImageFormat::kPng, png_bytes()), Size(2, 3));
  EXPECT_EQ(capture_image_size(CaptureImageFormat::kJpeg, jpeg_bytes()), Size(1, 1));
  EXPECT_EQ(capture_image_size(CaptureImageFormat::kWebp, webp_bytes()), Size(5, 4));
  // Twelve bytes cover the PNG signature and the first chunk's length, so the data ends before the
  // dimensions. The JPEG below stops after its first markers, with no frame header to read a size
  // from.
  EXPECT_FALSE(capture_image_size(CaptureImageFormat::kPng, png_bytes().substr(0, 12)));
  EXPECT_FALSE(capture_image_size(CaptureImageFormat::kJpeg, "\xFF\xD8\xFF\xE0"));
}

TEST(AttachmentNameTest, SanitisedNamesAndSlugs) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The directory part is dropped, and each run of blanks or brackets becomes one dash or vanishes
  // at the edge. A long name loses from its stem, not its extension: 300 letters plus ".png" come
  // out as 176 plus 4, 180 in all.
  for (const Case& c : std::vector<Case>{
           {"../x/My  Photo (1).JPEG", "My-Photo-1.JPEG"},
           {"....", "attachment"},
           {"a.abcdefghijklm", "a.abcdefghijklm"},  // 13 characters: no extension, dot kept
           {"Übersicht 图.png", "Übersicht-图.png"},
           {".hidden", "hidden"},
           {std::string(300, 'x') + ".png", std::string(176, 'x') + ".png"},
       }) {
    EXPECT_EQ(sanitize_attachment_file_name(c.in), c.out) << c.in;
  }
  // With nothing usable left the slug falls back to "note", and a long one is cut at 80
  // characters.
  EXPECT_EQ(note_attachment_slug("___"), "note");
  EXPECT_EQ(note_attachment_slug("note-capture-a b"), "note-capture-a-b");
  EXPECT_EQ(note_attachment_slug(std::string(90, 'N')), std::string(80, 'N'));
}

class BrowserCaptureTest : public wiring::DefaultProjectDbTest {
 protected:
  // A different secret gives a different generation, which is how the cases below make an earlier
  // grant stale. The ASSERT returns from this helper only, so the calling test runs on after a
  // failure.
  void pair(std::string secret = "nxs-secret") {
    browser_extension::ExtensionPairing pairing;
    pairing.session_id = std::move(secret);
    pairing.paired_at = now_rfc3339();
    ASSERT_TRUE(browser_extension::record_extension_pairing(pairing));
  }
  // Capture grants name the instance "app:browser_automation", so cases that store a grant insert
  // this row first.
  void add_browser_automation_instance() {
    exec(
        "INSERT INTO app_connection_instances (id, connector_id, kind, source_kind, "
        "display_name, status, auth_kind, capability_ids_json, created_at, updated_at) VALUES "
        "('app:browser_automation', 'browser_automation', 'app', 'builtin', 'Browser', "
        "'configured', 'none', '[\"browser.capture.library\"]', 't', 't')");
  }
  // ASSERT needs a function returning void, so this one uses EXPECT and hands back an empty
  // reference when the upload fails.
  std::string upload(std::string_view op, std::string bytes) {
    auto stored = store_capture_upload(op, bytes);
    EXPECT_TRUE(stored) << stored.error();
    return stored.value_or("");
  }
  // The operation id is what tells two requests from this helper apart. The saved note's
  // attachment folder is built from it: "md" leads to "note-capture-md".
  NoteCaptureRequest note(std::string op) const {
    NoteCaptureRequest r;
    r.operation_id = std::move(op);
    r.project_id = project_;
    r.source = {"web", "https://pics.example/page", "Page", "2026-12-28T00:00:00Z"};
    return r;
  }
};

TEST_F(BrowserCaptureTest, UploadsAreCheckedStoredAndPruned) {
  struct Case {
    std::string id;
    std::string bytes;
    std::string code;
  };
  // The sample PNG is 68 bytes, so the padding brings the file to exactly the limit. That size is
  // accepted further down, while one more byte is refused.
  const std::string big_png = png_bytes() + std::string(kCaptureImageLimit - 68, '\0');
  for (const Case& c : std::vector<Case>{
           {"a/b", png_bytes(), "bad_request"},
           {std::string(101, 'a'), png_bytes(), "bad_request"},
           {"", png_bytes(), "bad_request"},
           {"big", big_png + "x", "image_too_large"},
           {"gif", "GIF89a\x01\0\x01\0", "image_unsupported"},
           {"empty", "", "image_unsupported"},
       }) {
    auto stored = store_capture_upload(c.id, c.bytes);
    ASSERT_FALSE(stored) << c.id;
    EXPECT_EQ(stored.error(), c.code) << c.id;
  }
  EXPECT_EQ(upload(std::string(100, 'a'), webp_bytes()), "upload-" + std::string(100, 'a'));
  EXPECT_EQ(upload("full", big_png), "upload-full");
  const auto path = capture_upload_path("upload-full");
  ASSERT_TRUE(path);
  EXPECT_EQ(fs::file_size(*path), kCaptureImageLimit);
  // A reference gives a path only when a valid id follows "upload-"; a slash or an empty id gives
  // none. The file need not exist, which the checks on removed uploads below depend on.
  EXPECT_FALSE(capture_upload_path("upload-"));
  EXPECT_FALSE(capture_upload_path("upload-../x"));
  EXPECT_FALSE(capture_upload_path("uploadx"));

  // Exactly 24 hours old stays; a second more is removed.
  upload("day", png_bytes());
  upload("older", png_bytes());
  const auto now = std::chrono::system_clock::now();
  // Age is read from the file's last write time, so the test moves that back instead of waiting.
  // Purging with the same now keeps the two ages exactly one second apart.
  const auto set_age = [&](std::string_view ref, std::chrono::seconds age) {
    fs::last_write_time(*capture_upload_path(ref), std::chrono::file_clock::from_sys(now - age));
  };
  set_age("upload-day", std::chrono::seconds(86'400));
  set_age("upload-older", std::chrono::seconds(86'401));
  purge_capture_uploads(now);
  EXPECT_TRUE(fs::exists(*capture_upload_path("upload-day")));
  // Each upload has a folder of its own, and both the purge and the single removal take the folder
  // along with the file.
  EXPECT_FALSE(fs::exists(capture_upload_path("upload-older")->parent_path()));
  remove_capture_upload("upload-day");
  EXPECT_FALSE(fs::exists(capture_upload_path("upload-day")->parent_path()));
}

struct KeyPair {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
  std::string public_key;
  // Signs the message bytes as they are. The Ed25519 signature is 64 raw bytes, which the caller
  // encodes as text before passing it on.
  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so the digest argument has to be null and the whole message
    // goes through one EVP_DigestSign call.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    unsigned char sig[64];
    // The length goes in as the buffer's capacity and comes back as the number of bytes written.
    std::size_t len = sizeof sig;
    EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    return std::string(reinterpret_cast<char*>(sig), len);
  }
};
KeyPair new_key_pair() {
  KeyPair pair;
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
  EVP_PKEY_keygen_init(ctx.get());
  EVP_PKEY_keygen(ctx.get(), &raw);
  // The pair takes ownership here, before anything else can return. raw stays usable below as a
  // borrowed pointer because pair keeps the key alive.
  pair.key.reset(raw);
  unsigned char pub[32];
  std::size_t len = sizeof pub;
  EVP_PKEY_get_raw_public_key(raw, pub, &len);
  // The key is raw bytes that may include zeros, so the string is built with an explicit length.
  pair.public_key = std::string(reinterpret_cast<char*>(pub), len);
  return pair;
}

constexpr std::string_view kExtension = "coglalioniiggoadkolmhmmpkdimohbj";
// The handshake calls take their allowlist as an argument, and this one holds a single id, so
// "other" is refused there.
constexpr std::string_view kAllowed[] = {kExtension};

TEST_F(BrowserCaptureTest, ProofsVerifyOnlyOverTheirOwnMessage) {
  const KeyPair keys = new_key_pair();
  const std::string subject = "paired:" + std::string(64, 'a');
  // The signed message has three lines: a version tag, the subject and the extension id. The
  // subject has the form of a real generation, "paired:" and 64 hex digits.
  const std::string message =
      "nuvra.browser.capture.v1\n" + subject + "\n" + std::string(kExtension);
  const std::string key_text = base64url_encode_unpadded(keys.public_key);
  const std::string sig_text = base64url_encode_unpadded(keys.sign(message));
  // Success returns the key text itself. Each refusal below changes one input: the extension id,
  // the key's padding, the signature's length, then the key, which has the right 32 bytes but did
  // not make this signature.
  EXPECT_EQ(verify_browser_proof(key_text, sig_text, subject, kExtension), key_text);
  EXPECT_FALSE(verify_browser_proof(key_text, sig_text, subject, "other"));
  EXPECT_FALSE(verify_browser_proof(key_text + "=", sig_text, subject, kExtension));
  // 64 bytes encode to 86 characters; with one cut off, 85 remain, a length that no unpadded
  // base64 text can have.
  EXPECT_FALSE(verify_browser_proof(key_text, sig_text.substr(1), subject, kExtension));
  EXPECT_FALSE(verify_browser_proof(base64url_encode_unpadded(std::string(32, '\xff')), sig_text,
                                    subject, kExtension));
  EXPECT_EQ(base64url_decode_unpadded(base64url_encode_unpadded("\x01\x02\x03\x04")),
            "\x01\x02\x03\x04");
  EXPECT_FALSE(base64url_decode_unpadded("AQ=="));
  // One character carries only six bits, less than a byte, so it is refused rather than read as
  // empty.
  EXPECT_FALSE(base64url_decode_unpadded("A"));
}

TEST_F(BrowserCaptureTest, AuthorisationRefusesInItsOrder) {
  const std::string bearer = "Bearer nxs-secret";
  const std::string wrong = "Bearer nxs-other";
  const std::string empty = "Bearer ";
  // Folds a result into "ok" or its error code, so that each step below is one text comparison.
  auto code = [](auto result) {
    return result ? std::string("ok") : std::string(capture_auth_error_code(result.error()));
  };
  // Nothing is paired yet, still the missing origin is what gets reported: the origin is checked
  // before the pairing, the pairing before the bearer token, and the token before the permission.
  // The last argument says whether the permission is needed at all.
  EXPECT_EQ(code(authorize_capture_request(std::nullopt, &bearer, false)), "origin_not_allowed");
  EXPECT_EQ(code(authorize_capture_request(kExtension, &bearer, false)), "not_paired");
  pair();
  EXPECT_EQ(code(authorize_capture_request(kExtension, nullptr, false)), "session_mismatch");
  EXPECT_EQ(code(authorize_capture_request(kExtension, &wrong, false)), "session_mismatch");
  EXPECT_EQ(code(authorize_capture_request(kExtension, &empty, false)), "session_mismatch");
  EXPECT_EQ(code(authorize_capture_request(kExtension, &bearer, false)), "ok");
  EXPECT_EQ(code(authorize_capture_request(kExtension, &bearer, true)),
            "capture_permission_required");
  add_browser_automation_instance();
  auto subject = current_capture_generation();
  ASSERT_TRUE(subject);
  // The subject carries the SHA-256 of the session secret in hex, not the secret itself.
  EXPECT_EQ(*subject, "paired:" + sha256_hex_of_bytes("nxs-secret"));
  ASSERT_TRUE(grant_capture_permission(*subject));
  EXPECT_EQ(code(authorize_capture_request(kExtension, &bearer, true)), "ok");
  // A new pairing is a new subject: its grant must be given again, and the old one is disabled.
  pair("nxs-next");
  const std::string next = "Bearer nxs-next";
  EXPECT_EQ(code(authorize_capture_request(kExtension, &next, true)),
            "capture_permission_required");
  // Granting the new generation also switches off the old one's grant, so exactly one row ends as
  // disabled.
  ASSERT_TRUE(grant_capture_permission(*current_capture_generation()));
  EXPECT_FALSE(has_active_capture_grant(*subject));
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_connection_grants WHERE status = 'disabled'"), 1);
}

TEST_F(BrowserCaptureTest, CaptureGrantsCarryTheirLabelAlsoWhenSwitchedOff) {
  const auto request = new_browser_capture_grant_request("g-1", "paired:abc", "Label", "active");
  EXPECT_EQ(to_json_value(request),
            (bj::value{{"id", "g-1"},
                       {"instanceId", "app:browser_automation"},
                       {"resourceId", nullptr},
                       {"capabilityId", "browser.capture.library"},
                       {"scopeKind", "browser_pairing"},
                       {"scopeId", "paired:abc"},
                       {"granteeLabel", "Label"},
                       {"status", "active"}}));

  add_browser_automation_instance();
  pair();
  const std::string first = *current_capture_generation();
  ASSERT_TRUE(grant_capture_permission(first));
  const std::string label = "当前浏览器 · 保存网页内容";
  // substr(7) drops "paired:", which is seven characters long; the grant's id is a fixed prefix
  // followed by the hash alone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_connection_grants WHERE status = 'active' AND id = "
                  "'grant-browser-capture-" + first.substr(7) + "' AND grantee_label = '" + label +
                  "'"),
            1);
  // A grant stored with a label of its own keeps it when a new pairing switches it off.
  exec("UPDATE app_connection_grants SET grantee_label = 'Old browser'");
  pair("nxs-next");
  ASSERT_TRUE(grant_capture_permission(*current_capture_generation()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_connection_grants WHERE status = 'disabled' AND "
                  "grantee_label = 'Old browser'"),
            1);
  // This switches off the second grant, which has the standard label. The first one is called "Old
  // browser", so the count for the standard label is one.
  ASSERT_TRUE(revoke_browser_capture_permission());
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_connection_grants WHERE status = 'disabled' AND "
                  "grantee_label = '" + label + "'"),
            1);
}

// Revoking declines the pairing of the moment (none when unpaired) and forgets the remembered
// browser, but keeps what the extension proved and the overlay's look.
TEST_F(BrowserCaptureTest, RevokeDeclinesThePairingAndKeepsTheVerifiedOne) {
  add_browser_automation_instance();
  // There is no pairing here, so the grant is given to a made-up generation. Revoking still
  // disables it, but has no current generation to record as declined.
  ASSERT_TRUE(grant_capture_permission("paired:" + std::string(64, 'a')));
  ASSERT_TRUE(revoke_browser_capture_permission());
  EXPECT_EQ(load_capture_state().at("declinedGeneration"), nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_connection_grants WHERE status = 'active'"), 0);

  pair();
  const std::string generation = *current_capture_generation();
  // The handshake has to come before the confirmation, which refuses a pairing the extension has
  // not proved yet.
  ASSERT_TRUE(record_capture_handshake(generation, kExtension, std::string("KEY"), kAllowed));
  ASSERT_TRUE(confirm_browser_capture_permission(generation));
  ASSERT_TRUE(
      browser_extension::save_capture_appearance({"dark", "aurora", "compact", "sans", "glass"}));
  ASSERT_TRUE(record_permission_ask(generation));
  // Taken before the revocation, so that the whole verified entry can be compared afterwards and
  // not just its presence.
  const bj::value verified = load_capture_state().at("verifiedPairing");
  auto revoked = revoke_browser_capture_permission();
  ASSERT_TRUE(revoked) << revoked.error().text();
  EXPECT_FALSE(revoked->granted);
  EXPECT_TRUE(revoked->verified);
  const bj::object state = load_capture_state();
  EXPECT_EQ(state.at("verifiedPairing"), verified);
  EXPECT_EQ(state.at("appearance").at("theme"), "dark");
  EXPECT_EQ(state.at("rememberedBrowser"), nullptr);
  EXPECT_EQ(state.at("ask"), nullptr);
  EXPECT_EQ(state.at("declinedGeneration"), bj::value(generation));
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_connection_grants WHERE status = 'active'"), 0);
}

// Confirming answers the dismissal and the ask; a browser that gave no key is not remembered.
TEST_F(BrowserCaptureTest, ConfirmRemembersOnlyABrowserWithItsKey) {
  add_browser_automation_instance();
  pair();
  const std::string generation = *current_capture_generation();
  // Without a generation the call confirms the current pairing, but only after a handshake. This
  // early try fails and must leave no grant behind.
  EXPECT_EQ(confirm_browser_capture_permission(std::nullopt).error().text(),
            "请先在浏览器里打开 Nuvra 扩展完成连接，再回来确认");
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_connection_grants"), 0);

  ASSERT_TRUE(record_capture_handshake(generation, kExtension, std::string("KEY"), kAllowed));
  ASSERT_TRUE(confirm_browser_capture_permission(std::nullopt));
  EXPECT_EQ(load_capture_state().at("rememberedBrowser").at("publicKey"), "KEY");

  // The same pairing shakes hands again without a key. The confirmation below must then clear the
  // "KEY" entry remembered a moment ago, not leave it in place.
  ASSERT_TRUE(record_capture_handshake(generation, kExtension, std::nullopt, kAllowed));
  ASSERT_TRUE(record_permission_ask(generation));
  ASSERT_TRUE(dismiss_browser_capture_request(generation));
  auto confirmed = confirm_browser_capture_permission(generation);
  ASSERT_TRUE(confirmed) << confirmed.error().text();
  EXPECT_TRUE(confirmed->granted);
  const bj::object state = load_capture_state();
  EXPECT_EQ(state.at("rememberedBrowser"), nullptr);
  EXPECT_EQ(state.at("ask"), nullptr);
  EXPECT_EQ(state.at("declinedGeneration"), nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_connection_grants WHERE status = 'active'"), 1);
}

// The grant store decides "granted": when it cannot be read the status still answers, with
// nothing granted, while a confirmation reports the failure.
TEST_F(BrowserCaptureTest, AnUnreadableGrantStoreGrantsNothing) {
  add_browser_automation_instance();
  pair();
  const std::string generation = *current_capture_generation();
  ASSERT_TRUE(record_capture_handshake(generation, kExtension, std::string("KEY"), kAllowed));
  ASSERT_TRUE(confirm_browser_capture_permission(generation));
  // Dropping the table makes each grant query fail while the state file stays intact, so paired
  // and verified still hold and only granted turns false.
  exec("DROP TABLE app_connection_grants");
  const BrowserCapturePermissionStatus status = get_browser_capture_permission_status();
  EXPECT_TRUE(status.paired);
  EXPECT_TRUE(status.verified);
  EXPECT_FALSE(status.granted);
  EXPECT_FALSE(status.replaces_other_browser);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(has_active_capture_grant(generation));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  // The warning can be looked for only when this log target is enabled at that level; otherwise
  // nothing is written and the check is skipped.
  if (log::enabled(log::Level::kWarn, "nuvra::domain::browser_capture::permission")) {
    EXPECT_NE(logged.find("WARN  nuvra::domain::browser_capture::permission] [BrowserCapture] "
                          "grant check failed: "),
              std::string::npos)
        << logged;
  }
  EXPECT_FALSE(confirm_browser_capture_permission(generation));
  EXPECT_FALSE(revoke_browser_capture_permission());
}

TEST_F(BrowserCaptureTest, HandshakesAskOnceAndGrantTheRememberedBrowser) {
  pair();
  add_browser_automation_instance();
  const CaptureAuthorization caller{*current_capture_generation(), std::string(kExtension)};
  ManualClock clock(std::chrono::system_clock::now());
  // Installed before the first handshake, so the ask's time comes from this clock and moves only
  // through advance.
  ScopedClockForTesting scoped(clock);

  auto granted = allow_capture_pairing(caller, std::nullopt, false, kAllowed);
  ASSERT_TRUE(granted) << granted.error().text();
  EXPECT_FALSE(*granted);
  bj::object state = load_capture_state();
  EXPECT_EQ(state.at("ask").at("generation"), bj::value(caller.subject));
  EXPECT_EQ(state.at("verifiedPairing").at("extensionId"), bj::value(kExtension));
  const bj::value first_ask = state.at("ask");
  // Ten seconds after the first ask a new handshake leaves it untouched. Five more make fifteen,
  // and the ask is renewed.
  clock.advance(std::chrono::seconds(10));
  ASSERT_TRUE(allow_capture_pairing(caller, std::nullopt, false, kAllowed));
  EXPECT_EQ(load_capture_state().at("ask"), first_ask);
  clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(allow_capture_pairing(caller, std::nullopt, false, kAllowed));
  EXPECT_NE(load_capture_state().at("ask"), first_ask);

  // The remembered browser gets its grant back only with a verified proof of the same key.
  state = load_capture_state();
  // Written straight into the state because a real confirmation would also create the grant, and
  // the case needs a remembered browser without one.
  state["rememberedBrowser"] = bj::object{
      {"extensionId", kExtension}, {"publicKey", "KEY"}, {"rememberedAt", "2026-01-01T00:00:00Z"}};
  const bj::object appearance{{"theme", "dark"},
                              {"presetId", "p"},
                              {"density", "compact"},
                              {"typography", "sans"},
                              {"translucency", "glass"}};
  state["appearance"] = appearance;
  {
    // The inner block closes the stream, which flushes the document to disk before the next call
    // reads it.
    std::ofstream out(capture_state_path());
    out << json::write(state);
  }
  // The key matches but the proof is reported as not verified, so nothing is granted. The next
  // call differs in that flag alone and gets the grant.
  auto unproven = allow_capture_pairing(caller, std::string("KEY"), false, kAllowed);
  ASSERT_TRUE(unproven);
  EXPECT_FALSE(*unproven);
  auto proven = allow_capture_pairing(caller, std::string("KEY"), true, kAllowed);
  ASSERT_TRUE(proven) << proven.error().text();
  EXPECT_TRUE(*proven);
  EXPECT_TRUE(has_active_capture_grant(caller.subject));
  EXPECT_EQ(read_capture_appearance(), appearance);
  EXPECT_EQ(load_capture_state().at("verifiedPairing").at("browserKey"), bj::value("KEY"));

  // A stale generation and an unknown extension are refused; an unreadable file reads as the
  // default state and the next change writes a whole document over it.
  EXPECT_EQ(
      record_capture_handshake("paired:old", kExtension, std::nullopt, kAllowed).error().text(),
      "pairing generation is no longer current");
  EXPECT_EQ(
      record_capture_handshake(caller.subject, "other", std::nullopt, kAllowed).error().text(),
      "extension is not allowlisted for capture");
  {
    std::ofstream out(capture_state_path());
    out << "{broken";
  }
  EXPECT_TRUE(record_permission_ask(caller.subject));
  const bj::object rewritten = load_capture_state();
  EXPECT_EQ(rewritten.at("schemaVersion"), 1);
  EXPECT_EQ(rewritten.at("ask").at("generation"), bj::value(caller.subject));
  // What the extension had proved was in the unreadable file, so it is gone, and only the new ask
  // is filled in.
  EXPECT_TRUE(rewritten.at("verifiedPairing").is_null());
}

TEST_F(BrowserCaptureTest, MarkdownPicturesBecomeNoteAttachments) {
  const std::string ref1 = upload("md-img1", png_bytes());
  const std::string ref3 = upload("md-img3", webp_bytes());
  MarkdownNoteCapture md{note("md"), {}};
  // Placeholders 1 and 3 have pictures, 9 has none and stays as written. The literal
  // "nuvra-attachment" in the captured text gets a zero-width space after "nuvra", so it does not
  // read as a real attachment link.
  md.note.text =
      "A ![one](nuvra-capture-image:1) B ![three](nuvra-capture-image:3) "
      "![none](nuvra-capture-image:9) nuvra-attachment://x";
  md.pictures = {{1, ref1, *capture_upload_path(ref1)}, {3, ref3, *capture_upload_path(ref3)}};
  auto saved = save_markdown_capture(md);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_FALSE(saved->replayed);
  const std::string body = first_column_text(db_, "SELECT body FROM nuvra_notes");
  EXPECT_EQ(body,
            "A ![one](nuvra-attachment://note-capture-md/md-1.png) B "
            "![three](nuvra-attachment://note-capture-md/md-3.webp) "
            "![none](nuvra-capture-image:9) nuvra\xE2\x80\x8B-attachment://x");
  auto workspace = company::project_workspace_dir(db_, project_);
  ASSERT_TRUE(workspace);
  const fs::path folder = *workspace / "Notes" / "Attachments" / "note-capture-md";
  EXPECT_EQ(fs::file_size(folder / "md-1.png"), png_bytes().size());
  // Each picture has a row of its own under its upload's operation id, "md-img1" and not the
  // note's "md", with the host taken from the page address.
  EXPECT_EQ(first_column_text(db_,
                              "SELECT group_concat(operation_id || '=' || reference_id || "
                              "'@' || source_host, ' ') FROM browser_capture_images"),
            "md-img1=md-1.png@pics.example md-img3=md-3.webp@pics.example");

  // The same operation id with the same content is answered as a replay. With one picture fewer it
  // is a conflict, because an id stands for one content.
  auto again = save_markdown_capture(md);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->replayed);
  md.pictures.pop_back();
  EXPECT_EQ(save_markdown_capture(md).error().kind,
            storage::nuvra_note_capture::NoteCaptureError::Kind::kOperationConflict);

  // Two pictures share index 2, so a placeholder could not tell them apart. The 31 pictures
  // further down have distinct indexes and are refused for their number.
  MarkdownNoteCapture dup{note("dup"), {{2, ref1, {}}, {2, ref3, {}}}};
  dup.note.text = "x";
  EXPECT_EQ(save_markdown_capture(dup).error().message, "pictures are invalid");
  MarkdownNoteCapture many{note("many"), {}};
  many.note.text = "x";
  for (std::uint32_t i = 0; i < 31; ++i) many.pictures.push_back({i, ref1, {}});
  EXPECT_EQ(save_markdown_capture(many).error().message, "pictures are invalid");
  EXPECT_EQ(count("SELECT COUNT(*) FROM nuvra_notes"), 1);
}

TEST_F(BrowserCaptureTest, ASinglePictureNoteAndReferences) {
  const std::string ref = upload("pic", jpeg_bytes());
  ImageNoteCapture image{note("pic"), ref, *capture_upload_path(ref), "../My [cat].jpeg"};
  // Without a page title the note is named after the picture: "../My [cat].jpeg" is cleaned to
  // "My-cat.jpeg". The stored file is still "pic.jpg", from the operation id and the detected
  // format.
  image.note.source.title.reset();
  auto saved = save_image_capture(image);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->note_title, "My-cat.jpeg");
  EXPECT_EQ(first_column_text(db_, "SELECT body FROM nuvra_notes"),
            "![My-cat.jpeg](nuvra-attachment://note-capture-pic/pic.jpg)");

  // A missing upload is a storage error; nothing is written.
  ImageNoteCapture gone{note("gone"), "upload-gone", *capture_upload_path("upload-gone"), "x"};
  EXPECT_EQ(save_image_capture(gone).error().kind,
            storage::nuvra_note_capture::NoteCaptureError::Kind::kStorage);

  // The image address carries a query and the tag "a" comes twice, once with blanks. The stored
  // row is expected to have the address without its query, one tag, and the image's host, not the
  // page's.
  const ImageMaterialCaptureSource source{"web",
                                          "https://pics.example/page",
                                          "Cat",
                                          "https://img.example/cat.jpg?sig=1",
                                          "2026-12-28T00:00:00Z",
                                          {"a", " a "},
                                          "ref-1"};
  auto first = capture_reference_image(project_, "ref-1", "Visual reference", source,
                                       *capture_upload_path(ref));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->replayed);
  EXPECT_FALSE(first->already_saved);
  // A repeated operation id replays the first result even though the note text differs. A new id
  // with the same picture reports already_saved and points to the same reference.
  auto replay = capture_reference_image(project_, "ref-1", "", source, *capture_upload_path(ref));
  ASSERT_TRUE(replay);
  EXPECT_TRUE(replay->replayed);
  EXPECT_EQ(replay->reference_id, first->reference_id);
  auto same_picture =
      capture_reference_image(project_, "ref-2", "", source, *capture_upload_path(ref));
  ASSERT_TRUE(same_picture);
  EXPECT_TRUE(same_picture->already_saved);
  EXPECT_EQ(same_picture->reference_id, first->reference_id);
  // "pic" was used by the note saved above. Operation ids are shared between notes and references,
  // so using it here is a conflict.
  EXPECT_EQ(
      capture_reference_image(project_, "pic", "", source, *capture_upload_path(ref)).error().kind,
      ImageCaptureError::Kind::kOperationConflict);
  EXPECT_EQ(capture_reference_image(project_, "ref-3", std::string(2001, 'n'), source,
                                    *capture_upload_path(ref))
                .error()
                .message,
            "note is too long");
  EXPECT_EQ(count("SELECT COUNT(*) FROM image_references"), 1);
  EXPECT_EQ(first_column_text(db_,
                              "SELECT note = '' AND image_url = "
                              "'https://img.example/cat.jpg' AND tags_json = '[\"a\"]' AND "
                              "source_host = 'img.example' AND width = 1 FROM "
                              "image_references"),
            "1");
  EXPECT_EQ(resolve_capture_project("missing").error().kind,
            ImageCaptureError::Kind::kProjectInvalid);
  // A blank project id means the default project, while an unknown id is an error.
  EXPECT_EQ(*resolve_capture_project(" "), project_);
}

TEST_F(BrowserCaptureTest, ProjectsAndContext) {
  auto projects = list_capture_projects();
  ASSERT_TRUE(projects);
  ASSERT_EQ(projects->size(), 1u);
  EXPECT_TRUE(projects->front().is_default);
  // n2 has the later updated_at and so must be listed first. The two notes share the tag "a",
  // which has to appear once in the sorted list.
  exec(
      "INSERT INTO nuvra_notes (id, project_id, title, body, source_kind, tags_json, "
      "created_at, updated_at) VALUES ('n1','" +
      project_ + "','Cats','about cats','manual','[\"z\",\"a\"]','1','2'),('n2','" + project_ +
      "','Dogs','50% dogs','manual','[\"a\"]','1','3')");
  auto all = read_capture_context(project_, std::nullopt);
  // The result and the optional inside it are both tested: an unknown project is a success with no
  // value, as the last lines show.
  ASSERT_TRUE(all && *all);
  EXPECT_EQ(
      json::write((*all)->at("notes")),
      R"([{"id":"n2","title":"Dogs","updatedAt":"3"},{"id":"n1","title":"Cats","updatedAt":"2"}])");
  EXPECT_EQ(json::write((*all)->at("tags")), R"(["a","z"])");
  EXPECT_EQ((*all)->at("materialSets"), bj::array());
  // Only the second note has "50%" in its text, so the search keeps one of the two.
  auto percent = read_capture_context(project_, std::string("50%"));
  ASSERT_TRUE(percent && *percent);
  EXPECT_EQ((*percent)->at("notes").as_array().size(), 1u);
  auto missing = read_capture_context("missing", std::nullopt);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

}  // namespace
}  // namespace nuvra::domain::browser_capture
