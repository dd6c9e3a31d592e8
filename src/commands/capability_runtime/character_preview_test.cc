// The character preview's own steps: the project, the character count, the legacy selection,
// and the local pictures digested once each.
#include "commands/capability_runtime/character_preview.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "domain/company/writable_project.h"
#include "domain/image_materials/material_selection.h"
#include "domain/image_materials/material_set_store.h"
#include "testing/capture_images.h"
#include "testing/record_cases.h"
#include "utils/hash.h"
#include "wiring/default_project_test_fixture.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace fs = std::filesystem;
using config::CharacterUsageSelection;

// The preview argument as the interface sends it: strict keys, a defaulted image list that
// refuses null, optional mode and selection.
TEST(PreviewCharacterMediaInputRecord, ReadsStrictlyWithItsDefaults) {
  // The offer is complete JSON, so that a refusal in the cases below comes from the outer record
  // and not from this part.
  const std::string offer =
      R"({"offerId":"o","capabilityId":"c","profileId":"p","providerId":"v","modelId":"m",)"
      R"("routeId":"r","bindingId":"b","executionTargetId":"t","referenceImage":true,)"
      R"("characterReference":false,"firstFrame":false,"lastFrame":false,)"
      R"("maxReferenceImages":2,"pricingModel":"x","currency":"CNY"})";
  const std::string usage =
      R"({"schemaVersion":1,"setId":"s","revision":1,"usage":"u","evidence":[]})";
  // Left without its closing brace on purpose: each case adds its own further fields and then
  // closes the object.
  const std::string head = R"({"projectId":"p","capabilityId":"c","prompt":"a cat",)"
                           R"("characterUsage":)" +
                           usage + R"(,"offer":)" + offer;
  // Each case pairs a JSON text with the error expected for it, an empty string meaning that the
  // text is accepted. The array case gives the fields by position in their declared order, with
  // null for mode and selection. Null is fine for those two optionals, but not for existingImages,
  // whose default applies only when the key is absent.
  nuvra::testing::expect_record_cases<PreviewCharacterMediaInput>({
      {head + "}", ""},
      {head + R"(,"mode":null,"materialSelection":null,"existingImages":[)"
              R"({"key":"k","inputRole":"first_frame","path":"/a.png"}]})",
       ""},
      {R"(["p","c","a cat",null,)" + usage + R"(,[],null,)" + offer + "]", ""},
      {head + R"(,"existingImages":null})", "invalid type: null, expected a sequence"},
      {head + R"(,"existingImages":[{"key":"k","inputRole":"r","path":"/a","size":1}]})",
       "unknown field `size`, expected one of `key`, `inputRole`, `path`"},
      {head + R"(,"note":1})",
       "unknown field `note`, expected one of `projectId`, `capabilityId`, `prompt`, `mode`, "
       "`characterUsage`, `existingImages`, `materialSelection`, `offer`"},
      {R"({"projectId":"p","capabilityId":"c","prompt":"a cat","offer":)" + offer + "}",
       "missing field `characterUsage`"},
  });
  // Reads the shortest accepted text once more to look at the values themselves: the omitted list
  // is empty and both optionals are unset.
  auto bare = from_json_text<PreviewCharacterMediaInput>(head + "}");
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_TRUE(bare->existing_images.empty());
  EXPECT_FALSE(bare->mode || bare->material_selection);
}

// Gives the tests real picture files and a ready preview input on top of the default project.
// Tests that need saved sets replace the set id, because nothing here saves one called set-a.
class CharacterPreviewTest : public wiring::DefaultProjectDbTest {
 protected:
  // Writes the bytes in binary mode, so the digest of the file equals the digest of the string.
  // The stream is a temporary that closes at the end of its statement, so the file is complete
  // when its path is returned. Using a name again overwrites the earlier file.
  std::string picture(std::string name, std::string bytes) {
    const fs::path p = temp_path() / "pics" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  // Builds evidence in the order of the given ids, each with the purpose subject and the role
  // reference_image. The revision is fixed at 1, so tests with a saved set put in the revision
  // they got back.
  static CharacterUsageSelection usage(std::string set, std::vector<std::string> refs) {
    CharacterUsageSelection u{
        .set_id = std::move(set), .revision = 1, .usage = "character_subject"};
    for (auto& r : refs) u.evidence.push_back({r, "subject", "reference_image"});
    return u;
  }
  // The prompt, mode and capability must agree with request() in the submission fixture below, or
  // an unchanged request would no longer match its preview.
  PreviewCharacterMediaInput input() const {
    PreviewCharacterMediaInput in;
    in.project_id = project_;
    in.capability_id = "image.generate";
    in.prompt = "a hero";
    in.mode = "reference";
    in.character_usage = usage("set-a", {"r1", "r2"});
    return in;
  }
};

// Probes both sides of the limit: 20971520 bytes are digested and 20971521 are refused. A path
// that was never written gives the other message, so the two failures can be told apart.
TEST_F(CharacterPreviewTest, EvidenceFilesAreDigestedWithinTheLimit) {
  const std::string exact = picture("exact.png", std::string(kCharacterEvidenceByteLimit, 'x'));
  auto digest = hash_character_image_file(exact);
  ASSERT_TRUE(digest) << digest.error().text();
  EXPECT_EQ(*digest, sha256_hex_of_bytes(std::string(kCharacterEvidenceByteLimit, 'x')));
  const std::string over = picture("over.png", std::string(kCharacterEvidenceByteLimit + 1, 'x'));
  EXPECT_EQ(hash_character_image_file(over).error().text(),
            "Character evidence exceeds the image size limit");
  EXPECT_EQ(hash_character_image_file((temp_path() / "none.png").string()).error().text(),
            "Character evidence is unavailable");
}

TEST_F(CharacterPreviewTest, SubmissionImagesOncePerPathWithTheirReferenceIds) {
  const std::string a = picture("a.png", "aa");
  const std::string b = picture("b.png", "bb");
  config::GenerateMediaArtifactInput in;
  // The four assets cover the separate rules: a picture with a job id and no role, a video to be
  // passed over, a picture with both job and artifact ids, and a repeat of the first path. The
  // video's file does not exist, so trying to read it would fail the call.
  in.media_assets =
      std::vector<config::MediaInputAsset>{{.kind = "image", .path = a, .source_job_id = "job-1"},
                                           {.kind = "video", .path = "/ignored.mp4"},
                                           {.kind = "image",
                                            .role = "first_frame",
                                            .path = b,
                                            .source_job_id = "job-2",
                                            .source_artifact_id = "art-2"},
                                           {.kind = "image", .path = a}};
  // Two of these paths were already seen as assets, and only c.png is new. Four assets and three
  // paths therefore come down to three images.
  in.reference_image_paths = std::vector<std::string>{b, a, picture("c.png", "cc")};
  auto images = collect_character_submission_images(in);
  ASSERT_TRUE(images) << images.error().text();
  ASSERT_EQ(images->size(), 3u);
  // The asset gave no role, so the default is expected, and the id comes from its job since it has
  // no artifact.
  EXPECT_EQ((*images)[0],
            (CharacterSubmissionImage{"job-1", "reference_image", sha256_hex_of_bytes("aa")}));
  // The artifact id is preferred to job-2, which the same asset carries.
  EXPECT_EQ((*images)[1].reference_id, "art-2");
  EXPECT_EQ((*images)[1].role, "first_frame");
  // A plain reference path has no source ids, so the path itself serves as the id.
  EXPECT_EQ((*images)[2].reference_id, (temp_path() / "pics" / "c.png").string());
  // The bad asset is added behind good ones, which shows that one remote picture fails the whole
  // collection instead of being left out.
  in.media_assets->push_back({.kind = "image", .url = "https://x/y.png"});
  EXPECT_EQ(collect_character_submission_images(in).error().text(),
            "Character submission must revalidate local image bytes");
  // A single space is a path that is present but blank, and it is refused before any file is
  // opened.
  in.media_assets = std::vector<config::MediaInputAsset>{{.kind = "image", .path = " "}};
  EXPECT_EQ(collect_character_submission_images(in).error().text(),
            "Character submission image is missing its local path");
}

// None of these cases needs a saved set, because each ends before a plan is built.
TEST_F(CharacterPreviewTest, RefusalsBeforeTheCharacterInputIsResolved) {
  PreviewCharacterMediaInput in = input();
  // Spaces alone are trimmed away, so they count as no project.
  in.project_id = "   ";
  EXPECT_EQ(preview_character_media_input(in).error().text(),
            "Character preview requires a project");
  in = input();
  // One main and three additional characters make four, just within the limit. The call still
  // fails, since the sets do not exist, so the test asks only that the error is not the one about
  // the count.
  for (int i = 0; i < 3; ++i) in.character_usage.additional_characters.push_back(usage("s", {"x"}));
  // Four characters get past the count and on to their (missing) sets.
  EXPECT_NE(resolve_preview_characters(project_, in.character_usage).error().text(),
            "Too many characters for one generation");
  // The fifth character crosses the limit. The sets are still missing, so getting this message
  // shows that the count is tested before any lookup.
  in.character_usage.additional_characters.push_back(usage("s", {"x"}));
  EXPECT_EQ(preview_character_media_input(in).error().text(),
            "Too many characters for one generation");
}

// Records what the final check was handed instead of resolving the offer.
class RecordingValidation : public CharacterMediaInputValidation {
 public:
  // Answers with a fixed value and keeps what it was given, so a test can see which inputs the
  // preview gathered without needing a usable offer.
  Result<boost::json::value> validate_character_media_inputs(
      const PreviewCharacterMediaInput&,
      const std::vector<domain::image_materials::ImageMaterialSet>& characters,
      const std::vector<CharacterImageDigest>& existing,
      const std::optional<std::vector<CharacterSubmissionImage>>& submission) const override {
    character_count = characters.size();
    // Cleared first, so that a second call shows its own digests and not those of both.
    existing_digests.clear();
    for (const CharacterImageDigest& e : existing) existing_digests.push_back(e.digest);
    had_submission = submission.has_value();
    return boost::json::value("checked");
  }
  // The overridden method is const, so the recorded values have to be mutable.
  mutable std::size_t character_count = 0;
  mutable std::vector<std::string> existing_digests;
  // Starts as true, so the later check for false can pass only if the validation was really
  // called.
  mutable bool had_submission = true;
};

TEST_F(CharacterPreviewTest, ALegacySelectionRepeatingTheUsageTakesTheShortPath) {
  auto dir = domain::company::project_workspace_dir(db_, project_);
  ASSERT_TRUE(dir) << dir.error().text();
  namespace im = domain::image_materials;
  im::MaterialSetDraft draft;
  draft.kind = "custom";
  draft.title = "Hero";
  // Both files hold the same bytes. That does no harm here, since the recorder replaces the
  // planner and only the ids and their order matter.
  for (const char* name : {"front.png", "side.png"}) {
    const fs::path p = dir->parent_path() / name;
    std::ofstream(p, std::ios::binary) << testing::png_bytes();
    draft.images.push_back({std::nullopt, p.string(), "Front", std::nullopt, std::nullopt,
                            std::nullopt, std::nullopt});
  }
  auto saved = im::save_image_material_revision(db_, project_, *dir, draft, std::nullopt);
  ASSERT_TRUE(saved) << saved.error().text();
  // The ids are read from the saved set, because the draft leaves them unset.
  const std::string first = saved->set.images.at(0).id;
  const std::string second = saved->set.images.at(1).id;

  RecordingValidation recorded;
  // Must be in place before the preview runs, as the validation is looked up at the end of that
  // call.
  install_character_media_input_validation(&recorded);
  PreviewCharacterMediaInput in = input();
  // The padding shows that the trimmed project id is used to find the set.
  in.project_id = "  " + project_ + " ";
  in.character_usage = usage(saved->set.id, {first, second});
  // The digest of this picture is the one expected in the recorder; the character's own pictures
  // are not among the existing images.
  in.existing_images.push_back({"k1", "reference_image", picture("mine.png", "mine")});
  // Same set, same revision and the same ids in the same order as the usage, which makes it a
  // repeat and not an addition.
  in.material_selection = config::MaterialSelection{
      .set_id = saved->set.id, .revision = saved->set.revision, .reference_ids = {first, second}};
  auto answer = preview_character_media_input(in);
  // Taken out right after the call and before the assertions: a failing ASSERT leaves the test
  // early, and the slot would then point to a destroyed local.
  install_character_media_input_validation(nullptr);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(recorded.character_count, 1u);
  EXPECT_EQ(recorded.existing_digests, std::vector<std::string>{sha256_hex_of_bytes("mine")});
  // An unset submission is the mark of the short path, where no request is built and nothing is
  // collected.
  EXPECT_FALSE(recorded.had_submission);

  // The same ids in another order contradict the pinned evidence.
  in.material_selection->reference_ids = {second, first};
  // The recorder is no longer installed, which does not matter: the conflict is found before the
  // validation is reached.
  EXPECT_EQ(preview_character_media_input(in).error().text(),
            "Legacy materialSelection conflicts with the pinned characterUsage evidence");
}

// A character set saved in the project with two pictures; its id, revision and picture ids.
struct SavedCharacter {
  std::string id;
  std::uint32_t revision = 0;
  // Listed as the saved set lists them, with front at 0 and side at 1, which the tests rely on
  // when they choose or swap evidence.
  std::vector<std::string> pictures;
};

// Adds a saved character, an offer and a matching request, so the tests can run a real preview,
// take its proof and submit against it. No validation is installed here, so both sides use the
// real planner.
class CharacterSubmissionCheck : public CharacterPreviewTest {
 protected:
  // Uses EXPECT in place of ASSERT because the fatal macros of gtest work only in functions that
  // return void.
  SavedCharacter save_character() {
    auto dir = domain::company::project_workspace_dir(db_, project_);
    EXPECT_TRUE(dir) << dir.error().text();
    namespace im = domain::image_materials;
    im::MaterialSetDraft draft;
    draft.kind = "character";
    draft.title = "Hero";
    // Two different pictures: the same bytes twice would be one piece of evidence.
    const std::pair<const char*, std::string> pictures[] = {{"front.png", testing::png_bytes()},
                                                            {"side.jpg", testing::jpeg_bytes()}};
    for (const auto& [name, bytes] : pictures) {
      const fs::path p = dir->parent_path() / name;
      std::ofstream(p, std::ios::binary) << bytes;
      draft.images.push_back({std::nullopt, p.string(), "Front", std::nullopt, std::nullopt,
                              std::nullopt, std::nullopt});
    }
    auto saved = im::save_image_material_revision(db_, project_, *dir, draft, std::nullopt);
    EXPECT_TRUE(saved) << saved.error().text();
    SavedCharacter out{saved->set.id, saved->set.revision, {}};
    for (const auto& image : saved->set.images) out.pictures.push_back(image.id);
    return out;
  }
  // Used for the preview and again inside the proof, so that both plans are built on equal facts.
  // The limit of 4 reference images leaves room for the two character pictures and one of the
  // request's own.
  static config::CharacterPreviewOfferFacts offer() {
    config::CharacterPreviewOfferFacts o;
    o.offer_id = "offer-1";
    o.capability_id = "image.generate";
    o.profile_id = "profile-1";
    o.provider_id = "openai-image";
    o.model_id = "gpt-image-1";
    o.route_id = "route-1";
    o.binding_id = "binding-1";
    o.execution_target_id = "target-1";
    o.reference_image = true;
    o.max_reference_images = 4;
    o.pricing_model = "provider_billed";
    o.currency = "USD";
    return o;
  }
  // The proof a preview of `usage` for the prompt "a hero" hands to the submission.
  config::CharacterSubmissionPreviewProof preview_of(const CharacterUsageSelection& usage) {
    PreviewCharacterMediaInput in = input();
    in.character_usage = usage;
    in.offer = offer();
    auto plan = preview_character_media_input(in);
    EXPECT_TRUE(plan) << plan.error().text();
    const boost::json::object& p = plan->as_object();
    return {std::string(p.at("previewDigest").as_string()),
            std::string(p.at("semanticInputDigest").as_string()),
            std::string(p.at("capabilityDigest").as_string()), offer()};
  }
  // Mirrors input() in capability, prompt, mode and project. It carries no pictures, so whatever a
  // test finds in it afterwards was added by the test or by pinning.
  config::GenerateMediaArtifactInput request() const {
    config::GenerateMediaArtifactInput r;
    r.capability_id = "image.generate";
    r.prompt = "a hero";
    r.mode = "reference";
    r.project_id = project_;
    return r;
  }
};

// One proof is made from an unchanged preview and then held against many requests. Two that mean
// the same are accepted; the others each differ in a single respect and must be refused with their
// own message.
TEST_F(CharacterSubmissionCheck, ARequestMustStillBeWhatItsPreviewShowed) {
  const SavedCharacter hero = save_character();
  CharacterUsageSelection u = usage(hero.id, {hero.pictures.at(0), hero.pictures.at(1)});
  // The helper sets revision 1, and the proof has to be made for the revision really saved.
  u.revision = hero.revision;
  const config::CharacterSubmissionPreviewProof proof = preview_of(u);
  config::GenerateMediaArtifactInput same = request();
  auto pinned = pin_character_submission(same, u, proof);
  EXPECT_TRUE(pinned) << pinned.error().text();

  // A material folded into the prompt does not count: the preview saw the prompt as typed.
  config::GenerateMediaArtifactInput folded = request();
  // The prompt differs from the preview's, but original_prompt is still the typed one, and that is
  // what the plan is rebuilt from.
  folded.prompt = "a hero, in the style of the set";
  folded.compiled_material = config::CompiledMaterial{.original_prompt = "a hero"};
  EXPECT_TRUE(pin_character_submission(folded, u, proof));

  const std::string changed =
      "Character input changed after preview; preview it again before submitting";
  config::GenerateMediaArtifactInput other_prompt = request();
  other_prompt.prompt = "a villain";
  // An own picture the preview never saw becomes a further input to the plan, so the digests move
  // although prompt and evidence are the same.
  config::GenerateMediaArtifactInput more_pictures = request();
  more_pictures.reference_image_paths = std::vector<std::string>{picture("mine.png", "mine")};
  config::GenerateMediaArtifactInput no_project = request();
  no_project.project_id.reset();
  // Names the right set and revision with the ids reversed, which makes it a contradiction and not
  // a repeat.
  config::GenerateMediaArtifactInput reordered = request();
  reordered.material_selection = config::MaterialSelection{
      .set_id = hero.id, .revision = hero.revision, .reference_ids = {hero.pictures.at(1),
                                                                      hero.pictures.at(0)}};
  // The file is never created, so the call fails while digesting and does not get as far as
  // comparing digests.
  config::GenerateMediaArtifactInput unreadable = request();
  unreadable.reference_image_paths = std::vector<std::string>{(temp_path() / "gone.png").string()};
  // Evidence that is valid in itself but smaller than what was previewed.
  CharacterUsageSelection one_picture = usage(hero.id, {hero.pictures.at(0)});
  one_picture.revision = hero.revision;
  // The second id matches no picture of the saved revision, which is a different fault from
  // evidence that merely changed.
  CharacterUsageSelection missing_picture = usage(hero.id, {hero.pictures.at(0), "gone"});
  missing_picture.revision = hero.revision;
  struct Case {
    const char* name;
    config::GenerateMediaArtifactInput request;
    CharacterUsageSelection usage;
    std::string text;
  } cases[] = {
      {"another prompt", other_prompt, u, changed},
      {"another picture", more_pictures, u, changed},
      {"other evidence", request(), one_picture, changed},
      {"no project", no_project, u, "Character references require a project"},
      {"reordered legacy selection", reordered, u,
       "Legacy materialSelection conflicts with the pinned characterUsage evidence"},
      {"picture gone", unreadable, u, "Character evidence is unavailable"},
      {"evidence outside the revision", request(), missing_picture,
       "Character evidence is not present in the pinned revision"},
  };
  for (Case& c : cases) {
    // Pinning works on the request it is given, so a copy has to be taken first to compare with.
    const config::GenerateMediaArtifactInput before = c.request;
    auto got = pin_character_submission(c.request, c.usage, proof);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.text) << c.name;
    // The prompt is the last thing pinning writes, so finding it unchanged shows that the refusal
    // came before the end.
    EXPECT_EQ(c.request.prompt, before.prompt) << c.name << ": a refused request is not pinned";
  }
}

// A pinned image request carries the character's pictures as its media assets and reference
// paths, in the evidence order, and the plan's compiled prompt; pinning it again (a retried
// job's stored request) sees the same digests and adds nothing.
TEST_F(CharacterSubmissionCheck, PinningFoldsThePicturesAndTheCompiledPromptIn) {
  const SavedCharacter hero = save_character();
  // The evidence names side before front, the reverse of the set. The expected order below can
  // thus come only from the evidence.
  CharacterUsageSelection u = usage(hero.id, {hero.pictures.at(1), hero.pictures.at(0)});
  u.revision = hero.revision;
  // Differs from the picture's own purpose, Front, so the labels checked later show which of the
  // two is used.
  u.evidence.at(1).purpose = "style";
  const config::CharacterSubmissionPreviewProof proof = preview_of(u);
  // Asks for the set again to learn the stored paths, which are the ones pinning puts into the
  // request.
  auto set = domain::image_materials::resolve_project_material_selection(
      project_, {.set_id = hero.id, .revision = hero.revision});
  ASSERT_TRUE(set) << set.error().text();
  const std::string front = set->images.at(0).path;
  const std::string side = set->images.at(1).path;

  config::GenerateMediaArtifactInput r = request();
  auto plan = pin_character_submission(r, u, proof);
  ASSERT_TRUE(plan) << plan.error().text();
  // The typed prompt stays at the head of the compiled one, with the character text following it.
  EXPECT_TRUE(plan->compiled_prompt.starts_with("a hero\n\nCharacter identity data"))
      << plan->compiled_prompt;
  EXPECT_EQ(r.prompt, plan->compiled_prompt);
  // Both labels are Front, taken from the pictures of the revision; the purpose style of the
  // evidence does not appear.
  const std::vector<config::MediaInputAsset> assets{
      {.kind = "image", .role = "reference_image", .path = side, .label = "Front"},
      {.kind = "image", .role = "reference_image", .path = front, .label = "Front"}};
  // The whole records are compared, so fields not listed above, such as the source ids, must be
  // unset as well.
  EXPECT_EQ(r.media_assets, assets);
  EXPECT_EQ(r.reference_image_paths, (std::vector<std::string>{side, front}));

  // The stored request of the job, as a retry reads it back: the prompt as typed again.
  config::GenerateMediaArtifactInput again = r;
  // Only the prompt is put back; the pictures stay in. The second pinning must recognise them as
  // evidence, or they would count as own inputs and change the digests.
  again.prompt = "a hero";
  auto repinned = pin_character_submission(again, u, proof);
  ASSERT_TRUE(repinned) << repinned.error().text();
  // Still two assets and two paths: pictures already carried are not added again.
  EXPECT_EQ(again.media_assets, assets);
  EXPECT_EQ(again.reference_image_paths, r.reference_image_paths);
  EXPECT_EQ(again.prompt, r.prompt);

  // A picture of the request's own stays first and keeps its place.
  config::GenerateMediaArtifactInput own = request();
  const std::string mine = picture("mine.png", "mine");
  // The picture stands in both lists, as a request may carry it, and is still digested once
  // because the path is the same.
  own.reference_image_paths = std::vector<std::string>{mine};
  own.media_assets = std::vector<config::MediaInputAsset>{
      {.kind = "image", .role = "reference_image", .path = mine}};
  PreviewCharacterMediaInput with_mine = input();
  with_mine.character_usage = u;
  with_mine.offer = offer();
  // The key is the path, because the submission names a picture without source ids by its path.
  // Preview and submission then hand over the same input.
  with_mine.existing_images.push_back({mine, "reference_image", mine});
  auto seen = preview_character_media_input(with_mine);
  ASSERT_TRUE(seen) << seen.error().text();
  const config::CharacterSubmissionPreviewProof mine_proof{
      std::string(seen->at("previewDigest").as_string()),
      std::string(seen->at("semanticInputDigest").as_string()),
      std::string(seen->at("capabilityDigest").as_string()), offer()};
  auto with_own = pin_character_submission(own, u, mine_proof);
  ASSERT_TRUE(with_own) << with_own.error().text();
  // The own picture is neither removed as evidence nor moved; the character's two follow it in
  // evidence order.
  EXPECT_EQ(own.reference_image_paths, (std::vector<std::string>{mine, side, front}));
  // One own asset plus two pieces of evidence make three.
  ASSERT_EQ(own.media_assets->size(), 3u);
  EXPECT_EQ(own.media_assets->at(0).path, mine);
}

// A video request gets the character's pictures as media assets in their evidence roles; it
// has no reference paths and gets none.
TEST_F(CharacterSubmissionCheck, AVideoRequestGetsThePicturesAsMediaAssetsOnly) {
  const SavedCharacter hero = save_character();
  CharacterUsageSelection u = usage(hero.id, {hero.pictures.at(0), hero.pictures.at(1)});
  u.revision = hero.revision;
  // The two pieces of evidence get different roles, so the test can tell that each asset takes the
  // role of its own evidence.
  u.evidence.at(0).input_role = "first_frame";
  config::CharacterPreviewOfferFacts video = offer();
  video.capability_id = "video.generate";
  // The shared offer does not set this flag, and the evidence now asks for a first frame.
  video.first_frame = true;
  PreviewCharacterMediaInput in = input();
  in.capability_id = "video.generate";
  // The mode is cleared here and in the request below alike; if just one side cleared it, the
  // inputs to the two plans would differ.
  in.mode.reset();
  in.character_usage = u;
  in.offer = video;
  auto seen = preview_character_media_input(in);
  ASSERT_TRUE(seen) << seen.error().text();
  // Carries the video offer and not the default one, since pinning rebuilds the plan from the
  // offer inside the proof.
  const config::CharacterSubmissionPreviewProof proof{
      std::string(seen->at("previewDigest").as_string()),
      std::string(seen->at("semanticInputDigest").as_string()),
      std::string(seen->at("capabilityDigest").as_string()), video};
  config::GenerateMediaArtifactInput r = request();
  r.capability_id = "video.generate";
  r.mode.reset();
  auto plan = pin_character_submission(r, u, proof);
  ASSERT_TRUE(plan) << plan.error().text();
  ASSERT_TRUE(r.media_assets);
  ASSERT_EQ(r.media_assets->size(), 2u);
  EXPECT_EQ(r.media_assets->at(0).role, "first_frame");
  EXPECT_EQ(r.media_assets->at(1).role, "reference_image");
  // The list is not merely empty but was never created, so the request looks as it did before in
  // this respect.
  EXPECT_FALSE(r.reference_image_paths);
  EXPECT_EQ(r.prompt, plan->compiled_prompt);
}

// Starts from a route that agrees in all five identifiers and then changes one at a time, so a
// comparison that leaves one out would be noticed.
TEST(CharacterRouteCheck, EveryPinnedIdentifierMustMatch) {
  config::CharacterSubmissionPreviewProof proof;
  proof.offer.provider_id = "velkora";
  proof.offer.model_id = "m";
  proof.offer.route_id = "r";
  proof.offer.binding_id = "b";
  proof.offer.execution_target_id = "t";
  config::MediaProviderRoute pinned;
  pinned.provider_id = "velkora";
  pinned.model = "m";
  pinned.route_id = "r";
  pinned.binding_id = "b";
  pinned.execution_target_id = "t";
  pinned.base_url = "https://elsewhere.example";  // not part of the pin
  EXPECT_TRUE(check_character_route_unchanged(pinned, proof));
  // Member pointers let one loop body cover the five string fields, each named once.
  for (std::string config::MediaProviderRoute::*member :
       {&config::MediaProviderRoute::provider_id, &config::MediaProviderRoute::model,
        &config::MediaProviderRoute::route_id, &config::MediaProviderRoute::binding_id,
        &config::MediaProviderRoute::execution_target_id}) {
    // A fresh copy per round keeps the other four identifiers equal, so the refusal can come only
    // from the one that moved.
    config::MediaProviderRoute moved = pinned;
    // Turns, for example, route r into r-2: a value that starts with the pinned one is still a
    // different route.
    moved.*member += "-2";
    auto got = check_character_route_unchanged(moved, proof);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "Character model route changed after preview; preview it again before submitting");
  }
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime
