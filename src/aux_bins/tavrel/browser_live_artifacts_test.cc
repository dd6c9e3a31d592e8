// The preview pages of browser live artifacts, byte for byte, and their escaping.
#include "aux_bins/tavrel/browser_live_artifacts.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace nuvra::tavrel {
namespace {

namespace bx = domain::browser_extension;

std::string preview_page_frame(std::string_view title, std::string_view eyebrow,
                               std::string_view body) {
  return "<!doctype html>\n<html>\n  <head><meta charset=\"utf-8\"><title>" + std::string(title) +
         "</title></head>\n  <body style=\"font-family: -apple-system, BlinkMacSystemFont, "
         "'Segoe UI', sans-serif; margin: 32px; line-height: 1.55;\">\n    <p "
         "style=\"font-size: 12px; color: #667085; text-transform: uppercase; letter-spacing: "
         ".08em;\">" +
         std::string(eyebrow) + "</p>\n    <h1 style=\"font-size: 24px; margin: 0 0 8px;\">" +
         std::string(title) + "</h1>\n" + std::string(body) + "  </body>\n</html>";
}

TEST(BrowserLiveArtifactPageTest, SnapshotShowsTheFirstTextItHas) {
  bx::SnapshotRecord s;
  s.url = "https://a.test/?q=<1>";
  s.title = "  ";
  s.text = "body & more";
  const std::string pre =
      "    <pre style=\"white-space: pre-wrap; font: inherit; background: #f8fafc; border: 1px "
      "solid #e4e7ec; border-radius: 8px; padding: 16px;\">";
  const std::string lead = "    <p style=\"font-size: 13px; color: #475467; margin: 0 0 24px;\">";
  EXPECT_EQ(render_snapshot_page(s), preview_page_frame("  ", "Nuvra browser.observe",
                                                        lead + "https://a.test/?q=&lt;1&gt;</p>\n" +
                                                            pre + "body &amp; more</pre>\n"));
  s.title.reset();
  s.text.reset();
  EXPECT_NE(render_snapshot_page(s).find(">No text extracted.</pre>"), std::string::npos);
  EXPECT_NE(render_snapshot_page(s).find("<title>Browser page snapshot</title>"),
            std::string::npos);
}

TEST(BrowserLiveArtifactPageTest, FileTransferAndReceiptPages) {
  bx::BrowserFileTransfer t;
  t.filename = "a<b&c'.zip";
  t.status = "completed";
  t.policy_decision = "explicit_user_request";
  EXPECT_EQ(render_file_transfer_page(t),
            preview_page_frame("a&lt;b&amp;c&#39;.zip", "Nuvra browser file transfer",
                               "    <dl>\n      <dt>Status</dt><dd>completed</dd>\n      "
                               "<dt>Policy</dt><dd>explicit_user_request</dd>\n      "
                               "<dt>Source</dt><dd></dd>\n    </dl>\n"));
  bx::BrowserExtensionInvocationRecord inv;
  inv.invocation_id = "bxi-1";
  inv.capability_id = "browser.submit_form";
  const std::string page = render_effect_receipt_page(inv, boost::json::value("text"));
  EXPECT_NE(page.find("<dt>Submitted at</dt><dd>unknown</dd>"), std::string::npos);
  EXPECT_NE(page.find("<dt>Review summary</dt><dd>No review summary.</dd>"), std::string::npos);
  EXPECT_NE(page.find("<title>Browser effect receipt</title>"), std::string::npos);
  const auto hints = build_rollback_hints(inv, boost::json::object{{"url", 5}});
  EXPECT_EQ(hints.at("sourceUrl"), boost::json::value(5));
  inv.url = "https://shop.test/";
  EXPECT_EQ(build_rollback_hints(inv, boost::json::value("x")).at("sourceUrl"),
            boost::json::value("https://shop.test/"));
}

}  // namespace
}  // namespace nuvra::tavrel
