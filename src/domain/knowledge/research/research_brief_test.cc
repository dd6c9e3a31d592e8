// Research report composition: the gates it refuses, citation checks, the degraded and Chinese
// texts, the notes, the page's source list and the hand-off.
#include "domain/knowledge/research/research_brief.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace nuvra::domain::knowledge::research {
namespace {

namespace bj = boost::json;

// The baseline passes every check, and tests change a copy of it. Its three results differ on
// purpose: a web page with a ref, a vault note with a ref, and an entry with neither address nor
// ref. The one finding cites both refs, and e1 alone makes it acceptable.
bj::value passed_dossier() {
  return bj::parse(R"({
    "groundingGate":{"status":"passed"},"verifier":{"status":"passed"},
    "researchPlan":{"topic":"Solar panels"},
    "researchDossierRef":"research_dossier:deep:solar-panels",
    "sourceGraphRefs":["g1"],
    "results":[{"url":"https://a.org/x","title":"A <Report>","evidenceRef":"e1","publisher":"Acme",
                "publishedAt":"2024-05-06T00:00:00Z"},
               {"sourceRef":"vault/note","title":"Note","evidenceRef":"e2"},
               {"title":"Nameless"}],
    "conflicts":[],
    "researchDossier":{"language":"en","evidenceRefs":["e1","e2"],
      "keyFindings":[{"claim":"Panels & prices","summary":"They fell","evidenceRefs":["e1","e2"]}]}})");
}

// An empty string stands for success, so a test can compare for either outcome.
std::string compose_error(const bj::value& brief, const bj::value& dossier) {
  auto r = compose_research_brief(brief, dossier);
  return r ? "" : r.error().text();
}

TEST(ResearchBriefs, Refusals) {
  struct Case {
    std::string_view pointer;  // member to change
    bj::value value;
    std::string error;
  };
  // Each case breaks one member and leaves the earlier checks passing, so the expected code
  // belongs to that member. The vault-only results fail before the findings are looked at, and in
  // the "bare" case the sound first finding doesn't save the second.
  const Case cases[] = {
      {"/groundingGate", bj::object{}, "research_grounding_blocked: evidence_gate_failed"},
      {"/groundingGate", bj::object{{"status", "blocked"}, {"reasonCode", "too_few"}},
       "research_grounding_blocked: too_few"},
      {"/verifier", bj::object{}, "research_verifier_blocked"},
      {"/verifier", bj::object{{"status", "blocked"}}, "research_verifier_blocked"},
      {"/researchDossier", "text", "research_dossier_missing"},
      {"/results", bj::parse(R"([{"sourceRef":"vault/note","evidenceRef":"e2"}])"),
       "research_source_citation_missing"},
      {"/researchDossier/keyFindings", bj::parse(R"([{"claim":"ok","evidenceRefs":["e1"]},{"claim":"bare"}])"),
       "research_finding_evidence_missing"},
      {"/researchDossier/keyFindings", bj::parse(R"([{"claim":"vault only","evidenceRefs":["e2"]}])"),
       "research_finding_evidence_missing"},
      {"/researchPlan", bj::object{{"topic", "/research"}}, "research_topic_required"},
  };
  for (const Case& c : cases) {
    // A new dossier per case keeps the changes from adding up. at_pointer throws on a missing
    // path, so a case can only replace a member the baseline has.
    bj::value dossier = passed_dossier();
    dossier.at_pointer(c.pointer) = c.value;
    EXPECT_EQ(compose_error(bj::object{}, dossier), c.error) << c.pointer;
  }
  // The cases above use an empty brief, which shows that leaving the mode out is accepted while a
  // wrong one isn't.
  EXPECT_EQ(compose_error(bj::object{{"mode", "nope"}}, passed_dossier()), "research_mode_invalid: nope");
  // Seven-letter statuses other than "blocked" pass, as does any other length.
  bj::value odd = passed_dossier();
  // "pending" has the seven letters that lead to the comparison with "blocked"; "degraded" has
  // eight and is let through before it.
  odd.as_object()["groundingGate"] = bj::object{{"status", "pending"}};
  odd.as_object()["verifier"] = bj::object{{"status", "degraded"}};
  EXPECT_EQ(compose_error(bj::object{}, odd), "");
}

TEST(ResearchBriefs, VerifiedReport) {
  auto r = compose_research_brief(bj::object{{"mode", "deep"}}, passed_dossier());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->title, "Solar panels Research");
  EXPECT_EQ(r->dossier_ref, "research_dossier:deep:solar-panels");
  EXPECT_EQ(r->evidence_refs, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_FALSE(r->handoff);
  // A verified report counts the results and the dossier's refs separately, hence 3 sources but 2
  // references. Comparing the whole text also pins the blank lines and the missing line break at
  // the end.
  EXPECT_EQ(r->markdown,
            "# Solar panels Research\n\n"
            "This research brief organizes 3 clickable sources and 2 evidence references for "
            "preview and Project Delivery.\n\n"
            "## Facts (verified evidence)\n"
            "- **Panels & prices** — They fell (e1, e2)\n\n"
            "## How to read this brief\n"
            "This brief treats only materials backed by clickable sources as facts; resolve open "
            "conflicts and evidence gaps before expanding execution.\n\n"
            "## Evidence status\n"
            "The citable evidence forms a deliverable research baseline; keep source traceability "
            "in subsequent decisions.\n\n"
            "## Evidence and sources\n"
            "- `e1`\n- `e2`");
  // The caption shortens the publishing time to its date, and a result without publisher or date
  // gets no caption.
  EXPECT_EQ(r->source_notes,
            "# Evidence and sources: Solar panels Research\n\n"
            "- [A <Report>](https://a.org/x) — Acme · 2024-05-06 — `e1`\n"
            "- [Note](vault/note) — `e2`\n"
            "- [Nameless]()");
  const std::string& html = r->html;
  EXPECT_TRUE(html.starts_with("<!doctype html>\n<html lang=\"en\"><head>")) << html.substr(0, 80);
  // The match runs on to the closing list tag, which proves that nothing comes after the vault
  // note. The note itself has no link because its address isn't a web one.
  EXPECT_NE(html.find("<li><a href=\"https://a.org/x\" target=\"_blank\" rel=\"noreferrer\">A "
                      "&lt;Report&gt;</a><p class=\"source-meta\">Acme · 2024-05-06</p> "
                      "<small>e1</small></li>\n<li>Note <small>e2</small></li></ul>"),
            std::string::npos)
      << html;
  EXPECT_EQ(html.find("Nameless"), std::string::npos);
  // The cards part the refs with a dot, where the Markdown uses a comma.
  EXPECT_NE(html.find("<h3>Panels &amp; prices</h3><p>They fell</p><small>e1 · e2</small>"),
            std::string::npos);
  EXPECT_NE(html.find("<p class=\"report-eyebrow\">Research brief · Deep research</p>"),
            std::string::npos);
  EXPECT_NE(html.find("<dt>Verified evidence</dt><dd>2</dd></div><div><dt>Key findings</dt><dd>1</dd>"
                      "</div><div><dt>Sources</dt><dd>3</dd>"),
            std::string::npos);
  // The search uses the whole opening tag because the class name by itself is always present in
  // the stylesheet.
  EXPECT_EQ(html.find("<section class=\"report-section conflicts-section\">"), std::string::npos);
}

TEST(ResearchBriefs, DegradedChineseReport) {
  bj::value dossier = passed_dossier();
  dossier.as_object()["verifier"] = bj::object{{"status", "degraded"}};
  // The first, second and last entries all end in the same Chinese sentence, the last through the
  // fallback, so four conflicts give two notes.
  dossier.as_object()["conflicts"] = bj::parse(R"([{"summary":"Unresolved source conflict"},
      {"message":"Unresolved source conflict"},{"reasonCode":"x duplicate or syndicated source"},{}])");
  // With only e1 cited, a degraded report drops the vault note and the nameless result, which is
  // why the counts below are 1 and 1.
  dossier.at_pointer("/researchDossier/keyFindings") =
      bj::parse(R"([{"claim":"只引用一条","evidenceRefs":["e1"]}])");
  auto r = compose_research_brief(bj::object{{"locale", "ZH-tw"}, {"mode", "presentation"}}, dossier);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->title, "Solar panels 研究报告");
  // Only the finding's source is cited and only its refs are listed.
  EXPECT_EQ(r->evidence_refs, std::vector<std::string>{"e1"});
  EXPECT_NE(r->markdown.find("本研究简报保留了 1 条与主题相关的可点击来源和 1 条证据引用"), std::string::npos);
  // The blank line at the end of the match shows that no third note follows.
  EXPECT_NE(r->markdown.find("## 分歧与不确定性\n- 仍有来源冲突需要复核。\n- 已归并重复或转载来源，避免重复计入证据。\n\n"),
            std::string::npos)
      << r->markdown;
  EXPECT_NE(r->markdown.find("## 待复核来源摘要"), std::string::npos);
  EXPECT_EQ(r->source_notes.find("Note"), std::string::npos);
  // The locale keeps its spelling here although its capitals were ignored when the language was
  // chosen.
  EXPECT_NE(r->html.find("<html lang=\"ZH-tw\">"), std::string::npos);
  EXPECT_NE(r->html.find("<dt>可审查证据</dt><dd>1</dd>"), std::string::npos);
  ASSERT_TRUE(r->handoff);
  EXPECT_EQ(*r->handoff, bj::parse(R"({"target":"presentation","capabilityId":"presentation.workflow.run",
    "dossierRef":"research_dossier:deep:solar-panels","sourceGraphRefs":["g1"]})"));
  // An English report keeps the notes as written.
  EXPECT_EQ(
      research_conflict_summary(bj::parse(R"({"summary":"Unresolved source conflict"})"), false),
      "Unresolved source conflict");
  // The text goes on after the stock words, so this holds only if the match is on part of the
  // note.
  EXPECT_EQ(
      research_conflict_summary(
          bj::parse(R"({"summary":"Official and secondary sources both appear here"})"), true),
      "官方与二手来源并存；形成结论时必须逐条保留证据映射。");
}

TEST(ResearchBriefs, NoFindingsAndWorkPack) {
  bj::value dossier = passed_dossier();
  // An empty list passes the citation check because there is no finding to fail it; the results
  // still need a web source.
  dossier.at_pointer("/researchDossier/keyFindings") = bj::array{};
  // Without a stored ref the id is built from the topic, and unlike the baseline's it has no mode
  // in it.
  dossier.as_object().erase("researchDossierRef");
  dossier.as_object()["conflicts"] = bj::parse(R"([{"summary":"A disagrees with B"}])");
  auto r = compose_research_brief(bj::object{{"mode", "work_pack"}, {"title", "Mine"}}, dossier);
  ASSERT_TRUE(r) << r.error().text();
  // The Markdown drops the section while the page keeps it with a message, so both sides are
  // checked.
  EXPECT_EQ(r->markdown.find("## Facts"), std::string::npos);
  EXPECT_NE(r->html.find("<p class=\"empty-state\">No verified findings were generated.</p>"),
            std::string::npos);
  EXPECT_NE(r->markdown.find("but 1 conflict or uncertainty item(s) require review"), std::string::npos);
  EXPECT_NE(r->html.find("<ul class=\"conflict-list\"><li>A disagrees with B</li></ul>"), std::string::npos);
  EXPECT_EQ(r->dossier_ref, "research_dossier:solar-panels");
  EXPECT_EQ(r->handoff->at("capabilityRequirement"), "research.report.workflow");
  // A title in the brief replaces the one made from the topic.
  EXPECT_EQ(r->title, "Mine");
}

}  // namespace
}  // namespace nuvra::domain::knowledge::research
