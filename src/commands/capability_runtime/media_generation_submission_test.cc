/*
 * Runs media submissions against a test database with a provider adapter that blocks until it is
 * told to go on, so a test can act while a submission is in flight. The usual path is a submission
 * on a second thread, a wait for the adapter's `entered` flag, a change to the `media_jobs` row or
 * to the shared runtime, then a release and a look at the returned error and the row. The
 * adapters, the renewal period and the runtime are shared by the whole process, so what a test
 * changes has to be put back before the next one. The remaining tests need no provider: they check
 * the board request JSON, the routing telemetry, and a previewed offer against a catalog held in
 * memory.
 */
#include "commands/capability_runtime/media_generation_submission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/json.hpp>

#include "commands/capability_runtime/media_submission.h"
#include "commands/config/managed_catalog_cache.h"
#include "runtime/nuvra_runtime/text_model_request.h"
#include "platform/override.h"
#include "domain/execution_ledger/run_test_fixture.h"
#include "storage_plane/data_dir.h"
#include "testing/fake_model_server.h"
#include "testing/files.h"
#include "utils/runtime.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace bj = boost::json;
namespace wc = domain::workflow_capabilities;
using namespace std::chrono_literals;

// Holds every submission until released, noting the lease each renewal left on the row.
class HeldAdapters : public MediaProviderAdapters {
 public:
  std::expected<ProviderOutcome, ProviderError> submit_media_to_provider(
      const ProviderSubmitCall& call, bj::array&) const override {
    // Written before `entered` is set. Test threads read this plain string only after they have
    // seen the atomic flag, and that order is what makes the id visible to them.
    job_id = std::string(call.job_id);
    entered = true;
    while (!released) std::this_thread::sleep_for(5ms);
    // The adapter touches none of its members after this store, so a teardown that has seen it can
    // go on towards destroying the adapter.
    finished = true;
    // The text comes back as the submission's own error, which lets a test tell a provider refusal
    // from a lost lease.
    return std::unexpected(ProviderError{"provider_bad_request", "refused upstream", 400});
  }
  // Mutable because the interface's submit method is const, while the test needs a record of the
  // call.
  mutable std::string job_id;
  mutable std::atomic<bool> entered{false}, released{false}, finished{false};
};

// The fixture owns the adapter and installs it by pointer, so every submission that may still be
// inside it has to end before the fixture goes away.
class MediaGenerationSubmission : public domain::execution_ledger::RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    // One provider with one image model is enough for a request that names neither to get a route.
    // The installed adapter answers in place of a network call, so nothing has to listen at this
    // address.
    testing::write_file(
        storage_plane::data_dir() / "state" / "runtime" / "nuvra-runtime-config.json",
        R"({"models":{"providers":{"openai-image":{"baseUrl":"http://127.0.0.1:9/v1",)"
        R"("apiKey":"k","models":[{"id":"gpt-image-1"}]}}}})");
    workspace_ = temp_path() / "workspace";
    std::filesystem::create_directories(workspace_);
    install_media_provider_adapters(&adapters_);
    // With 40 ms instead of 20 s, a renewal falls due soon after a test changes the row, so a lost
    // lease is noticed without a long wait.
    set_submission_lease_renew_period_for_testing(40ms);
  }
  void TearDown() override {
    // Has to come before the wait below: an adapter that is still held sets `finished` only after
    // it sees this flag.
    adapters_.released = true;
    while (adapters_.entered && !adapters_.finished) std::this_thread::sleep_for(5ms);
    // A submission left behind settles its row after its call returns; let it end first.
    if (adapters_.entered) std::this_thread::sleep_for(200ms);
    // The period and the adapters are restored only after the waits above, so a submission left
    // behind does not have them changed under it.
    set_submission_lease_renew_period_for_testing(0ms);
    install_media_provider_adapters(nullptr);
    RunFixture::TearDown();
  }
  // A minimal image request. It names no provider or model, so the route is left to the
  // submission; a test that needs a certain provider sets it on the copy it gets.
  config::GenerateMediaArtifactInput input() {
    config::GenerateMediaArtifactInput in;
    in.capability_id = "image.generate";
    in.prompt = "  a lighthouse ";
    in.cwd = workspace_.string();
    return in;
  }
  // Gives nullopt when the column is SQL NULL, which is how a released lease reads. The row itself
  // must exist. The checks are EXPECT and not ASSERT because ASSERT can't be used in a function
  // that returns a value.
  std::optional<std::string> owner(const std::string& id) {
    auto s = db_.prepare("SELECT recovery_owner FROM media_jobs WHERE id = ?1");
    EXPECT_TRUE(s);
    EXPECT_TRUE(s->bind_text(1, id));
    auto row = s->step();
    EXPECT_TRUE(row && *row == storage::StepResult::kRow);
    if (s->column_is_null(0)) return std::nullopt;
    return s->column_text(0);
  }
  // A submission whose lease another process takes over while the provider holds it.
  std::optional<Result<wc::MediaArtifactRecord>> submit_and_lose_the_lease() {
    // Empty until the submitting thread fills it, and read only after the join, so the two threads
    // never use it at the same time.
    std::optional<Result<wc::MediaArtifactRecord>> result;
    std::thread submit([&] { result = submit_media_generation(input()); });
    while (!adapters_.entered) std::this_thread::sleep_for(5ms);
    // There is no WHERE clause because the test's single submission is the row meant. Waiting for
    // `entered` first means the lease is already held when it is taken over.
    EXPECT_TRUE(db_.exec("UPDATE media_jobs SET recovery_owner = 'someone-else'"));
    // Returns although the adapter is still held: the next renewal finds another owner and the
    // call gives up. Callers therefore get the result with `released` still false.
    submit.join();
    return result;
  }
  HeldAdapters adapters_;
  std::filesystem::path workspace_;
};

TEST_F(MediaGenerationSubmission, TheLeaseIsRenewedWhileTheProviderRunsThenReleased) {
  std::optional<Result<wc::MediaArtifactRecord>> result;
  std::thread submit([&] { result = submit_media_generation(input()); });
  while (!adapters_.entered) std::this_thread::sleep_for(5ms);
  const std::optional<std::string> held = owner(adapters_.job_id);
  ASSERT_TRUE(held);
  // The cast yields a number whatever type the column stores, so two readings compare by value and
  // not as text.
  auto expiry = [&] {
    auto s = db_.prepare("SELECT CAST(recovery_lease_expires_at AS INTEGER) FROM media_jobs");
    EXPECT_TRUE(s && s->step());
    return s->column_int64(0);
  };
  const std::int64_t first = expiry();
  // Slightly over one second, so the expiry grows even if it is counted in whole seconds. At 40 ms
  // a period, about 27 renewals fall due in that time.
  std::this_thread::sleep_for(1100ms);
  EXPECT_GT(expiry(), first) << "renewals move the lease on";
  // Must precede the join. The lease is still held here, so nothing but the adapter's return ends
  // the submission.
  adapters_.released = true;
  submit.join();
  // Two questions in one: the optional was filled by the thread, and the result in it is an error.
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().text(), "refused upstream");
  EXPECT_FALSE(owner(adapters_.job_id)) << "the lease is cleared when the submission ends";
}

TEST_F(MediaGenerationSubmission, ALostLeaseDropsTheSubmissionWithItsError) {
  const std::optional<Result<wc::MediaArtifactRecord>> result = submit_and_lose_the_lease();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().text(), "media_job_operation_lease_lost");
  // Nobody has set `released` yet, so the adapter is still in its loop; the teardown lets it go.
  EXPECT_FALSE(adapters_.finished) << "the submission was left behind, not awaited";
  EXPECT_EQ(owner(adapters_.job_id), "someone-else") << "a lease taken over is left alone";
}

