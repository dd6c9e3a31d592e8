// The one ordered board document check as `create_design_board` meets it on the outside test
// channel: each case of board_document_cases.json edits one base board and names the refusal
// (document shape, node data, connections, work objects, inheritance and mentions, scene
// bindings), or expects the board to be made.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "testing/desktop_channel_fixture.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;

// "$project" inside strings becomes the project id, "$i" the index of a repeated copy, and
// {"$repeat": {"item", "count", "list"}} a repeated string or an array of copies.
bj::value expand(const bj::value& v, const std::string& project, const std::string& index) {
  // An empty index leaves "$i" as written, because the loop stops at once when there is nothing to
  // put in. After each replacement the search goes on behind the inserted text, so a value that
  // itself contains the marker cannot loop forever.
  if (const auto* s = v.if_string()) {
    std::string text(*s);
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"$project", project},
                                   std::pair<std::string, std::string>{"$i", index}}) {
      for (std::size_t at = text.find(from); !to.empty() && at != std::string::npos;
           at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
      }
    }
    return bj::value(text);
  }
  if (const auto* a = v.if_array()) {
    bj::array out;
    for (const auto& e : *a) out.push_back(expand(e, project, index));
    return out;
  }
  if (const auto* o = v.if_object()) {
    // Counts as a repeat only when it is the object's single member; beside other keys it stays an
    // ordinary one.
    if (const auto* repeat = o->if_contains("$repeat"); repeat && o->size() == 1) {
      const bj::value& item = repeat->at("item");
      const auto count = repeat->at("count").to_number<std::size_t>();
      const auto* list = repeat->as_object().if_contains("list");
      // A string item is repeated raw, its markers untouched: "ab" with count 3 gives "ababab".
      // With list true it takes the path below and gives an array.
      if (item.is_string() && !(list && list->as_bool())) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) text += item.as_string();
        return bj::value(text);
      }
      bj::array copies;
      for (std::size_t i = 0; i < count; ++i) {
        // Copies are numbered from 0, so an id "n$i" becomes n0, n1 and so on. A repeat nested in
        // the item passes down its own index, not this one.
        copies.push_back(expand(item, project, std::to_string(i)));
      }
      return copies;
    }
    bj::object out;
    for (const auto& m : *o) out[m.key()] = expand(m.value(), project, index);
    return out;
  }
  return v;
}

// The parent of the member a pointer names, and that member's last token.
std::pair<bj::value*, std::string> parent_of(bj::value& root, const std::string& pointer) {
  // "/nodes/0/id" gives the value at "/nodes/0" and the token "id"; "/title" has its only slash at
  // position 0 and gives the root. The parent is null when the path leads nowhere.
  const std::size_t cut = pointer.rfind('/');
  bj::value* parent = &root;
  boost::system::error_code ec;
  if (cut != 0) parent = root.find_pointer(pointer.substr(0, cut), ec);
  return {parent, pointer.substr(cut + 1)};
}

// Carries out one "set" or "remove" on doc in place, and answers false without a change when the
// parent is absent. In an array "-" appends and a number names the element. An empty set pointer
// swaps the whole document, so a case can send something that is no board.
bool apply_edit(bj::value& doc, const bj::object& edit, const bj::value& value) {
  if (const auto* at = edit.if_contains("set")) {
    const std::string pointer(at->as_string());
    if (pointer.empty()) {
      doc = value;
      return true;
    }
    auto [parent, token] = parent_of(doc, pointer);
    if (parent == nullptr) return false;
    if (auto* a = parent->if_array()) {
      if (token == "-") {
        a->push_back(value);
      } else {
        (*a)[std::stoul(token)] = value;
      }
    } else {
      parent->as_object()[token] = value;
    }
    return true;
  }
  const std::string pointer(edit.at("remove").as_string());
  auto [parent, token] = parent_of(doc, pointer);
  if (parent == nullptr) return false;
  if (auto* a = parent->if_array()) {
    a->erase(a->begin() + static_cast<std::ptrdiff_t>(std::stoul(token)));
  } else {
    parent->as_object().erase(token);
  }
  return true;
}

// The project id is resolved before the test body, because the table's "$project" markers are
// filled with it.
class BoardRulesChannelTest : public testing::DesktopChannelTest {
 protected:
  BoardRulesChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto project = domain::company::resolve_request_project_id(std::nullopt);
    ASSERT_TRUE(project) << project.error().text();
    project_ = *project;
  }
  std::string project_;
};

TEST_F(BoardRulesChannelTest, EveryCaseOfTheDocumentCheckAnswersAsTheTableSays) {
  std::ifstream file(NUVRA_BOARD_DOCUMENT_CASES);
  ASSERT_TRUE(file) << NUVRA_BOARD_DOCUMENT_CASES;
  std::stringstream text;
  text << file.rdbuf();
  const bj::value table = bj::parse(text.str());
  const bj::value base = expand(table.at("base"), project_, "");
  start_desktop();
  // A fatal failure inside start_desktop returns only from that helper, so the test has to stop
  // itself.
  if (HasFatalFailure()) return;
  for (const auto& entry : table.at("cases").as_array()) {
    const std::string name(entry.at("case").as_string());
    // A fresh copy for each case keeps one case's edits out of the next.
    bj::value doc = base;
    for (const auto& edit : entry.at("edits").as_array()) {
      // An edit without a value carries null, which a "remove" does not read.
      const bj::value value =
          edit.as_object().contains("value") ? expand(edit.at("value"), project_, "") : nullptr;
      ASSERT_TRUE(apply_edit(doc, edit.as_object(), value)) << name;
    }
    const bj::value args{{"projectId", project_}, {"seed", doc}, {"title", "Case"}};
    // A null error in the table marks a board that must be made.
    if (entry.at("error").is_null()) {
      const bj::value made = ok("create_design_board", args);
      EXPECT_TRUE(made.is_object() && made.as_object().contains("id")) << name << ": " << made;
    } else {
      EXPECT_EQ(refused("create_design_board", args), entry.at("error").as_string()) << name;
    }
  }
}

}  // namespace
}  // namespace nuvra
