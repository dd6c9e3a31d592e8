// The page-library registry, the placeholder rule and standalone previews.
#include "domain/live_artifacts/page_libraries.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "platform/override.h"
#include "testing/files.h"
#include "testing/processes.h"
#include "testing/test_environment.h"
#include "utils/hash.h"

#include <re2/re2.h>

namespace nuvra::domain::live_artifacts {
namespace {

namespace bj = boost::json;

// The digest is computed from the given bytes, so an entry built here matches its file as long as
// the fixture passes the same bytes for both. requires_list is pasted between the brackets as it
// stands, so it must already be quoted JSON; nothing is escaped.
std::string entry(std::string_view name, std::string_view version, std::string_view file,
                  std::string_view bytes, std::string_view requires_list = "") {
  return std::string("{\"name\":\"") + std::string(name) + "\",\"version\":\"" +
         std::string(version) + "\",\"requires\":[" + std::string(requires_list) + "],\"file\":\"" +
         std::string(file) + "\",\"sha256\":\"" + sha256_hex_of_bytes(bytes) + "\"}";
}

// three 1.0, an earlier "mech" 1.1 and a current "mech" 1.2 needing three, and a library whose
// file does not match its digest.
PageLibraryRegistry fixture() {
  // The text holds a closing script tag on purpose: copied unchanged into a page, it would end the
  // element in the middle of the string. Static storage keeps these bytes alive after the function
  // returns, for a registry that only refers to them.
  static const std::string three = "var THREE='</script>x';";
  static const std::string mech12 = "var M=12;";
  static const std::string mech11 = "var M=11;";
  // "mech" is spelled out because entry() has no place for a "previous" list. "bad" has the digest
  // "00", which no file can match, since a SHA-256 in hex has 64 digits. It also leaves out
  // "requires".
  const std::string manifest =
      "{\"schemaVersion\":2,\"libraries\":[" + entry("three", "1.0", "three@1.0.js", three) + "," +
      "{\"name\":\"mech\",\"version\":\"1.2\",\"requires\":[\"three\"],\"file\":\"mech@1.2.js\","
      "\"sha256\":\"" +
      sha256_hex_of_bytes(mech12) +
      "\",\"previous\":[{\"version\":\"1.1\","
      "\"file\":\"mech@1.1.js\",\"sha256\":\"" +
      sha256_hex_of_bytes(mech11) + "\"}]}," +
      "{\"name\":\"bad\",\"version\":\"1\",\"file\":\"bad.js\",\"sha256\":\"00\"}]}";
  // The third value of each file is its licence text. Only three has one, so the tests see an
  // element with a notice and elements without.
  return PageLibraryRegistry::from_manifest(manifest, {{"three@1.0.js", three, "MIT notice\n"},
                                                       {"mech@1.2.js", mech12, ""},
                                                       {"mech@1.1.js", mech11, ""},
                                                       {"bad.js", "x", ""}});
}

// Suites that write files or start programs need the temporary folder of TestEnvironment. The name
// differs from the plain PageLibraries suite because GoogleTest does not allow TEST and TEST_F in
// one suite.
class PageLibrariesTest : public nuvra::testing::TestEnvironment {};

TEST(PageLibraries, RegistryOffersOnlyMatchingFiles) {
  PageLibraryRegistry r = fixture();
  // The lookups below take no registry argument and find this one through the override. The
  // registry is declared first, so it is destroyed after the override that points the lookups at
  // it.
  platform::ScopedOverride<PageLibraryRegistry> libraries(r);
  EXPECT_TRUE(find_page_library("three", std::nullopt));
  EXPECT_EQ(find_page_library("mech", std::nullopt)->version, "1.2");
  EXPECT_EQ(find_page_library("mech", "1.1")->script, "var M=11;");
  EXPECT_FALSE(find_page_library("mech", "1.1")->current);
  // An unknown version falls back to the current one, here 1.2, instead of finding nothing. Only
  // an unknown name gives no library, and names are compared with their case.
  EXPECT_EQ(find_page_library("mech", "9.9")->version, "1.2");
  EXPECT_FALSE(find_page_library("MECH", std::nullopt));
  EXPECT_FALSE(find_page_library("bad", std::nullopt));
}

TEST(PageLibraries, RequiredLibrariesComeFirstAndEachNameOnce) {
  PageLibraryRegistry r = fixture();
  platform::ScopedOverride<PageLibraryRegistry> libraries(r);
  const std::string html =
      "<p>a</p><script data-nuvra-lib=\"MECH\"></script>"
      "<SCRIPT data-nuvra-lib = three >\n</SCRIPT >"
      "<script data-nuvra-lib='mech@1.1'></script>"
      "<script data-nuvra-lib=\"three@9.9.9\"></script>"
      "<script data-nuvra-lib=\"nope\"></script>"
      "<script data-nuvra-lib=\"three\">code()</script>";
  const std::string out = embed_page_libraries(html);
  EXPECT_EQ(out,
            "<p>a</p><script data-nuvra-lib=\"MECH\"></script>"
            "<script data-nuvra-lib-inlined=\"three\">var THREE='<\\/script>x';\n/*!\nMIT "
            "notice\n*/</script><script data-nuvra-lib-inlined=\"mech\">var M=11;</script>"
            "<script data-nuvra-lib=\"nope\"></script>"
            "<script data-nuvra-lib=\"three\">code()</script>");
  // The tag name may be in either case, but the attribute name must be lower-case, so this element
  // is not a placeholder.
  EXPECT_EQ(embed_page_libraries("<script DATA-NUVRA-LIB=\"three\"></script>"),
            "<script DATA-NUVRA-LIB=\"three\"></script>");
}

TEST(PageLibraries, RenderingPlacesEachLibraryOncePerList) {
  PageLibraryRegistry r = fixture();
  platform::ScopedOverride<PageLibraryRegistry> libraries(r);
  std::vector<std::string> placed;
  // The list starts empty and carries over from call to call. Asking for mech 1.1 also emits
  // three, ahead of it, because the script needs three to have run.
  const std::string first = render_page_library(*find_page_library("mech", "1.1"), placed);
  EXPECT_EQ(first,
            "<script data-nuvra-lib-inlined=\"three\">var THREE='<\\/script>x';\n/*!\nMIT "
            "notice\n*/</script><script data-nuvra-lib-inlined=\"mech\">var M=11;</script>");
  // The list has mech before three although the markup has them the other way round, so its order
  // must not be read as the order in the page.
  EXPECT_EQ(placed, (std::vector<std::string>{"mech", "three"}));
  // The name is already in the list, so the result is empty and the list does not grow.
  EXPECT_EQ(render_page_library(*find_page_library("three", std::nullopt), placed), "");
  EXPECT_EQ(placed.size(), 2u);
}

// The program's own registry: the libraries in manifest order, each with its current version
// and nuvra-mechanisms 1.1.0 as an earlier one.
TEST(PageLibraries, TheProgramCarriesItsLibraries) {
  // No override is active here, so this is the registry built from the embedded files.
  const PageLibraryRegistry& r = page_library_registry();
  std::vector<std::string> seen;
  for (const PageLibrary& library : r.libraries()) {
    std::string row = library.name + "@" + library.version + (library.current ? "" : " earlier");
    for (const auto& required : library.requires_libraries) row += " <" + required;
    seen.push_back(row);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "gsap@3.13.0", "three@0.186.1", "d3@7.9.0", "nuvra-figures@1.0.0",
                      "nuvra-motion@1.0.0", "nuvra-mechanisms@1.2.0 <three",
                      "nuvra-mechanisms@1.1.0 earlier <three", "nuvra-objects@1.0.0 <three",
                      "nuvra-models@1.0.0 <three"}));
  const PageLibrary* d3 = find_page_library("d3", std::nullopt);
  ASSERT_TRUE(d3);
  // The licence can be long, so a failure prints only its first 80 characters.
  EXPECT_NE(d3->licence.find("ISC"), std::string::npos) << d3->licence.substr(0, 80);
  const PageLibrary* three = find_page_library("three", std::nullopt);
  ASSERT_TRUE(three);
  EXPECT_NE(three->licence.find("The MIT License"), std::string::npos);
  EXPECT_NE(three->licence.find("three.js authors"), std::string::npos);
  // These libraries carry no licence text in the registry, so their elements end without an added
  // notice.
  for (std::string_view other : {"gsap", "nuvra-figures", "nuvra-motion", "nuvra-mechanisms",
                                 "nuvra-objects", "nuvra-models"}) {
    EXPECT_EQ(find_page_library(other, std::nullopt)->licence, "") << other;
  }
  const std::string out = embed_page_libraries("<script data-nuvra-lib=\"d3\"></script>");
  // rfind with position 0 can match only at the very start, which makes this a starts-with test.
  // The page is a lone placeholder, so the element must open the output and the script must follow
  // its tag directly.
  EXPECT_EQ(out.rfind("<script data-nuvra-lib-inlined=\"d3\">// https://d3js.org v7.9.0", 0), 0u);
  EXPECT_NE(out.find("\n/*!\nCopyright 2010-2023 Mike Bostock"), std::string::npos);
  // The last 11 characters are the 2 that close the licence comment and the 9 of the end tag, so
  // nothing may stand between or after them.
  EXPECT_EQ(out.substr(out.size() - 11), "*/</script>");
}

TEST(PageLibraries, ACarriedFileThatDiffersFromItsDigestIsLeftOut) {
  // The list is a copy, so the change below does not reach the embedded files that the other tests
  // use.
  std::vector<EmbeddedPageFile> files = embedded_page_library_files();
  // Declared outside the loop because the changed entry may only refer to these bytes, and they
  // must still exist when the registry is built.
  std::string changed;
  for (auto& f : files) {
    if (f.file == "nuvra-objects@1.0.0.js") {
      changed = std::string(f.bytes);
      // Flipping the lowest bit of the middle byte keeps the length the same, so only the digest
      // can tell the two files apart.
      changed[changed.size() / 2] ^= 1;
      f.bytes = changed;
    }
  }
  // Stops here when no carried file has that name, for example after a version change; otherwise
  // the test would go on with nothing altered.
  ASSERT_FALSE(changed.empty());
  const auto r = PageLibraryRegistry::from_manifest(embedded_page_library_manifest(), files);
  std::vector<std::string> names;
  for (const auto& library : r.libraries()) names.push_back(library.name);
  // Only nuvra-objects is gone and the rest keep their order. nuvra-mechanisms appears twice
  // because its current and its earlier version are separate entries.
  EXPECT_EQ(names,
            (std::vector<std::string>{"gsap", "three", "d3", "nuvra-figures", "nuvra-motion",
                                      "nuvra-mechanisms", "nuvra-mechanisms", "nuvra-models"}));
}

// Gives the names of the inlined elements in page order, separated by single spaces, and an empty
// string when there are none. Each match moves the start of the search past itself, so a name
// placed twice would be listed twice.
std::string inlined_names(std::string_view html) {
  static const re2::RE2 kInlined(R"re(<script data-nuvra-lib-inlined="([a-z0-9-]+)">)re");
  std::string out;
  std::string name;
  re2::StringPiece rest(html.data(), html.size());
  while (RE2::FindAndConsume(&rest, kInlined, &name)) out += (out.empty() ? "" : " ") + name;
  return out;
}

// Placeholders of one page against the program's registry: which libraries end up inline, in
// order, and which placeholders stay as they were.
TEST(PageLibraries, PlaceholdersOfAPage) {
  struct Case {
    std::string page;
    std::string inlined;  // empty: the page stays exactly as it was
  };
  // The order of the expected names matters. Mechanisms followed by three gives "three
  // nuvra-mechanisms": the first placeholder brings three along, and the second then has nothing
  // left to add. Objects and models share a single three in the same way.
  const std::vector<Case> cases = {
      {"<script data-nuvra-lib=\"gsap\"></script>", "gsap"},
      {"<script data-nuvra-lib='gsap'></script>", "gsap"},
      {"<script data-nuvra-lib=gsap></script>", "gsap"},
      {"<script data-nuvra-lib=\"gsap\"></script><script data-nuvra-lib=\"gsap\"> </script>",
       "gsap"},
      {"<script data-nuvra-lib=\"nuvra-mechanisms\"></script>"
       "<script data-nuvra-lib=\"three\"></script>",
       "three nuvra-mechanisms"},
      {"<script data-nuvra-lib=\"nuvra-objects\"></script>"
       "<script data-nuvra-lib=\"nuvra-models\"></script>",
       "three nuvra-objects nuvra-models"},
      {"<script data-nuvra-lib=\"NUVRA-MOTION\"></script>", ""},
      {"<script data-nuvra-lib=\"GSAP\"></script>", ""},
      {"<script type=\"text/javascript\" data-nuvra-lib=\"gsap@3.13.0\"></script>", "gsap"},
      {"<script data-nuvra-lib=\"not-a-library\"></script>", ""},
      {"<script data-nuvra-lib=\"three@9.9.9\"></script>", "three"},
      {"<script data-nuvra-lib=\"gsap\">start()</script>", ""},
      {"<script DATA-NUVRA-LIB=\"gsap\"></script>", ""},
  };
  for (const Case& c : cases) {
    const std::string out = embed_page_libraries(c.page);
    EXPECT_EQ(inlined_names(out), c.inlined) << c.page;
    // Where nothing is inlined the page must come back byte for byte. Otherwise no placeholder may
    // remain; the text searched for ends in "=", so the "data-nuvra-lib-inlined" attribute does
    // not match it.
    if (c.inlined.empty()) {
      EXPECT_EQ(out, c.page);
    } else {
      EXPECT_EQ(out.find("data-nuvra-lib="), std::string::npos) << c.page;
    }
  }
  // The three.js element carries its licence notice; the versions pick their own files.
  const std::string mechanisms =
      embed_page_libraries("<script data-nuvra-lib=\"nuvra-mechanisms\"></script>");
  // The page asked only for mechanisms, so this notice shows that a library pulled in as a
  // requirement brings its licence too.
  EXPECT_NE(mechanisms.find("\n/*!\nThe MIT License"), std::string::npos);
  EXPECT_NE(mechanisms.find("/* NuvraMechanisms: Nuvra mechanisms 1.2.0 */"), std::string::npos);
  const std::string pinned =
      embed_page_libraries("<script data-nuvra-lib=\"nuvra-mechanisms@1.1.0\"></script>");
  EXPECT_NE(pinned.find("/* NuvraMechanisms: Nuvra mechanisms 1.1.0 */"), std::string::npos);
  // An unknown version must give exactly the page that the name without a version gives, not
  // merely a similar one.
  EXPECT_EQ(embed_page_libraries("<script data-nuvra-lib=\"nuvra-mechanisms@9.9.9\"></script>"),
            mechanisms);
}

// One triangle as a binary glTF: the JSON chunk (padded with spaces) and the vertex buffer.
std::string triangle_glb() {
  // Three corners of three floats make 36 bytes, the byteLength given twice in the JSON. The box
  // they span is 1 by 2 by 0, which must agree with "min" and "max" and comes back as "1,2,0" in
  // the page test.
  const float positions[] = {0, 0, 0, 1, 0, 0, 0, 2, 0};
  // Copies the floats in the byte order of the machine, while glTF wants little-endian, so this
  // relies on a little-endian host. 36 is a multiple of 4, so this chunk needs no padding.
  std::string bin(reinterpret_cast<const char*>(positions), sizeof positions);
  std::string json =
      "{\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":[0]}],"
      "\"nodes\":[{\"mesh\":0,\"name\":\"cup\"}],\"meshes\":[{\"primitives\":[{\"attributes\":"
      "{\"POSITION\":0}}]}],\"accessors\":[{\"bufferView\":0,\"componentType\":5126,"
      "\"count\":3,\"type\":\"VEC3\",\"min\":[0,0,0],\"max\":[1,2,0]}],"
      "\"bufferViews\":[{\"buffer\":0,\"byteLength\":36}],\"buffers\":[{\"byteLength\":36}]}";
  while (json.size() % 4) json += ' ';
  // Writes the lowest byte first, as the format requires: 36 becomes the bytes 24 00 00 00 in hex.
  const auto u32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  // The file header takes 12 bytes and each of the two chunk headers 8. The JSON size must be read
  // after the padding loop, because the padding counts as part of the chunk.
  const std::uint32_t total = 12 + 8 + json.size() + 8 + bin.size();
  // Each chunk is its length, its four-byte type and then its data. The explicit 4 keeps the zero
  // byte of the second type; built from the literal alone, the string would stop after "BIN".
  return "glTF" + u32(2) + u32(total) + u32(json.size()) + "JSON" + json + u32(bin.size()) +
         std::string("BIN\0", 4) + bin;
}

// A saved page that uses every library through its global, run the way a browser runs its
// classic scripts (one global scope, in order) under the real Node.
TEST_F(PageLibrariesTest, ASavedPageRunsWithItsLibrariesInline) {
  // The printed values can be worked out by hand. The gear ratio is 10/20 = 0.5, and -1.4137 is
  // -π/2 plus π/20, half a tooth pitch of 20 teeth. engine.set takes degrees, so 90 gives 1.5708,
  // while gears.set takes radians. Linear motion from 0 to 10 over 2 seconds stands at 2.5 after
  // 0.5, d3 maps 2.5 to 25, and a quarter of 8 is 2.
  const std::string page =
      "<html><body>"
      "<script data-nuvra-lib=\"nuvra-mechanisms\"></script>"
      "<script data-nuvra-lib=\"nuvra-objects\"></script>"
      "<script data-nuvra-lib=\"nuvra-figures\"></script>"
      "<script data-nuvra-lib=\"nuvra-motion\"></script>"
      "<script data-nuvra-lib=\"nuvra-models\"></script>"
      "<script data-nuvra-lib=\"d3\"></script>"
      "<script data-nuvra-lib=\"gsap\"></script>"
      "<script data-nuvra-model=\"Work/cup/cup.glb\">" +
      base64_encode(triangle_glb()) +
      "</script>"
      "<script>\n"
      "const say = (...a) => console.log(a.join(' '));\n"
      "const box = new THREE.Mesh(new THREE.BoxGeometry(2, 4, 6));\n"
      "say('three', THREE.REVISION, new THREE.Box3().setFromObject(box).getSize(new "
      "THREE.Vector3()).toArray().join(','), typeof THREE.OrbitControls);\n"
      "const gears = NuvraMechanisms.gearPair({ teeth1: 10, teeth2: 20 });\n"
      "gears.set(Math.PI);\n"
      "say('gears', gears.ratio, gears.parts.driven.rotation.z.toFixed(4), "
      "gears.group instanceof THREE.Group, typeof NuvraMechanisms.studioFinish);\n"
      "const battery = NuvraObjects.battery({ height: 1 });\n"
      "battery.set(0.5);\n"
      "say('battery', battery.parts.bar.scale.y.toFixed(3));\n"
      "const figure = NuvraFigures.createFigure({ pose: 'wave', x: 10 });\n"
      "say('figure', figure.svg().startsWith('<g transform=\"translate(10 0)'), "
      "figure.svg({ x: 40 }).startsWith('<g transform=\"translate(40 0)'), `${figure}` === "
      "figure.svg(), Object.keys(NuvraFigures.POSES).length);\n"
      "const engine = NuvraMechanisms.engineCutaway();\n"
      "engine.set(90);\n"
      "say('engine', engine.parts.shaft.rotation.x.toFixed(4));\n"
      "const person = NuvraObjects.mannequin();\n"
      "const hand = person.anchor('rightHand').y;\n"
      "const hips = person.anchor('hips').y;\n"
      "say('standing', person.anchor('head').y > hips, hand < hips);\n"
      "person.set(NuvraFigures.POSES.wave);\n"
      "say('mannequin', person.anchor('rightHand').y > hand, person.anchor().y, "
      "battery.anchor('cap').y.toFixed(2));\n"
      "try { battery.anchor('lid'); } catch (e) { say('anchor', e.message); }\n"
      "const dot = { x: 0 };\n"
      "NuvraMotion.timeline().to(dot, { x: 10 }, { duration: 2, ease: 'linear' }).seek(0.5);\n"
      "say('motion', dot.x, NuvraMotion.mix('#000000', '#ffffff', 0.5));\n"
      "say('d3', d3.scaleLinear().domain([0, 10]).range([0, 100])(2.5));\n"
      "const ball = { y: 0 };\n"
      "gsap.to(ball, { y: 8, duration: 1, ease: 'none', paused: true }).progress(0.25);\n"
      "say('gsap', ball.y, typeof ScrollTrigger.create, 'motionPath' in gsap.plugins, "
      "'text' in gsap.plugins);\n"
      "NuvraModels.load('cup.glb').then((m) => {\n"
      "  const size = new THREE.Box3().setFromObject(m.scene).getSize(new THREE.Vector3());\n"
      "  say('model', m.scene.getObjectByName('cup') ? 'cup' : 'none', size.toArray().join(','));\n"
      "  return NuvraModels.load('missing.glb');\n"
      "}).catch((e) => say('missing', e.message));\n"
      "</script></body></html>";
  const std::string saved = embed_page_libraries(page);
  // three has no placeholder of its own: it comes in ahead of mechanisms, the first library that
  // needs it, and objects and models reuse it. The others keep the order of the page.
  EXPECT_EQ(inlined_names(saved),
            "three nuvra-mechanisms nuvra-objects nuvra-figures nuvra-motion nuvra-models d3 gsap");
  const auto html = temp_path() / "page.html";
  const auto log = temp_path() / "node.log";
  nuvra::testing::write_file(html, saved);
  const pid_t pid = nuvra::testing::spawn_program_logged(
      NUVRA_TOOLS_NODE, {NUVRA_PAGE_RUNNER, html.string()}, log.string());
  // The wait needs a real process id, so the test ends here if the program did not start.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(nuvra::testing::wait_exit_code(pid), 0) << nuvra::testing::read_file(log);
  const std::string mix_black_white = "#808080";
  // The whole log is compared, so one extra line, such as a warning, fails the test. The model
  // lines come last because load() returns a promise, whose callbacks run after the script has
  // finished. The missing model rejects, and the final catch prints its message.
  EXPECT_EQ(nuvra::testing::read_file(log),
            "three 186 2,4,6 function\n"
            "gears 0.5 -1.4137 true function\n"
            "battery 0.470\n"
            "figure true true true 17\n"
            "engine 1.5708\n"
            "standing true true\n"
            "mannequin true 0 0.54\n"
            "anchor no anchor \"lid\"; anchors: center, shell, cap, bar\n"
            "motion 2.5 " +
                mix_black_white +
                "\n"
                "d3 25\n"
                "gsap 2 function true true\n"
                "model cup 1,2,0\n"
                "missing NuvraModels: the page carries no model named missing.glb\n");
}

// The same kind of page in the real headless browser, with its DOM: the libraries load, gsap
// has its plugins, d3 draws into the page and the model comes out of the page's own element.
TEST_F(PageLibrariesTest, ASavedPageRunsInTheHeadlessBrowser) {
  // A machine without the browser fails this test instead of skipping it, so the check cannot drop
  // out unnoticed.
  if (!std::filesystem::exists("/usr/bin/chromium")) FAIL() << "Chromium missing";
  // The model element has a type that is not JavaScript, so the browser keeps its base64 text as
  // data and does not run it. Results are collected in an array and written to an attribute of the
  // body at the end. A failed load adds its message instead of "cup", so the attribute is set in
  // that case as well.
  const std::string page =
      "<html><body><div id=\"chart\"></div>"
      "<script data-nuvra-lib=\"nuvra-objects\"></script>"
      "<script data-nuvra-lib=\"nuvra-figures\"></script>"
      "<script data-nuvra-lib=\"nuvra-models\"></script>"
      "<script data-nuvra-lib=\"d3\"></script>"
      "<script data-nuvra-lib=\"gsap\"></script>"
      "<script type=\"model/gltf-binary\" data-nuvra-model=\"Work/cup/cup.glb\">" +
      base64_encode(triangle_glb()) +
      "</script>"
      "<script>\n"
      "const out = [];\n"
      "const controls = new THREE.OrbitControls(new THREE.PerspectiveCamera(), document.body);\n"
      "out.push(THREE.REVISION, typeof controls.update);\n"
      "d3.select('#chart').append('svg').selectAll('rect').data([1, 2, 3]).join('rect');\n"
      "out.push(document.querySelectorAll('#chart rect').length);\n"
      "document.getElementById('chart').insertAdjacentHTML('beforeend', '<svg>' + "
      "NuvraFigures.createFigure({ pose: 'cheer' }).svg() + '</svg>');\n"
      "out.push(document.querySelectorAll('#chart polyline').length);\n"
      "out.push(typeof ScrollTrigger.create, 'text' in gsap.plugins);\n"
      "out.push(NuvraObjects.mannequin().anchor('head').y.toFixed(2));\n"
      "NuvraModels.load('cup.glb').then((m) => {\n"
      "  out.push(m.scene.getObjectByName('cup') ? 'cup' : 'none');\n"
      "}, (e) => out.push(e.message)).then(() => {\n"
      "  document.body.setAttribute('data-result', out.join(' '));\n"
      "});\n"
      "</script></body></html>";
  const auto html = temp_path() / "page.html";
  const auto log = temp_path() / "chromium.log";
  nuvra::testing::write_file(html, embed_page_libraries(page));
  // --dump-dom prints the page after its scripts have run, and the virtual time budget lets the
  // promise behind the model load settle before that. The profile lies in the temporary folder, so
  // the run does not touch or depend on a user's own profile.
  const pid_t pid = nuvra::testing::spawn_program_logged(
      "/usr/bin/chromium",
      {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
       "--user-data-dir=" + (temp_path() / "profile").string(), "--virtual-time-budget=10000",
       "--dump-dom", "file://" + html.string()},
      log.string());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(nuvra::testing::wait_exit_code(pid), 0) << nuvra::testing::read_file(log);
  // In order: the three revision, the type of controls.update, 3 rectangles drawn by d3, 4
  // polylines of the figure, the two gsap plugin checks, the head height and the name found in the
  // model. The dump holds the whole page with its libraries, so the attribute is searched for and
  // a failure prints only the first 2000 characters.
  EXPECT_NE(nuvra::testing::read_file(log).find(
                "data-result=\"186 function 3 4 function true 1.50 cup\""),
            std::string::npos)
      << nuvra::testing::read_file(log).substr(0, 2000);
}

// A module form the builder does not know stops the build with the file and the line, rather
// than leaving an import or export in a classic script where it would not run.
TEST_F(PageLibrariesTest, TheBuilderRefusesModuleFormsItCannotPlace) {
  struct Case {
    std::string source;
    std::string message;
  };
  // The two default forms are not recognised at all. The named import is understood, but nothing
  // can be found to satisfy it, so it has a message of its own. The last case is caught although
  // the import stands inside an expression.
  const std::vector<Case> cases = {
      {"export default function f() {}\n", "unhandled module form: export default function f()"},
      {"import gsap from \"gsap\";\n", "unhandled module form: import gsap from"},
      {"import { a } from \"gsap\";\n", "cannot place the import \"gsap\""},
      {"const m = await import(\"./x.js\");\n", "dynamic import or import.meta"},
  };
  for (const Case& c : cases) {
    const auto kits = temp_path() / "kits";
    // The folder is emptied for each case, so the builder sees only the one source under test.
    std::filesystem::remove_all(kits);
    std::filesystem::create_directories(kits);
    // The source takes the name of a real library, so a build that wrongly went through would
    // write the output file looked for below.
    nuvra::testing::write_file(kits / "nuvra-figures.js", c.source);
    const auto log = temp_path() / "build.log";
    // Without this, a message left by the case before could be taken for one from this run.
    std::filesystem::remove(log);
    const pid_t pid = nuvra::testing::spawn_program_logged(
        NUVRA_TOOLS_NODE,
        {NUVRA_PAGE_LIBRARY_BUILDER, NUVRA_THREE_PAGE_DIR, kits.string(),
         (temp_path() / "no-pages").string(), (temp_path() / "out").string()},
        log.string());
    ASSERT_GT(pid, 0);
    EXPECT_NE(nuvra::testing::wait_exit_code(pid), 0) << c.source;
    const std::string text = nuvra::testing::read_file(log);
    EXPECT_NE(text.find(c.message), std::string::npos) << text.substr(0, 400);
    // The refusal must come before the library is written. The output folder is shared by the
    // cases, so a file written in one would also fail those after it.
    EXPECT_FALSE(std::filesystem::exists(temp_path() / "out" / "nuvra-figures@1.0.0.js"));
  }
}

class StandalonePreviewTest : public nuvra::testing::TestEnvironment {};

TEST_F(StandalonePreviewTest, WrittenForInteractiveFormatsAndRemovedOtherwise) {
  PageLibraryRegistry registry = fixture();
  platform::ScopedOverride<PageLibraryRegistry> libraries(registry);
  const auto folder = temp_path();
  ASSERT_TRUE(write_standalone_preview(folder, "interactive_html_v1",
                                       "<script data-nuvra-lib=\"three\"></script>"));
  // The saved page starts with the inlined element, so the placeholder was replaced before the
  // file was written.
  EXPECT_EQ(nuvra::testing::read_file(folder / "standalone.html")
                .rfind("<script data-nuvra-lib-inlined=\"three\">", 0),
            0u);
  // The temporary name must not be left behind once the call has succeeded.
  EXPECT_FALSE(std::filesystem::exists(folder / ".standalone.html.tmp"));
  // Another format deletes the preview written above, so a page from the earlier format does not
  // stay beside the new content.
  ASSERT_TRUE(write_standalone_preview(folder, "markdown", "x"));
  EXPECT_FALSE(std::filesystem::exists(folder / "standalone.html"));
  // With no format and no preview left to delete, the call still succeeds.
  ASSERT_TRUE(write_standalone_preview(folder, std::nullopt, "x"));
  // The tool format is reported as the HTML template format, while the interactive format keeps
  // its own name.
  EXPECT_EQ(static_site_document_format(
                bj::object{{"document", bj::object{{"format", "nuvra_tool_ui_v1"}}}}),
            "html_template_v1");
  EXPECT_EQ(static_site_document_format(
                bj::object{{"document", bj::object{{"format", "interactive_html_v1"}}}}),
            "interactive_html_v1");
}

}  // namespace
}  // namespace nuvra::domain::live_artifacts