// The submission a lost lease leaves behind is still the shared runtime's work: the program's
// stop waits for it to end (a thread of its own ran on into the exit), and once the stop has
// begun no submission reaches a provider.
TEST_F(MediaGenerationSubmission, TheRuntimesStopAwaitsASubmissionLeftBehind) {
  const std::optional<Result<wc::MediaArtifactRecord>> result = submit_and_lose_the_lease();
  ASSERT_TRUE(result && !*result);
  ASSERT_FALSE(adapters_.finished);
  // The release needs its own thread because the stop blocks this one. The 200 ms delay gives the
  // stop time to begin while the adapter is still held.
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    adapters_.released = true;
  });
  runtime::Runtime::shared().stop();
  // Read before the join. Taken later, the flag could have turned true after the stop returned,
  // and the test would pass without the stop having waited.
  const bool finished_before_the_stop_returned = adapters_.finished;
  release.join();
  // Cleared so that it can show whether the next submission gets as far as the adapter. `released`
  // stays true, so a submission that did get there would not hang.
  adapters_.entered = false;
  const auto refused = submit_media_generation(input());
  const bool reached_a_provider = adapters_.entered;
  // Started again before the assertions, since a failing ASSERT leaves the test at once and would
  // leave the shared runtime stopped for the tests that follow.
  runtime::Runtime::shared().start();
  EXPECT_TRUE(finished_before_the_stop_returned);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(reached_a_provider);
}

// The provider call of a submission ends with the program's stop instead of holding the exit
// for the provider's limit, and the job it leaves reads failed on disk: the provider may have
// had the request, so it is settled as unanswered, never as made.
TEST_F(MediaGenerationSubmission, TheRuntimesStopEndsAProviderCallAndTheJobReadsFailed) {
  testing::FakeModelServer server;
  // The reply has no pieces and is held, so the request arrives at the server and the provider
  // call stays open until one side ends it.
  testing::FakeModelReply held = testing::json_model_reply(200, "");
  held.pieces.clear();
  held.hold = true;
  server.push(held);
  testing::write_file(
      storage_plane::data_dir() / "state" / "runtime" / "nuvra-runtime-config.json",
      R"({"models":{"providers":{"openai-image":{"baseUrl":")" + server.base_url() +
          R"(","apiKey":"k","models":[{"id":"gpt-image-1"}]}}}})");
  // Null brings the real adapters back, so the request goes over HTTP to the fake server. The
  // fixture's adapter is never entered, and the teardown has nothing to wait for.
  install_media_provider_adapters(nullptr);
  runtime::Runtime::shared().start();
  std::optional<Result<wc::MediaArtifactRecord>> result;
  std::thread submit([&] { result = submit_media_generation(input()); });
  const bool sent = server.wait_for_requests(1, 20s);
  // The stop runs on its own thread so that this one can watch the connection while the stop is in
  // progress.
  std::thread stop([] { runtime::Runtime::shared().stop(); });
  // Without a request there is no connection to lose, so the second wait of up to 20 s is skipped
  // when `sent` is false.
  const bool ended_with_the_stop = sent && server.wait_for_disconnect(20s).has_value();
  stop.join();
  submit.join();
  // Both threads are joined by now. The restart comes before the first ASSERT so that an early
  // exit can't leave the runtime stopped.
  runtime::Runtime::shared().start();
  ASSERT_TRUE(sent);
  EXPECT_TRUE(ended_with_the_stop);
  ASSERT_TRUE(result && !*result);
  auto row = db_.prepare("SELECT status, display_state FROM media_jobs");
  ASSERT_TRUE(row);
  auto stepped = row->step();
  ASSERT_TRUE(stepped && *stepped == storage::StepResult::kRow);
  EXPECT_EQ(row->column_text(0), "failed");
  EXPECT_EQ(row->column_text(1), "failed");
}

// A saved snapshot whose request is compared with the submission's as JSON.
class SavedSnapshot : public BoardContextSnapshots {
 public:
  Status verify_board_context_submission(std::string_view, const BoardContextSnapshotRef&,
                                         const bj::value& input) const override {
    seen = input;
    // JSON objects compare by their members and not by key order, so only a changed, missing or
    // added value counts as a difference.
    if (input != saved) return fail("Board context request changed after snapshot");
    return {};
  }
  // Null unless a test sets it. A null never equals the object made for a media submission, so a
  // snapshot left as it is refuses the request.
  bj::value saved;
  mutable bj::value seen;
};

TEST(BoardContextMediaInput, TheFlatInputWithoutItsReferenceAndTheContext) {
  config::GenerateMediaArtifactInput in;
  in.capability_id = "image.generate";
  in.prompt = "p";
  // Set on purpose: the check that the key is missing from the output means something only if the
  // input carried a reference.
  in.board_context_ref = domain::workflow::BoardContextSnapshotRef{};
  const bj::value plain = board_context_media_input(in, std::nullopt);
  EXPECT_TRUE(plain.at("v2Context").is_null());
  const bj::object& input = plain.at("input").as_object();
  EXPECT_FALSE(input.contains("boardContextRef"));
  // The count pins the whole flat object. Unset options are written as null and not left out, as
  // the next check shows, so a field added to or dropped from the input changes this number.
  EXPECT_EQ(input.size(), 31u);
  EXPECT_TRUE(input.at("referenceImagePaths").is_null());
  MediaRequestContext ctx{.profile_id = "text-to-image", .original_prompt = " p "};
  const bj::value with = board_context_media_input(in, ctx);
  // The unset members appear as null here too, and the original prompt keeps its outer blanks.
  EXPECT_EQ(with.at("v2Context"),
            bj::parse(R"({"character_preview":null,"profile_id":"text-to-image",
              "original_prompt":" p ","offer_id":null,"media_source_kind":null,
              "character_usage":null,"workflow_context":null})"));
}

TEST_F(MediaGenerationSubmission, ABoardRequestMustMatchItsSnapshot) {
  SavedSnapshot snapshot;
  install_board_context_snapshots(&snapshot);
  config::GenerateMediaArtifactInput in = input();
  in.project_id = "p-1";
  in.run_id = "run-1";
  in.board_context_ref = domain::workflow::BoardContextSnapshotRef{1, "b", "n", "run-1", "h"};
  auto changed = submit_media_generation(in);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), "Board context request changed after snapshot");
  EXPECT_FALSE(adapters_.entered) << "nothing was sent";
  // The real snapshots are read from the project's workspace, which this project lacks.
  install_board_context_snapshots(nullptr);
  auto unsaved = submit_media_generation(in);
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().text(), "Failed to read project: Query returned no rows");
  EXPECT_FALSE(adapters_.entered);
}

TEST(MediaRoutingTelemetry, TheOfferPreferredTheRouteUsedAndWhy) {
  config::MediaProviderRoute route;
  route.provider_id = "openai-image";
  route.model = "gpt-image-1";
  route.route_id = "global.gateway.image.generate.openai-image.gpt-image-1";
  config::GenerateMediaArtifactInput request;
  request.run_id = "run-1";
  request.project_id = "p-1";
  // The route, the request and the ids stay the same in each call, so a difference between two
  // results comes from the context alone.
  const auto telemetry = [&](const std::optional<MediaRequestContext>& context) {
    return media_routing_telemetry(MediaKind::kImage, route, request,
                                   media_request_context_json(context), "media-job-1", "media-1",
                                   7);
  };
  const bj::object plain = telemetry(std::nullopt);
  EXPECT_EQ(plain.size(), 22u);
  EXPECT_TRUE(plain.at("profileId").is_null());
  EXPECT_TRUE(plain.at("preferredOfferId").is_null());
  // With no offer chosen, the route's own id stands in as the final offer, while the preferred
  // offer stays null.
  EXPECT_EQ(plain.at("finalOfferId"), route.route_id.c_str());
  EXPECT_EQ(plain.at("fallbackReason"), "legacy_route_selection");
  EXPECT_TRUE(plain.at("mediaSourceKind").is_null());
  EXPECT_EQ(plain.at("routeLatencyMs"), 7u);
  EXPECT_EQ(plain.at("bindingId"), "") << "an empty binding stays a text";
  // `at` throws on a missing key, so this checks that the four keys are present with a null value,
  // not merely absent.
  for (const char* key : {"latencyMs", "cost", "quota", "roleId"}) {
    EXPECT_TRUE(plain.at(key).is_null()) << key;
  }
  EXPECT_EQ(plain.at("state"), "submitted");
  EXPECT_EQ(plain.at("jobId"), "media-job-1");
  // A context without an offer id is reported like no context at all, except that its profile id
  // is carried over.
  const bj::object legacy = telemetry(MediaRequestContext{.profile_id = "legacy"});
  EXPECT_EQ(legacy.at("profileId"), "legacy");
  EXPECT_EQ(legacy.at("fallbackReason"), "legacy_route_selection");
  const bj::object offered = telemetry(MediaRequestContext{
      .profile_id = "p", .offer_id = "offer-9", .media_source_kind = "nuvra_managed_gateway"});
  // Once the context names an offer, that id fills both fields, the route id is no longer used,
  // and no fallback reason is given.
  EXPECT_EQ(offered.at("preferredOfferId"), "offer-9");
  EXPECT_EQ(offered.at("finalOfferId"), "offer-9");
  EXPECT_TRUE(offered.at("fallbackReason").is_null());
  EXPECT_EQ(offered.at("mediaSourceKind"), "nuvra_managed_gateway");
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime

namespace nuvra::commands::capability_runtime {
namespace {

// Serves one catalog, or none, with no account behind it (so nothing is cached).
class OneCatalog : public config::ManagedCatalogSource {
 public:
  // An empty outcome is returned as a success and not as an error; the offer check is what turns
  // it into "unavailable".
  Result<config::CatalogOutcome> fetch() const override { return catalog; }
  config::CatalogOutcome catalog;
};

// The offer of a managed preview, as the catalog lists it now.
boost::json::object managed_offer() {
  // These values mirror the facts in `context()` one for one. Change one side alone and the
  // unchanged case fails. First-frame and video support are left out, so tests can add them.
  return boost::json::parse(R"({"offerId":"o-1","mediaSourceKind":"nuvra_managed_gateway",
      "sourceId":"velkora","capabilityId":"image.generate","profileId":"character",
      "providerId":"velkora","modelId":"m","label":"M",
      "pricing":{"pricingModel":"per_item","currency":"credits","amount":2,"priceVersion":"v1",
                 "creditPolicyVersion":"c1","unitLabel":"image"},
      "supports":{"referenceImage":true,"characterReference":true,"maxReferenceImages":4},
      "routeHint":{"routeId":"r","bindingId":"b","executionTargetId":"t"}})")
      .as_object();
}

boost::json::value catalog_with(boost::json::object offer) {
  return boost::json::object{
      {"mediaSourceKind", "nuvra_managed_gateway"},
      {"sourceId", "velkora"},
      {"updatedAt", "2026-01-01T00:00:00Z"},
      {"capabilities",
       boost::json::array{boost::json::object{
           {"capabilityId", "image.generate"},
           {"profiles", boost::json::array{boost::json::object{
                            {"profileId", "character"},
                            {"title", "Character"},
                            {"offers", boost::json::array{std::move(offer)}}}}}}}}};
}

class ManagedCharacterOffer : public domain::execution_ledger::RunFixture {
 protected:
  // A request context whose preview recorded the facts of `managed_offer()`. The offer id stands
  // both in the facts and in the context itself; the blank-id checks at the end of the test alter
  // only the outer one.
  MediaRequestContext context() const {
    config::CharacterPreviewOfferFacts facts;
    facts.offer_id = "o-1";
    facts.capability_id = "image.generate";
    facts.profile_id = "character";
    facts.provider_id = "velkora";
    facts.model_id = "m";
    facts.route_id = "r";
    facts.binding_id = "b";
    facts.execution_target_id = "t";
    facts.reference_image = true;
    facts.character_reference = true;
    facts.max_reference_images = 4;
    facts.pricing_model = "per_item";
    facts.currency = "credits";
    facts.amount = 2;
    facts.price_version = "v1";
    facts.credit_policy_version = "c1";
    facts.unit_label = "image";
    return MediaRequestContext{
        .character_preview = config::CharacterSubmissionPreviewProof{"p", "s", "c", facts},
        .profile_id = "character",
        .original_prompt = "a hero",
        .offer_id = "o-1",
        .media_source_kind = std::string(kManagedGatewaySourceKind),
        .character_usage = config::CharacterUsageSelection{}};
  }
  // The catalog source is replaced just for this call, so a test may change `source_.catalog`
  // between calls. Success becomes "ok", which lets one text comparison cover both outcomes.
  std::string check(const MediaRequestContext& c, const config::GenerateMediaArtifactInput& r = {}) {
    platform::ScopedOverride<const config::ManagedCatalogSource> use(source_);
    Status got = check_managed_character_offer(r, c);
    return got ? std::string("ok") : got.error().text();
  }
  OneCatalog source_;
};

TEST_F(ManagedCharacterOffer, ThePreviewedOfferMustStillBeListedUnchanged) {
  MediaRequestContext c = context();
  // No catalog at all.
  EXPECT_EQ(check(c), "Managed media catalog is unavailable");
  // Another source is not looked up in the managed catalog.
  MediaRequestContext local = c;
  local.media_source_kind = "local";
  // There is still no catalog at this point, so "ok" can only mean that the lookup was skipped.
  EXPECT_EQ(check(local), "ok");

  source_.catalog = catalog_with(managed_offer());
  EXPECT_EQ(check(c), "ok");

  const std::string changed =
      "Character model capabilities or pricing changed after preview; preview it again before "
      "submitting";
  // Each case changes one member of the listed offer. A null `now` removes the member instead of
  // writing a null. The first two have texts of their own because the offer can't be found or has
  // no route; the others are plain mismatches, and a newly gained ability such as first frame
  // counts as one too.
  struct Case {
    const char* name;
    const char* pointer;  // the member of the listed offer that differs now
    boost::json::value now;
    std::string text;
  } cases[] = {
      {"another offer id", "/offerId", "o-2", "The previewed media offer is no longer available"},
      {"no fixed route", "/routeHint", nullptr,
       "The current media offer no longer declares a fixed route"},
      {"amount", "/pricing/amount", 3, changed},
      {"price version", "/pricing/priceVersion", "v2", changed},
      {"unit label", "/pricing/unitLabel", nullptr, changed},
      {"route", "/routeHint/routeId", "r2", changed},
      {"binding", "/routeHint/bindingId", "b2", changed},
      {"model", "/modelId", "m2", changed},
      {"first frame", "/supports/firstFrame", true, changed},
      {"capacity", "/supports/maxReferenceImages", 3, changed},
  };
  for (const Case& k : cases) {
    // A fresh copy for each case, so the changes don't add up from one to the next.
    boost::json::object offer = managed_offer();
    boost::json::object* parent = &offer;
    std::string_view path = std::string_view(k.pointer).substr(1);
    // Walks down to the object that holds the last key. For "/pricing/amount" the path starts as
    // "pricing/amount", the slash is found at 7, `parent` becomes the pricing object and "amount"
    // remains. A path with one part, such as "modelId", skips the loop and stays at the offer.
    for (std::size_t slash; (slash = path.find('/')) != std::string_view::npos;
         path = path.substr(slash + 1)) {
      parent = &(*parent)[path.substr(0, slash)].as_object();
    }
    if (k.now.is_null()) {
      parent->erase(path);
    } else {
      (*parent)[path] = k.now;
    }
    source_.catalog = catalog_with(std::move(offer));
    EXPECT_EQ(check(c), k.text) << k.name;
  }

  // A video reference needs an offer that takes one.
  source_.catalog = catalog_with(managed_offer());
  config::GenerateMediaArtifactInput with_video;
  with_video.media_assets = std::vector<config::MediaInputAsset>{{.kind = "video", .path = "/v"}};
  EXPECT_EQ(check(c, with_video), "The current media offer does not support video references");
  boost::json::object takes_video = managed_offer();
  // The preview facts don't record video support, yet the offer still passes with it added. Unlike
  // first frame above, this gain is not treated as a change.
  takes_video["supports"].as_object()["referenceVideo"] = true;
  source_.catalog = catalog_with(takes_video);
  EXPECT_EQ(check(c, with_video), "ok");

  // An offer that no longer states how many references it takes never matches the preview,
  // not even a preview that claimed none.
  MediaRequestContext none = context();
  // These three claims are what an empty "supports" object would amount to if missing values were
  // read as false and zero. The mismatch expected below shows that a missing capacity is kept
  // apart from a capacity of 0.
  none.character_preview->offer.reference_image = false;
  none.character_preview->offer.character_reference = false;
  none.character_preview->offer.max_reference_images = 0;
  boost::json::object no_capacity = managed_offer();
  no_capacity["supports"] = boost::json::object{};
  source_.catalog = catalog_with(no_capacity);
  EXPECT_EQ(check(none), changed);

  // A blank offer id is refused before the catalog is asked.
  c.offer_id = "  ";
  // With the catalog gone, a lookup would give "Managed media catalog is unavailable". Getting the
  // other text proves that the offer id is checked first.
  source_.catalog.reset();
  EXPECT_EQ(check(c), "Managed character generation requires a fixed offer");
  c.offer_id.reset();
  EXPECT_EQ(check(c), "Managed character generation requires a fixed offer");
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime

namespace nuvra::commands::capability_runtime {
namespace {

TEST_F(MediaGenerationSubmission, OnlyACloudImageRouteIsRecoveredByItsClientRequest) {
  // Released from the start, because these submissions run on the test's own thread and nobody
  // else could let the adapter go.
  adapters_.released = true;
  struct Case {
    std::string base;
    bool recovered;
  } cases[] = {{"http://127.0.0.1:9/v1", false},
               {runtime::nuvra_runtime::product_cloud_v1_base(), true}};
  // Both cases use the same provider id and model; only the base address differs, so that alone
  // decides whether recovery data is written.
  for (const Case& c : cases) {
    // The query below has no WHERE clause, so the row of the earlier case must be gone before this
    // one is submitted.
    ASSERT_TRUE(db_.exec("DELETE FROM media_jobs"));
    testing::write_file(
        storage_plane::data_dir() / "state" / "runtime" / "nuvra-runtime-config.json",
        R"({"models":{"providers":{"velkora":{"baseUrl":")" + c.base +
            R"(","apiKey":"k","models":[{"id":"gpt-image-1"}]}}}})");
    config::GenerateMediaArtifactInput in = input();
    in.provider_id = "velkora";
    auto result = submit_media_generation(in);
    // The adapter refuses in both cases, but the row written before the provider call remains, and
    // that is what is examined.
    ASSERT_FALSE(result) << c.base;
    auto s = db_.prepare("SELECT id, provider_id, metadata_json FROM media_jobs");
    ASSERT_TRUE(s);
    auto row = s->step();
    ASSERT_TRUE(row && *row == storage::StepResult::kRow) << c.base << ": " << result.error().text();
    EXPECT_EQ(s->column_text(1), "velkora") << c.base;
    const bj::value metadata = bj::parse(s->column_text(2));
    if (c.recovered) {
      // The client request id is the job's own row id, so it can be derived from the row again,
      // and the observer is this process.
      EXPECT_EQ(metadata.at("submissionRecovery"),
                (bj::object{{"clientRequestId", s->column_text(0)},
                            {"observerInstance", media_process_instance_id()}}));
    } else {
      // The key is expected to be present with a null value; `at` would throw if it were left out.
      EXPECT_EQ(metadata.at("submissionRecovery"), nullptr) << c.base;
    }
  }
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime
