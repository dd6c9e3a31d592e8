// The provider and media catalogues as the settings pages read them on the outside test channel
// of head-less nuvra_desktop: the managed gateway's media catalogue fetched from a loopback
// gateway with the account's gateway token, the presets projected into media offers, and the
// mock preset only while a mock switch is on.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/cloud_account/cloud_account.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_model_server.h"
#include "testing/json_keys.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace ca = commands::cloud_account;

// Drives the catalogue commands of a running desktop program and checks the JSON they return,
// along with the requests that reach the fake gateway. Account, scripted reply and environment
// switch are all put in place before the program starts. The catalogue body below is deliberately
// sparse and holds placeholder source and provider values, so the tests can tell what the program
// fills in or replaces from what it passes through. The managed catalogue fetched by one command
// is reused by the provider projection, which is why a single queued reply serves both.
constexpr std::string_view kCatalog =
    R"({"success":true,"data":{"modelDefaults":{},"mediaSourceKind":"x","sourceId":"y",)"
    R"("updatedAt":"2026-01-01T00:00:00+00:00","capabilities":[{"capabilityId":"video.generate",)"
    R"("profiles":[{"profileId":"image_to_video","title":"Image to Video","offers":[)"
    R"({"offerId":"velkora.velkora.sora-2.image_to_video","mediaSourceKind":"x","sourceId":"y",)"
    R"("capabilityId":"video.generate","profileId":"image_to_video","providerId":"p",)"
    R"("modelId":"sora-2","label":"Sora 2","pricing":{"pricingModel":"credits",)"
    R"("currency":"CREDIT","unitLabel":"clip"},"supports":{"firstFrame":true},)"
    R"("availability":{"status":"available"}}]}]}]}})";

class MediaCatalogChannelTest : public testing::DesktopChannelTest {
 protected:
  MediaCatalogChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  // Saves a verified account whose gateway address and token are separate from its cloud address
  // and key. The token is what the gateway must later see as the bearer, not the account key.
  void sign_in_with_gateway() {
    ca::CloudAccountSettings s;
    s.verified = true;
    s.api_key = std::string(ca::cloud_api_key_prefix()) + "-account";
    // Drops the last three characters of the address, the length of the "/v1" that the gateway's
    // request target starts with.
    s.cloud_base_url = cloud_.base_url().substr(0, cloud_.base_url().size() - 3);
    s.account_id = "acct_1";
    s.has_gateway = true;
    s.gateway_base_url = gateway_.base_url();
    s.gateway_token = "gw-token";
    ASSERT_TRUE(ca::save_cloud_account_with_credentials(s));
  }
  // Returns a reference into the list, so the caller must keep the list in a named variable for as
  // long as it uses the entry. An unknown id records a failure without stopping the test and
  // yields a static null, which keeps the returned reference valid.
  const bj::value& preset(const bj::value& list, std::string_view id) {
    for (const bj::value& e : list.as_array()) {
      if (e.at("id").is_string() && e.at("id").as_string() == id) return e;
    }
    ADD_FAILURE() << id;
    static const bj::value kNull;
    return kNull;
  }
  testing::FakeModelServer gateway_, cloud_;
};

TEST_F(MediaCatalogChannelTest, TheManagedCatalogueComesFromTheGatewayWithItsToken) {
  sign_in_with_gateway();
  testing::FakeModelReply reply;
  reply.content_type = "application/json";
  reply.pieces = {std::string(kCatalog)};
  gateway_.push(reply);
  start_desktop();
  const bj::value catalog = ok("get_managed_media_capability_catalog", bj::object());
  ASSERT_TRUE(catalog.is_object()) << bj::serialize(catalog);
  // The body says "x" here and has no gatewayProviderId at all, so both values come from the
  // program.
  EXPECT_EQ(catalog.at("mediaSourceKind"), "nuvra_managed_gateway");
  EXPECT_EQ(catalog.at("gatewayProviderId"), "velkora");
  const bj::value& offer = catalog.at("capabilities").at(0).at("profiles").at(0).at("offers").at(0);
  // The provider "p" of the body is replaced as well.
  EXPECT_EQ(offer.at("providerId"), "velkora");
  // The body's supports has firstFrame alone; the limit of one reference image is added by the
  // program.
  EXPECT_EQ(offer.at("supports").at("maxReferenceImages"), 1);
  EXPECT_EQ(offer.at("routeHint").at("routeId"), "global.gateway.video.generate");
  // Every component key is written, an absent value as null; an absent audio is left out.
  EXPECT_EQ(bj::serialize(offer.at("pricing")),
            R"({"pricingModel":"credits","currency":"CREDIT","amount":null,"priceVersion":null,)"
            R"("creditPolicyVersion":null,"quotaAmount":null,"unitLabel":"clip",)"
            R"("billingNotes":null})");
  // Comparing serialized text checks the key order too, which comparing two JSON objects would
  // ignore.
  EXPECT_EQ(bj::serialize(offer.at("supports")),
            R"({"referenceImage":null,"referenceVideo":null,"firstFrame":true,"lastFrame":null,)"
            R"("styleReference":null,"characterReference":null,"audioOutput":null,)"
            R"("voiceSelection":null,"maxReferenceImages":1,"maxDurationSeconds":null,)"
            R"("minDurationSeconds":null,"supportedAspectRatios":null,)"
            R"("supportedResolutions":null,"nativeVideoControls":null})");
  EXPECT_EQ(bj::serialize(offer.at("availability")),
            R"({"status":"available","disabledReason":null,"quotaScope":null})");
  // Fatal on a wrong count, because the next lines index the first request.
  ASSERT_EQ(gateway_.requests().size(), 1u);
  EXPECT_EQ(gateway_.requests()[0].target, "/v1/media/capability-catalog");
  EXPECT_EQ(gateway_.requests()[0].header("authorization"), "Bearer gw-token");

  // The provider projection takes the cached catalogue for the managed gateway's preset and
  // projects every other preset itself.
  const bj::value projection = ok("get_ai_provider_projection_v2", bj::object());
  const bj::value& velkora = preset(projection, "velkora");
  EXPECT_EQ(velkora.at("capabilityProjection").at("gatewayProviderId"), "velkora");
  // The catalogue's model must also turn up among the preset's suggested models, with the profile
  // of its one offer. The flag catches a list that lacks the model, where the loop alone would
  // pass.
  bool sora_listed = false;
  for (const bj::value& m : velkora.at("suggestedModels").as_array()) {
    if (m.at("id") == "sora-2") {
      sora_listed = true;
      EXPECT_EQ(bj::serialize(m.at("profileIds")), R"(["image_to_video"])");
    }
  }
  EXPECT_TRUE(sora_listed);
  const bj::value& comfyui = preset(projection, "comfyui").at("capabilityProjection");
  EXPECT_EQ(comfyui.at("mediaSourceKind"), "local_runtime");
  // A projected offer states each flag and has no audio to describe.
  const bj::value& local = comfyui.at("capabilities").at(0).at("profiles").at(0).at("offers").at(0);
  // Unlike the managed offer above, where a flag missing from the body is null, these must be real
  // booleans.
  for (const char* flag :
       {"referenceImage", "referenceVideo", "firstFrame", "lastFrame", "styleReference",
        "characterReference", "audioOutput", "voiceSelection"}) {
    EXPECT_TRUE(local.at("supports").at(flag).is_bool()) << flag;
  }
  EXPECT_FALSE(local.at("supports").as_object().contains("audio"));
  EXPECT_EQ(local.at("pricing").at("unitLabel"), "local runtime");
  EXPECT_EQ(local.at("availability").at("quotaScope"), "device");
  // A preset can have no media projection, and its entry then holds null under the key.
  EXPECT_TRUE(preset(projection, "anthropic").at("capabilityProjection").is_null());
  EXPECT_EQ(gateway_.requests().size(), 1u);  // served from the cache

  // Every entry and each record inside it is written in the order of its table, the projected
  // presets' and the managed catalogue's alike.
  using Keys = std::vector<std::string>;
  const Keys entry_keys{"id",
                        "name",
                        "icon",
                        "defaultBaseUrl",
                        "apiType",
                        "mediaSourceKind",
                        "commercialChannel",
                        "requiresApiKey",
                        "docsUrl",
                        "signupUrl",
                        "uiMetadata",
                        "capabilityProjection",
                        "suggestedModels"};
  const Keys envelope_keys{"modelDefaults",     "mediaSourceKind", "sourceId",
                           "gatewayProviderId", "updatedAt",       "capabilities"};
  const Keys offer_keys{"offerId",   "mediaSourceKind", "sourceId",     "capabilityId",
                        "profileId", "providerId",      "modelId",      "label",
                        "subtitle",  "qualityTier",     "latencyClass", "pricing",
                        "supports",  "defaults",        "availability", "routeHint"};
  const Keys model_keys{"id",         "name",     "description",   "recommended", "capabilityType",
                        "profileIds", "offerIds", "contextWindow", "maxTokens"};
  // The table is checked on each entry, so a preset without a projection must still write the key.
  for (const bj::value& entry : projection.as_array()) {
    EXPECT_EQ(testing::keys_of(entry), entry_keys) << bj::serialize(entry.at("id"));
  }
  // One preset from each source: comfyui is projected by the program, velkora comes from the
  // cached gateway catalogue.
  for (const char* id : {"comfyui", "velkora"}) {
    SCOPED_TRACE(id);
    const bj::value& entry = preset(projection, id);
    const bj::value& envelope = entry.at("capabilityProjection");
    ASSERT_TRUE(envelope.is_object()) << bj::serialize(entry);
    EXPECT_EQ(testing::keys_of(envelope), envelope_keys);
    const bj::value& capability = envelope.at("capabilities").at(0);
    EXPECT_EQ(testing::keys_of(capability), (Keys{"capabilityId", "profiles"}));
    const bj::value& profile = capability.at("profiles").at(0);
    EXPECT_EQ(testing::keys_of(profile), (Keys{"profileId", "title", "offers"}));
    const bj::value& offer = profile.at("offers").at(0);
    // The gateway body gives no subtitle, quality tier, latency class or defaults, yet these keys
    // must be written for its offer too.
    EXPECT_EQ(testing::keys_of(offer), offer_keys);
    EXPECT_EQ(testing::keys_of(offer.at("pricing")),
              (Keys{"pricingModel", "currency", "amount", "priceVersion", "creditPolicyVersion",
                    "quotaAmount", "unitLabel", "billingNotes"}));
    EXPECT_EQ(testing::keys_of(offer.at("availability")),
              (Keys{"status", "disabledReason", "quotaScope"}));
    EXPECT_EQ(testing::keys_of(entry.at("suggestedModels").at(0)), model_keys);
  }
  // The inner keys of defaults are checked on the local offer alone, as the gateway body supplies
  // no defaults.
  EXPECT_EQ(testing::keys_of(local.at("defaults")),
            (Keys{"durationSeconds", "aspectRatio", "resolution", "count"}));
  EXPECT_EQ(testing::keys_of(local.at("routeHint")),
            (Keys{"routeId", "bindingId", "executionTargetId"}));
}

TEST_F(MediaCatalogChannelTest, ASpeechOfferCarriesWhatItsAdapterSaysOfTheModel) {
  start_desktop();
  const bj::value projection = ok("get_ai_provider_projection_v2", bj::object());
  // The offer of a model in a mode, found by its id; null when the preset makes none.
  auto offer_of = [&](std::string_view preset_id, std::string_view profile,
                      std::string_view model) -> bj::value {
    // The result is a copy, so it does not depend on the projection's lifetime. The null check
    // comes first because a preset without media offers has no capabilities to walk.
    const bj::value& envelope = preset(projection, preset_id).at("capabilityProjection");
    if (!envelope.is_object()) return nullptr;
    for (const bj::value& capability : envelope.at("capabilities").as_array()) {
      for (const bj::value& p : capability.at("profiles").as_array()) {
        // The search goes on after a profile that does not match or lacks the model, so a mode
        // listed under several capabilities is still found.
        if (p.at("profileId") != bj::value(profile)) continue;
        for (const bj::value& o : p.at("offers").as_array()) {
          if (o.at("modelId") == bj::value(model)) return o;
        }
      }
    }
    return nullptr;
  };
  struct Case {
    std::string_view preset, profile, model;
    std::string_view audio;  // the description as JSON, empty when the offer has none
  } cases[] = {
      // Only the part of the description that the mode uses.
      {"deepgram", "audio_speech", "aura-2-thalia-en",
       R"({"synthesize":{"outputFormats":["mp3","wav"],"maxTextChars":2000}})"},
      {"deepgram", "audio_transcribe", "nova-3",
       R"({"transcribe":{"timestamps":"word","languageHint":false,"diarization":false,)"
       R"("subtitleFormats":["srt","vtt"]}})"},
      {"elevenlabs", "audio_speech", "eleven_multilingual_v2", ""},
      // A model the adapter does not describe.
      {"elevenlabs", "audio_speech", "eleven_v3", ""},
      {"alibaba_speech", "audio_speech", "cosyvoice-v1",
       R"({"synthesize":{"outputFormats":["wav","mp3"],"languages":["zh-CN","en-US"]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const bj::value offer = offer_of(c.preset, c.profile, c.model);
    // A null from the lookup stops here, before its fields are read.
    ASSERT_TRUE(offer.is_object());
    const bj::object& supports = offer.at("supports").as_object();
    // This row has an empty description like the undescribed model, but it does have audio. It
    // must be tested before the empty case, which would demand that audio be absent; here just the
    // text limit and the missing transcribe part are checked.
    if (c.model == "eleven_multilingual_v2") {
      ASSERT_TRUE(supports.contains("audio"));
      EXPECT_EQ(supports.at("audio").at("synthesize").at("maxTextChars"), 10000);
      EXPECT_FALSE(supports.at("audio").as_object().contains("transcribe"));
    } else if (c.audio.empty()) {
      EXPECT_FALSE(supports.contains("audio")) << bj::serialize(supports);
    } else {
      ASSERT_TRUE(supports.contains("audio")) << bj::serialize(supports);
      // Compared as parsed JSON, so key order does not matter here.
      EXPECT_EQ(supports.at("audio"), bj::parse(c.audio)) << bj::serialize(supports.at("audio"));
    }
  }
}

TEST_F(MediaCatalogChannelTest, AnOfferWithoutAvailabilityOrUnitIsStillListed) {
  sign_in_with_gateway();
  std::string body(kCatalog);
  // Each cut starts with its comma, so the body stays valid JSON:
  // "currency":"CREDIT","unitLabel":"clip"} becomes "currency":"CREDIT"}. The cuts must match the
  // catalogue text exactly, since erasing at a position that was not found throws.
  for (std::string_view cut : {std::string_view(R"(,"unitLabel":"clip")"),
                               std::string_view(R"(,"availability":{"status":"available"})")}) {
    body.erase(body.find(cut), cut.size());
  }
  testing::FakeModelReply reply;
  reply.content_type = "application/json";
  reply.pieces = {body};
  gateway_.push(reply);
  start_desktop();
  const bj::value catalog = ok("get_managed_media_capability_catalog", bj::object());
  ASSERT_TRUE(catalog.is_object()) << bj::serialize(catalog);
  const bj::value& offer = catalog.at("capabilities").at(0).at("profiles").at(0).at("offers").at(0);
  // The offer keeps its id and place in the list although two of its parts are gone.
  EXPECT_EQ(offer.at("offerId"), "velkora.velkora.sora-2.image_to_video");
  // The missing parts come back as keys holding null; reading them with at() needs the keys to
  // exist.
  EXPECT_TRUE(offer.at("availability").is_null());
  EXPECT_TRUE(offer.at("pricing").at("unitLabel").is_null());
}

TEST_F(MediaCatalogChannelTest, NoAccountIsNoCatalogue) {
  start_desktop();
  // Having no account is a successful answer of null, not a refusal, and the gateway is never
  // contacted.
  EXPECT_TRUE(ok("get_managed_media_capability_catalog", bj::object()).is_null());
  EXPECT_TRUE(gateway_.requests().empty());
}

TEST_F(MediaCatalogChannelTest, TheMockPresetOnlyWhileASwitchIsOn) {
  // The spaces and capitals are part of the test: the switch must count as on despite both. It is
  // set before the program starts.
  env_.set("NUVRA_ENABLE_MOCK_PROVIDERS", " TRUE ");
  start_desktop();
  const bj::value presets = ok("get_official_providers", bj::object());
  // Fatal on a wrong size, because the lines below index up to 19. The mock preset comes last,
  // directly after grok at 18.
  ASSERT_EQ(presets.as_array().size(), 20u);
  EXPECT_EQ(presets.at(19).at("id"), "mock-seedance");
  // This command names its keys with underscores, where the projection writes uiMetadata, and it
  // too writes an absent value as null.
  EXPECT_TRUE(presets.at(19).at("display_priority").is_null());
  EXPECT_EQ(presets.at(18).at("id"), "grok");
  EXPECT_TRUE(presets.at(1).at("ui_metadata").is_null());
}

}  // namespace
}  // namespace nuvra
