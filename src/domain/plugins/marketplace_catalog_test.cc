// The marketplace catalog: the built-in one verifies under its key; catalogs signed by a key of
// the test's own show each refusal (freshness, versions, values, duplicates, signatures).
#include "domain/plugins/marketplace_catalog.h"

#include <openssl/evp.h>

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "utils/hash.h"
#include "utils/json_writer.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Builds small catalogs, signs them with a key made for the test, and compares the code that
// verify_marketplace_catalog gives with the expected one. The helpers form a chain: release()
// makes a valid unsigned release, catalog() signs each release, signed_text() signs the whole and
// writes it, and verdict() reduces the outcome to "ok" or an error code. The order matters,
// because the catalog signature covers the release signatures. A test that wants one particular
// refusal changes a value at the right point in this chain and signs again whatever comes after
// it.
const std::string kKeyId = "test.marketplace.key";

// Unwraps without a check, so it may be given only well-formed times.
Timestamp at(std::string_view text) { return *parse_rfc3339(text); }

// GoogleTest builds a new fixture for each test, so each one gets its own key pair and can't lean
// on a signature from another.
class MarketplaceCatalogTest : public ::testing::Test {
 protected:
  MarketplaceCatalogTest() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {
    // Tells OpenSSL how much room trust_.key has, and receives the number of bytes written; a raw
    // Ed25519 public key fills all 32.
    std::size_t length = 32;
    EVP_PKEY_get_raw_public_key(key_.get(), trust_.key.data(), &length);
    trust_.key_id = kKeyId;
    trust_.package_host = "plugins.example";
    // Lies inside the 2.9.0 to 2.9.999 range that release() declares, as the time below lies
    // inside the window that catalog() sets. The defaults therefore pass, and a test has to move
    // just one of them.
    trust_.app_version = "2.9.30";
    trust_.now = at("2026-09-01T00:00:00Z");
  }
  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 hashes the message itself; OpenSSL refuses a
    // digest chosen by the caller.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    // Ed25519 signs in one call, with no update steps. length goes in as the size of the buffer
    // and comes back as the size of the signature.
    EVP_DigestSign(ctx.get(), signature, &length,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return "ed25519:" +
           base64_encode(std::string_view(reinterpret_cast<const char*>(signature), length));
  }
  // Passes every release rule as it stands, except that publisher_signature is empty until
  // catalog() fills it.
  static PluginMarketplaceRelease release(std::string id = "acme.notes",
                                          std::string version = "1.0.0") {
    PluginMarketplaceRelease r;
    r.plugin_id = std::move(id);
    r.display_name = "Notes";
    r.summary = "Keeps notes.";
    r.version = std::move(version);
    r.publisher_id = "acme";
    r.publisher_key_id = kKeyId;
    // Built from the id and version at this moment. A test that changes r.version later must set
    // the URL too, or the release fails on its location.
    r.package_url =
        "https://plugins.example/catalog/" + r.plugin_id + "/" + r.version + ".nuvra-plugin";
    // Just the right shape, "sha256:" and 64 hex digits; the checks never compare a digest with a
    // real file.
    r.package_digest = "sha256:" + std::string(64, 'a');
    r.manifest_digest = "sha256:" + std::string(64, 'b');
    r.sbom = {"https://plugins.example/catalog/" + r.plugin_id + "/notes.sbom.json",
              "sha256:" + std::string(64, 'c')};
    r.contract_gate_digest = "sha256:" + std::string(64, 'd');
    r.permission_summary = {{"notes.read", "Read notes", "low", false},
                            {"notes.write", "Write notes", "high", true}};
    r.certification_level = PluginMarketplaceCertificationLevel::kNuvraVerified;
    r.min_nuvra_version = "2.9.0";
    r.max_nuvra_version = "2.9.999";
    return r;
  }
  // Signs the releases as they are passed in, so a rule broken beforehand still comes with a valid
  // publisher signature. Changes made to the result afterwards need signing again.
  PluginMarketplaceCatalogEnvelope catalog(std::vector<PluginMarketplaceRelease> releases) const {
    PluginMarketplaceCatalogEnvelope c;
    c.schema_version = 1;
    c.catalog_id = "nuvra.plugins.catalog.v1";
    c.generated_at = "2026-08-26T00:00:00Z";
    c.expires_at = "2027-08-27T00:00:00Z";
    for (PluginMarketplaceRelease& r : releases) {
      r.publisher_signature = sign(marketplace_release_message(r));
    }
    c.releases = std::move(releases);
    // The value can stay empty here because the signing form leaves out the whole signature
    // object. signed_text() fills it in.
    c.signature = {"ed25519", kKeyId, ""};
    return c;
  }
  // Works on its own copy, so the caller's catalog keeps its empty signature value and can be
  // changed and signed again.
  std::string signed_text(PluginMarketplaceCatalogEnvelope c) const {
    c.signature.value = sign(marketplace_catalog_message(c));
    return to_json_text(c);
  }
  std::string verdict(std::string_view text) const {
    auto listed = verify_marketplace_catalog(text, trust_);
    return listed ? "ok" : listed.error().text();
  }
  // The deleter is a plain function pointer, so it has to be handed over when the key is made;
  // OpenSSL's key is freed with the fixture.
  Pkey key_;
  MarketplaceTrust trust_;
};

TEST(BuiltInMarketplaceCatalogTest, VerifiesUnderTheBuiltInKey) {
  ManualClock clock(at("2026-12-01T00:00:00Z"));
  // Puts the manual clock behind nuvra::now(), so the result doesn't depend on the day the test
  // runs. It is declared after the clock and so is destroyed first, while the clock still exists.
  ScopedClockForTesting installed(clock);
  auto listed = list_plugin_marketplace_catalog();
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(listed->catalog_id, "nuvra.plugins.catalog.v1");
  // The 34 characters of the prefix checked further down, and 16 more.
  EXPECT_EQ(listed->signature_key_id.size(), 50u);
  ASSERT_EQ(listed->releases.size(), 1u);
  const PluginMarketplaceRelease& r = listed->releases[0];
  EXPECT_EQ(r.plugin_id, "com.nuvra.examples.documents");
  EXPECT_EQ(r.display_name, "Nuvra Documents Example");
  EXPECT_EQ(r.package_url,
            "https://plugins.nuvra.app/catalog/com.nuvra.examples.documents/1.0.0.nuvra-plugin");
  EXPECT_EQ(r.sbom.url,
            "https://plugins.nuvra.app/catalog/com.nuvra.examples.documents/1.0.0.sbom.json");
  EXPECT_EQ(listed->signature_key_id.substr(0, 34), "nuvra-marketplace-ed25519-2026-08-");
  ASSERT_EQ(r.permission_summary.size(), 2u);
  EXPECT_EQ(r.permission_summary[1].id, "documents.write");
  EXPECT_TRUE(r.permission_summary[1].approval_required);
  // The listing writes each release whole, in the catalog's key order.
  const std::string json = to_json_text(*listed);
  // One search shows both that these keys keep their order and that the publisher signature, which
  // the signing form leaves out, is still there in the listing.
  EXPECT_NE(json.find(R"("revoked":false,"minNuvraVersion":"2.9.0","maxNuvraVersion":"2.9.999",)"
                      R"("publisherSignature":"ed25519:)"),
            std::string::npos)
      << json;
  // Exactly the expiresAt of the built-in catalog, which is already too late because the end of
  // the window is excluded.
  clock.set(at("2027-08-27T00:00:00Z"));
  EXPECT_EQ(list_plugin_marketplace_catalog().error().text(), "plugin_marketplace_catalog_stale");
}

TEST_F(MarketplaceCatalogTest, ASignedCatalogIsListedAndAnyChangedByteRefused) {
  // The same plugin twice is allowed because duplicates are judged by id and version together.
  const auto c = catalog({release(), release("acme.notes", "1.1.0")});
  const std::string text = signed_text(c);
  auto listed = verify_marketplace_catalog(text, trust_);
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(listed->signature_key_id, kKeyId);
  EXPECT_EQ(listed->releases.size(), 2u) << "two versions of one plugin are two releases";

  // A summary changed after signing breaks the release's own signature.
  auto changed = c;
  changed.releases[0].summary = "Keeps notes!";
  // Signs the catalog over the changed summary, so its own signature is right and only the
  // release's can cause the refusal.
  changed.signature.value = sign(marketplace_catalog_message(changed));
  EXPECT_EQ(verdict(to_json_text(changed)), "plugin_marketplace_signature_invalid");
  // Re-signed release, catalog signature from before: the catalog signature breaks.
  changed.releases[0].publisher_signature = sign(marketplace_release_message(changed.releases[0]));
  auto stale_signature = changed;
  // Taken from the text because c never held it: signed_text() signs a copy.
  stale_signature.signature = from_json_text<PluginMarketplaceCatalogEnvelope>(text)->signature;
  EXPECT_EQ(verdict(to_json_text(stale_signature)), "plugin_marketplace_signature_invalid");
  EXPECT_EQ(verdict(signed_text(changed)), "ok");

  // Another key verifies nothing; signature texts that are not ones are refused alike.
  MarketplaceTrust other = trust_;
  // One flipped bit in the key, with the key id left alone. A changed id would be refused earlier,
  // with the code for an invalid catalog.
  other.key[0] ^= 0x01;
  auto refused = verify_marketplace_catalog(text, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "plugin_marketplace_signature_invalid");
  // In turn: nothing after the prefix, a prefix without its colon, one byte short of 64, and the
  // right length under another algorithm's name. signature_bytes() gives none for each.
  for (const std::string& bad : {std::string("ed25519:"), std::string("ed25519"),
                                 "ed25519:" + base64_encode(std::string(63, 'x')),
                                 "ed448:" + base64_encode(std::string(64, 'x'))}) {
    auto sly = catalog({release()});
    sly.releases[0].publisher_signature = bad;
    // Signed after the bad text is in place, so the catalog signature covers it and is itself
    // valid.
    sly.signature.value = sign(marketplace_catalog_message(sly));
    EXPECT_EQ(verdict(to_json_text(sly)), "plugin_marketplace_signature_invalid") << bad;
  }
}

// Every catalog record is read strictly: all keys required, none unknown, none twice; the
// array form is exact. A read failure is one code to the caller.
TEST_F(MarketplaceCatalogTest, TheCatalogRecordsAreReadStrictly) {
  // A valid record in the table's key order, so that writing back what was read gives the same
  // text.
  const std::string sbom = R"({"url":"https://p.example/a.sbom.json","digest":"sha256:)" +
                           std::string(64, 'c') + R"("})";
  const std::string permission =
      R"({"id":"notes.read","displayName":"Read notes","riskLevel":"low","approvalRequired":false})";
  // expected holds either the record written back as JSON or the reader's full message, depending
  // on whether the input can be read.
  struct Case {
    std::string record, in, expected;
  };
  // The columns count from 1 and point at the last character read. In the object that lacks its
  // digest this is the closing brace, at column 19; for a repeated key it is the closing quote of
  // the second "id", at column 14. An array is taken as the fields in table order and is written
  // back as an object.
  const std::vector<Case> cases = {
      {"sbom", sbom, sbom},
      {"sbom", R"(["https://p.example/a.sbom.json","sha256:x"])",
       R"({"url":"https://p.example/a.sbom.json","digest":"sha256:x"})"},
      {"sbom", R"({"url":"https://p"})", "missing field `digest` at line 1 column 19"},
      {"sbom", R"(["https://p"])",
       "invalid length 1, expected struct PluginMarketplaceSbomReference with 2 elements at line "
       "1 column 13"},
      {"permission", permission, permission},
      {"permission",
       R"({"id":"a","displayName":"A","riskLevel":"low","approvalRequired":true,"icon":"i"})",
       "unknown field `icon`, expected one of `id`, `displayName`, `riskLevel`, "
       "`approvalRequired` at line 1 column 76"},
      {"permission", R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {"permission", R"({"id":"a","displayName":"A","riskLevel":"low","approvalRequired":"no"})",
       "invalid type: string \"no\", expected a boolean at line 1 column 69"},
      {"level", R"("scanned")", R"("scanned")"},
      {"level", R"({"function_tested":null})", R"("function_tested")"},
      {"level", R"("gold")",
       "unknown variant `gold`, expected one of `unverified`, `schema_valid`, `scanned`, "
       "`function_tested`, `nuvra_verified`, `blocked` at line 1 column 6"},
      {"signature", R"({"algorithm":"ed25519","keyId":"k","value":"v"})",
       R"({"algorithm":"ed25519","keyId":"k","value":"v"})"},
      {"signature", R"({"algorithm":"ed25519","keyId":"k","value":"v","note":1})",
       "unknown field `note`, expected one of `algorithm`, `keyId`, `value` at line 1 column 53"},
  };
  for (const Case& c : cases) {
    std::string got;
    // A template because each record type comes in its own Result; the outcome is put into got as
    // text so that all cases compare alike.
    const auto render = [&got]<class R>(const Result<R>& r) {
      got = r ? to_json_text(*r) : r.error().text();
    };
    // Picks the type to read by the case's name. A name that matches none leaves got empty, which
    // fails the comparison below.
    if (c.record == "sbom") render(from_json_text<PluginMarketplaceSbomReference>(c.in));
    if (c.record == "permission") render(from_json_text<PluginMarketplacePermissionSummary>(c.in));
    if (c.record == "level") render(from_json_text<PluginMarketplaceCertificationLevel>(c.in));
    if (c.record == "signature") render(from_json_text<PluginMarketplaceCatalogSignature>(c.in));
    EXPECT_EQ(got, c.expected) << c.record << " " << c.in;
  }

  // Whole documents: a change to a signed catalog's text that the reader must refuse.
  const std::string text = signed_text(catalog({release()}));
  // Kept as a plain JSON tree, because the cases below need documents that the typed records can't
  // express, such as ones with a missing or an extra key.
  const bj::object doc = bj::parse(text).as_object();
  // Drops everything from " at " on, since the position in a long document would shift with each
  // change to the sample. A message without it is kept whole, because find then gives npos.
  const auto read_error = [](const bj::value& v) {
    auto r = from_json_text<PluginMarketplaceCatalogEnvelope>(json::write(v));
    return r ? std::string("read") : r.error().text().substr(0, r.error().text().find(" at "));
  };
  // Changes a copy, so the cases don't build on one another.
  const auto with_release = [&doc](const std::function<void(bj::object&)>& change) {
    bj::object d = doc;
    change(d["releases"].as_array()[0].as_object());
    return bj::value(d);
  };
  EXPECT_EQ(read_error(doc), "read");
  bj::object unsigned_doc = doc;
  unsigned_doc.erase("signature");
  EXPECT_EQ(read_error(unsigned_doc), "missing field `signature`");
  EXPECT_EQ(read_error(with_release([](bj::object& r) { r.erase("publisherSignature"); })),
            "missing field `publisherSignature`");
  // Cuts at 24 characters, the length of the expected text, to leave out the list of known keys
  // that follows it. The next case cuts at 21 for the same reason.
  EXPECT_EQ(
      read_error(with_release([](bj::object& r) { r["homepage"] = "https://a"; })).substr(0, 24),
      "unknown field `homepage`");
  EXPECT_EQ(read_error(with_release([](bj::object& r) {
              r["permissionSummary"].as_array()[0].as_object()["extra"] = 1;
            })).substr(0, 21),
            "unknown field `extra`");
  // The reader accepts any known level; refusing those other than nuvra_verified is left to
  // validate_marketplace_release.
  EXPECT_EQ(read_error(with_release([](bj::object& r) { r["certificationLevel"] = "scanned"; })),
            "read");
  // The field is an unsigned 32-bit number: a negative, a fraction and a text don't fit, and
  // neither does 4294967296, one more than its largest value.
  for (const bj::value& version :
       {bj::value(-1), bj::value(1.5), bj::value("1"), bj::value(std::uint64_t{4294967296})}) {
    bj::object d = doc;
    d["schemaVersion"] = version;
    EXPECT_NE(read_error(d), "read") << bj::serialize(version);
  }
  // The envelope as an array needs all six values in table order. Five are refused, and adding the
  // signature makes it readable.
  bj::array positional;
  for (const char* key : {"schemaVersion", "catalogId", "generatedAt", "expiresAt", "releases"}) {
    positional.push_back(doc.at(key));
  }
  EXPECT_EQ(read_error(positional),
            "invalid length 5, expected struct PluginMarketplaceCatalogEnvelope with 6 elements");
  positional.push_back(doc.at("signature"));
  EXPECT_EQ(read_error(positional), "read");
  // White space after the document changes nothing, as the signature covers the rewritten records
  // and not this text. Anything else after it is a read failure.
  EXPECT_EQ(verdict(text + " \n"), "ok");
  EXPECT_EQ(verdict(text + " x"), "plugin_marketplace_catalog_invalid");
  // The caller sees the general code here, not the reader's message about the unknown key.
  EXPECT_EQ(verdict(json::write(with_release([](bj::object& r) { r["homepage"] = "h"; }))),
            "plugin_marketplace_catalog_invalid");
}

// The signing forms are the house's compact text: key order kept, the slash and non-ASCII
// characters as they are, only what JSON needs escaped.
TEST_F(MarketplaceCatalogTest, TheSigningFormsAreExactBytes) {
  PluginMarketplaceRelease r = release();
  r.display_name = "Notes \"Plus\" – Ünïcode";
  r.summary = "Tab\tand back\\slash";
  // Not a real signature, which doesn't matter here: the forms and messages are built without
  // verifying anything.
  r.publisher_signature = "ed25519:sig";
  const std::string form = marketplace_release_signing_form(r);
  EXPECT_EQ(form,
            R"({"pluginId":"acme.notes","displayName":"Notes \"Plus\" – Ünïcode",)"
            R"("summary":"Tab\tand back\\slash","version":"1.0.0","publisherId":"acme",)"
            R"("publisherKeyId":"test.marketplace.key",)"
            R"("packageUrl":"https://plugins.example/catalog/acme.notes/1.0.0.nuvra-plugin",)"
            R"("packageDigest":"sha256:)" +
                std::string(64, 'a') + R"(","manifestDigest":"sha256:)" + std::string(64, 'b') +
                R"(","sbom":{"url":"https://plugins.example/catalog/acme.notes/notes.sbom.json",)"
                R"("digest":"sha256:)" +
                std::string(64, 'c') + R"("},"contractGateDigest":"sha256:)" +
                std::string(64, 'd') +
                R"(","permissionSummary":[{"id":"notes.read","displayName":"Read notes",)"
                R"("riskLevel":"low","approvalRequired":false},{"id":"notes.write",)"
                R"("displayName":"Write notes","riskLevel":"high","approvalRequired":true}],)"
                R"("certificationLevel":"nuvra_verified","revoked":false,)"
                R"("minNuvraVersion":"2.9.0","maxNuvraVersion":"2.9.999"})");
  // The zero byte is added as a character; inside the literal it would end the string there.
  EXPECT_EQ(marketplace_release_message(r),
            std::string("nuvra.plugin.marketplace.release.v1") + '\0' + form);

  // Made without releases and given r afterwards, because catalog() would replace the placeholder
  // signature with a real one.
  PluginMarketplaceCatalogEnvelope c = catalog({});
  c.releases = {r};
  const std::string whole = to_json_text(r);
  EXPECT_EQ(marketplace_catalog_message(c),
            std::string("nuvra.plugin.marketplace.catalog.v1") + '\0' +
                R"({"schemaVersion":1,"catalogId":"nuvra.plugins.catalog.v1",)"
                R"("generatedAt":"2026-08-26T00:00:00Z","expiresAt":"2027-08-27T00:00:00Z",)"
                R"("releases":[)" +
                whole + "]}");
  // Puts the last key back where the closing brace was: the form is the full text minus
  // publisherSignature, with no other difference.
  EXPECT_EQ(whole, form.substr(0, form.size() - 1) + R"(,"publisherSignature":"ed25519:sig"})");
}

TEST_F(MarketplaceCatalogTest, EnvelopeAndFreshness) {
  // The first group of cases uses this one correctly signed text and changes only what it is
  // checked against.
  const std::string text = signed_text(catalog({release()}));
  struct Case {
    std::string name;
    std::function<void(MarketplaceTrust&)> trust;
    std::string expected;
  };
  // The two ends of the window are tried at the second: generatedAt itself passes, one second
  // before it doesn't, and expiresAt itself is stale. A program version of "2.9" has two parts, so
  // it gets the version code and not the one for an incompatible release.
  const std::vector<Case> cases = {
      {"expires now", [](MarketplaceTrust& t) { t.now = at("2027-08-27T00:00:00Z"); },
       "plugin_marketplace_catalog_stale"},
      {"one second early", [](MarketplaceTrust& t) { t.now = at("2026-08-25T23:59:59Z"); },
       "plugin_marketplace_catalog_stale"},
      {"generated now", [](MarketplaceTrust& t) { t.now = at("2026-08-26T00:00:00Z"); }, "ok"},
      {"other key id", [](MarketplaceTrust& t) { t.key_id = "other"; },
       "plugin_marketplace_catalog_invalid"},
      {"app too new", [](MarketplaceTrust& t) { t.app_version = "2.10.0"; },
       "plugin_marketplace_release_incompatible"},
      {"app version unreadable", [](MarketplaceTrust& t) { t.app_version = "2.9"; },
       "plugin_marketplace_version_invalid"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so one changed value doesn't carry over to the next.
    MarketplaceTrust t = trust_;
    c.trust(t);
    auto listed = verify_marketplace_catalog(text, t);
    EXPECT_EQ(listed ? "ok" : listed.error().text(), c.expected) << c.name;
  }
  // These documents are changed without being signed again. That they give the code for an invalid
  // catalog, and not the one for a bad signature, shows that the envelope is checked first.
  auto document = bj::parse(text).as_object();
  const auto with = [&](std::string_view key, bj::value value) {
    auto changed = document;
    changed[key] = std::move(value);
    return bj::serialize(changed);
  };
  // Some fail in the reader, such as a schemaVersion given as text; others read well and fail the
  // envelope check, such as schema 2. The last one is a single byte over the 262144 limit.
  for (const auto& [name, changed] : std::vector<std::pair<std::string, std::string>>{
           {"schema 2", with("schemaVersion", 2)},
           {"schema text", with("schemaVersion", "1")},
           {"catalog id", with("catalogId", "other")},
           {"no releases", with("releases", bj::array())},
           {"time unreadable", with("generatedAt", "yesterday")},
           {"not json", "{"},
           {"empty", ""},
           {"too large", std::string(262145, ' ')}}) {
    EXPECT_EQ(verdict(changed), "plugin_marketplace_catalog_invalid") << name;
  }
  auto algorithm = document;
  algorithm["signature"].as_object()["algorithm"] = "rsa";
  EXPECT_EQ(verdict(bj::serialize(algorithm)), "plugin_marketplace_catalog_invalid");
  // A key the catalog does not define refuses the whole document.
  EXPECT_EQ(verdict(with("comment", "x")), "plugin_marketplace_catalog_invalid");
  // 129 releases are too many.
  std::vector<PluginMarketplaceRelease> many;
  // Every id is different, from p0 to p128, so the number of releases is the one thing wrong.
  for (int i = 0; i < 129; ++i) many.push_back(release("p" + std::to_string(i)));
  EXPECT_EQ(verdict(signed_text(catalog(many))), "plugin_marketplace_catalog_invalid");
  // Down to 128, the largest number allowed; passing also shows that this many sample releases
  // stay within the byte limit.
  many.pop_back();
  EXPECT_EQ(verdict(signed_text(catalog(many))), "ok");
}

TEST_F(MarketplaceCatalogTest, ReleaseRules) {
  // change runs on a valid release before it is signed, so each expected code comes from a rule
  // and not from a broken signature.
  struct Case {
    std::string name;
    std::function<void(PluginMarketplaceRelease&)> change;
    std::string expected;
  };
  // The cases also fix the order of the checks. "1.2" no longer matches the package URL either,
  // yet gives the version code, because versions are read before the location is compared. "1.2.3"
  // can be read, so there the URL is what fails. The limits are tried from both sides: 160 bytes
  // of name pass and 161 don't, and with a program at 2.9.30 a maximum of 2.9.30 passes and 2.9.29
  // doesn't.
  const std::vector<Case> cases = {
      {"trailing space", [](auto& r) { r.display_name = "Notes "; },
       "plugin_marketplace_release_invalid"},
      {"control character", [](auto& r) { r.summary = "Keeps\nnotes"; },
       "plugin_marketplace_release_invalid"},
      {"C1 control", [](auto& r) { r.summary = "Keeps\xC2\x85notes"; },
       "plugin_marketplace_release_invalid"},
      {"long name", [](auto& r) { r.display_name = std::string(161, 'n'); },
       "plugin_marketplace_release_invalid"},
      {"name at limit", [](auto& r) { r.display_name = std::string(160, 'n'); }, "ok"},
      {"identifier", [](auto& r) { r.plugin_id = "acme/notes"; },
       "plugin_marketplace_release_invalid"},
      {"publisher key", [](auto& r) { r.publisher_key_id = "other"; },
       "plugin_marketplace_release_invalid"},
      {"upper-case digest", [](auto& r) { r.package_digest = "sha256:" + std::string(64, 'A'); },
       "plugin_marketplace_release_invalid"},
      {"http link", [](auto& r) { r.package_url = "http://plugins.example/p"; },
       "plugin_marketplace_release_invalid"},
      {"link with user", [](auto& r) { r.sbom.url = "https://me@plugins.example/s"; },
       "plugin_marketplace_release_invalid"},
      {"link with fragment", [](auto& r) { r.package_url = "https://plugins.example/p#x"; },
       "plugin_marketplace_release_invalid"},
      {"no permissions", [](auto& r) { r.permission_summary.clear(); },
       "plugin_marketplace_release_invalid"},
      {"scanned only",
       [](auto& r) { r.certification_level = PluginMarketplaceCertificationLevel::kScanned; },
       "plugin_marketplace_release_invalid"},
      {"revoked", [](auto& r) { r.revoked = true; }, "plugin_marketplace_release_invalid"},
      {"version 1.2", [](auto& r) { r.version = "1.2"; }, "plugin_marketplace_version_invalid"},
      {"version 1.2.3.4", [](auto& r) { r.version = "1.2.3.4"; },
       "plugin_marketplace_version_invalid"},
      {"eleven digits", [](auto& r) { r.version = "1.2.12345678901"; },
       "plugin_marketplace_version_invalid"},
      {"leading zero",
       [](auto& r) {
         // The URL has to repeat the leading zero: the number is read as 1, but the path is
         // compared with the version as written.
         r.version = "01.2.3";
         r.package_url = "https://plugins.example/catalog/acme.notes/01.2.3.nuvra-plugin";
       },
       "ok"},
      {"package of another version", [](auto& r) { r.version = "1.2.3"; },
       "plugin_marketplace_release_invalid"},
      {"package of another plugin",
       [](auto& r) {
         r.package_url = "https://plugins.example/catalog/acme.other/1.0.0.nuvra-plugin";
       },
       "plugin_marketplace_release_invalid"},
      {"package on another host",
       [](auto& r) { r.package_url = "https://cdn.example/catalog/acme.notes/1.0.0.nuvra-plugin"; },
       "plugin_marketplace_release_invalid"},
      {"package with a query", [](auto& r) { r.package_url += "?v=1"; },
       "plugin_marketplace_release_invalid"},
      {"bill of materials elsewhere",
       [](auto& r) { r.sbom.url = "https://plugins.example/catalog/acme.notes/x/a.sbom.json"; },
       "plugin_marketplace_release_invalid"},
      {"bill of materials not one",
       [](auto& r) { r.sbom.url = "https://plugins.example/catalog/acme.notes/a.json"; },
       "plugin_marketplace_release_invalid"},
      {"version zero", [](auto& r) { r.version = "0.0.0"; },
       "plugin_marketplace_release_incompatible"},
      {"max below app", [](auto& r) { r.max_nuvra_version = "2.9.29"; },
       "plugin_marketplace_release_incompatible"},
      {"max is app", [](auto& r) { r.max_nuvra_version = "2.9.30"; }, "ok"},
      {"min above max", [](auto& r) { r.min_nuvra_version = "3.0.0"; },
       "plugin_marketplace_release_incompatible"},
      {"risk Low", [](auto& r) { r.permission_summary[0].risk_level = "Low"; },
       "plugin_marketplace_permission_invalid"},
      {"permission repeated", [](auto& r) { r.permission_summary[1].id = "notes.read"; },
       "plugin_marketplace_permission_invalid"},
  };
  for (const Case& c : cases) {
    // Starts from a new valid release each time, so a case breaks just what its change touches.
    PluginMarketplaceRelease r = release();
    c.change(r);
    EXPECT_EQ(verdict(signed_text(catalog({r}))), c.expected) << c.name;
  }
  // Both releases are valid and properly signed; having the same id and version is what gets the
  // catalog refused.
  EXPECT_EQ(verdict(signed_text(catalog({release(), release()}))),
            "plugin_marketplace_release_duplicate");
  // A failed parse would turn into 0.0.0 here and fail the comparison, where unwrapping it
  // directly would not be defined.
  EXPECT_EQ(parse_marketplace_version("01.2.3").value_or(MarketplaceVersion{}),
            (MarketplaceVersion{1, 2, 3}));
}

}  // namespace
}  // namespace nuvra::domain::plugins
