#include "domain/chat_office/office_packages.h"

#include <fmt/format.h>

#include "domain/chat_office/authored_slides.h"
#include "domain/chat_office/office_text.h"
#include "domain/chat_office/ooxml_package.h"

namespace nuvra::domain::chat_office {

namespace {

constexpr std::string_view kOfficeTypes = "application/vnd.openxmlformats-officedocument.";

std::string content_types_head() {
  return fmt::format(
      "{}<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default "
      "Extension=\"rels\" "
      "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/><Override "
      "PartName=\"/docProps/app.xml\" ContentType=\"{}extended-properties+xml\"/><Override "
      "PartName=\"/docProps/core.xml\" "
      "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>",
      kXmlDeclaration, kOfficeTypes);
}

std::string override_part(std::string_view part, std::string_view type) {
  return fmt::format("<Override PartName=\"{}\" ContentType=\"{}{}\"/>", part, kOfficeTypes, type);
}

std::string deck_theme(std::string_view major, std::string_view minor, std::string_view east) {
  constexpr std::pair<std::string_view, std::string_view> kColours[] = {
      {"dk1", "1F2428"},     {"lt1", "F7F3ED"},     {"dk2", "4F565C"},     {"lt2", "FFFFFF"},
      {"accent1", "0B8F90"}, {"accent2", "C46A3D"}, {"accent3", "D7A928"}, {"accent4", "2E5EAA"},
      {"accent5", "6C5B7B"}, {"accent6", "5B8C5A"}, {"hlink", "0B65C2"},   {"folHlink", "6C5B7B"}};
  std::string colours;
  for (const auto& [slot, rgb] : kColours) {
    colours += fmt::format("<a:{0}><a:srgbClr val=\"{1}\"/></a:{0}>", slot, rgb);
  }
  const std::string placeholder = "<a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill>";
  std::string fills, lines, effects;
  for (int i = 0; i < 3; ++i) {
    fills += placeholder;
    lines += "<a:ln w=\"9525\">" + placeholder + "</a:ln>";
    effects += "<a:effectStyle><a:effectLst/></a:effectStyle>";
  }
  const std::string ma = xml_escape(major), mi = xml_escape(minor), ea = xml_escape(east);
  return fmt::format(
      "{}<a:theme xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
      "name=\"Nuvra\"><a:themeElements><a:clrScheme name=\"Nuvra\">{}</a:clrScheme><a:fontScheme "
      "name=\"Nuvra\"><a:majorFont><a:latin typeface=\"{}\"/><a:ea typeface=\"{}\"/><a:cs "
      "typeface=\"{}\"/></a:majorFont><a:minorFont><a:latin typeface=\"{}\"/><a:ea "
      "typeface=\"{}\"/><a:cs typeface=\"{}\"/></a:minorFont></a:fontScheme><a:fmtScheme "
      "name=\"Nuvra\"><a:fillStyleLst>{}</a:fillStyleLst><a:lnStyleLst>{}</a:lnStyleLst>"
      "<a:effectStyleLst>{}</a:effectStyleLst><a:bgFillStyleLst>{}</a:bgFillStyleLst>"
      "</a:fmtScheme></a:themeElements></a:theme>",
      kXmlDeclaration, colours, ma, ea, ea, mi, ea, ea, fills, lines, effects, fills);
}

}  // namespace

std::string slide_text_paragraph_xml(std::string_view text) {
  return fmt::format(
      "<a:p><a:pPr lvl=\"0\"/><a:r><a:rPr lang=\"zh-CN\" sz=\"2400\"/><a:t>{}</a:t></a:r></a:p>",
      xml_escape(text));
}

namespace {

std::string quick_slide(const ChatOfficeDeckSlideInput& slide) {
  std::string body;
  for (const std::string& bullet : slide.bullets) {
    body += slide_text_paragraph_xml(bullet);
  }
  // A text body holds at least one paragraph; a slide without bullets gets an empty one.
  if (body.empty()) body = "<a:p/>";
  return fmt::format(
      "{}<p:sld {}><p:cSld><p:spTree>{}<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"Title\"/>"
      "<p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm><a:off x=\"685800\" "
      "y=\"457200\"/><a:ext cx=\"10820400\" cy=\"900000\"/></a:xfrm><a:prstGeom prst=\"rect\">"
      "<a:avLst/></a:prstGeom></p:spPr><p:txBody><a:bodyPr wrap=\"square\"/><a:lstStyle/><a:p>"
      "<a:r><a:rPr lang=\"zh-CN\" sz=\"3600\" b=\"1\"/><a:t>{}</a:t></a:r></a:p></p:txBody>"
      "</p:sp><p:sp><p:nvSpPr><p:cNvPr id=\"3\" name=\"Body\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/>"
      "</p:nvSpPr><p:spPr><a:xfrm><a:off x=\"914400\" y=\"1600200\"/><a:ext cx=\"10363200\" "
      "cy=\"4572000\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr>"
      "<p:txBody><a:bodyPr wrap=\"square\"/><a:lstStyle/>{}</p:txBody></p:sp></p:spTree>"
      "</p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>",
      kXmlDeclaration, presentation_namespaces(), empty_group_properties(), xml_escape(slide.title),
      body);
}

std::string relationship(std::size_t id, std::string_view type, std::string_view target) {
  return fmt::format("<Relationship Id=\"rId{}\" Type=\"{}/{}\" Target=\"{}\"/>", id, kRelNs, type,
                     target);
}

}  // namespace

Result<std::string> build_ooxml_package_parts(const std::vector<ChatOfficeDeckSlideInput>& slides) {
  const std::size_t n = slides.size();
  const bool authored = n > 0 && slides.front().visual.has_value();
  constexpr std::string_view kPml = "presentationml.";

  PresentationTexts texts;
  texts.content_types =
      content_types_head() +
      override_part("/ppt/presentation.xml", "presentationml.presentation.main+xml") +
      override_part("/ppt/slideMasters/slideMaster1.xml", fmt::format("{}slideMaster+xml", kPml)) +
      override_part("/ppt/slideLayouts/slideLayout1.xml", fmt::format("{}slideLayout+xml", kPml)) +
      override_part("/ppt/theme/theme1.xml", "theme+xml") +
      override_part("/ppt/presProps.xml", fmt::format("{}presProps+xml", kPml)) +
      override_part("/ppt/viewProps.xml", fmt::format("{}viewProps+xml", kPml)) +
      override_part("/ppt/tableStyles.xml", fmt::format("{}tableStyles+xml", kPml));
  std::string slide_ids, slide_relationships;
  for (std::size_t i = 1; i <= n; ++i) {
    texts.content_types +=
        override_part(fmt::format("/ppt/slides/slide{}.xml", i), fmt::format("{}slide+xml", kPml));
    slide_ids += fmt::format("<p:sldId id=\"{}\" r:id=\"rId{}\"/>", 255 + i, i);
    slide_relationships += relationship(i, "slide", fmt::format("slides/slide{}.xml", i));
  }
  texts.content_types += "</Types>";
  texts.presentation = fmt::format(
      "{}<p:presentation xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
      "xmlns:r=\"{}\" xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\">"
      "<p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" r:id=\"rId{}\"/></p:sldMasterIdLst>"
      "<p:sldIdLst>{}</p:sldIdLst><p:sldSz cx=\"12192000\" cy=\"6858000\" type=\"screen16x9\"/>"
      "<p:notesSz cx=\"6858000\" cy=\"9144000\"/></p:presentation>",
      kXmlDeclaration, kRelNs, n + 1, slide_ids);
  texts.presentation_relationships = fmt::format(
      "{}<Relationships xmlns=\"{}\">{}{}{}{}{}{}</Relationships>", kXmlDeclaration, kPkgRelNs,
      slide_relationships, relationship(n + 1, "slideMaster", "slideMasters/slideMaster1.xml"),
      relationship(n + 2, "presProps", "presProps.xml"),
      relationship(n + 3, "viewProps", "viewProps.xml"),
      relationship(n + 4, "theme", "theme/theme1.xml"),
      relationship(n + 5, "tableStyles", "tableStyles.xml"));

  OoxmlPackage package("PPTX");
  if (authored) NUVRA_TRY(write_notes_master(package, n, texts));
  NUVRA_TRY(package.add("[Content_Types].xml", std::move(texts.content_types)));
  NUVRA_TRY(package.add("_rels/.rels", package_relationships("ppt/presentation.xml")));
  NUVRA_TRY(
      package.add("docProps/app.xml",
                  app_properties("Nuvra", fmt::format("<PresentationFormat>On-screen Show (16:9)"
                                                      "</PresentationFormat><Slides>{}</Slides>",
                                                      n))));
  NUVRA_TRY(package.add("docProps/core.xml", core_properties()));
  NUVRA_TRY(package.add("ppt/presentation.xml", std::move(texts.presentation)));
  NUVRA_TRY(
      package.add("ppt/_rels/presentation.xml.rels", std::move(texts.presentation_relationships)));
  NUVRA_TRY(package.add(
      "ppt/slideMasters/slideMaster1.xml",
      fmt::format("{}<p:sldMaster {}><p:cSld><p:spTree>{}</p:spTree></p:cSld><p:clrMap "
                  "bg1=\"lt1\" tx1=\"dk1\" bg2=\"lt2\" tx2=\"dk2\" accent1=\"accent1\" "
                  "accent2=\"accent2\" accent3=\"accent3\" accent4=\"accent4\" "
                  "accent5=\"accent5\" accent6=\"accent6\" hlink=\"hlink\" "
                  "folHlink=\"folHlink\"/><p:sldLayoutIdLst><p:sldLayoutId id=\"2147483649\" "
                  "r:id=\"rId1\"/></p:sldLayoutIdLst><p:txStyles><p:titleStyle/><p:bodyStyle/>"
                  "<p:otherStyle/></p:txStyles></p:sldMaster>",
                  kXmlDeclaration, presentation_namespaces(), empty_group_properties())));
  NUVRA_TRY(package.add(
      "ppt/slideMasters/_rels/slideMaster1.xml.rels",
      fmt::format("{}<Relationships xmlns=\"{}\">{}{}</Relationships>", kXmlDeclaration, kPkgRelNs,
                  relationship(1, "slideLayout", "../slideLayouts/slideLayout1.xml"),
                  relationship(2, "theme", "../theme/theme1.xml"))));
  NUVRA_TRY(package.add(
      "ppt/slideLayouts/slideLayout1.xml",
      fmt::format("{}<p:sldLayout {} type=\"blank\" preserve=\"1\"><p:cSld name=\"Blank\">"
                  "<p:spTree>{}</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/>"
                  "</p:clrMapOvr></p:sldLayout>",
                  kXmlDeclaration, presentation_namespaces(), empty_group_properties())));
  NUVRA_TRY(package.add(
      "ppt/slideLayouts/_rels/slideLayout1.xml.rels",
      fmt::format("{}<Relationships xmlns=\"{}\">{}</Relationships>", kXmlDeclaration, kPkgRelNs,
                  relationship(1, "slideMaster", "../slideMasters/slideMaster1.xml"))));
  if (authored) {
    const std::string font = authored_deck_font(slides);
    NUVRA_TRY(package.add("ppt/theme/theme1.xml", deck_theme(font, font, font)));
  } else {
    NUVRA_TRY(package.add("ppt/theme/theme1.xml", deck_theme("Aptos Display", "Aptos", "")));
  }
  NUVRA_TRY(package.add(
      "ppt/presProps.xml",
      fmt::format("{}<p:presentationPr {}/>", kXmlDeclaration, presentation_namespaces())));
  NUVRA_TRY(package.add("ppt/viewProps.xml", fmt::format("{}<p:viewPr {}/>", kXmlDeclaration,
                                                         presentation_namespaces())));
  NUVRA_TRY(package.add(
      "ppt/tableStyles.xml",
      fmt::format("{}<a:tblStyleLst xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/"
                  "main\" def=\"{{5C22544A-7EE6-4342-B048-85BDC9FD1C3A}}\"/>",
                  kXmlDeclaration)));
  for (std::size_t i = 1; i <= n; ++i) {
    const ChatOfficeDeckSlideInput& slide = slides[i - 1];
    if (slide.visual) {
      NUVRA_TRY(write_authored_slide(package, i, slide));
      continue;
    }
    NUVRA_TRY(package.add(fmt::format("ppt/slides/slide{}.xml", i), quick_slide(slide)));
    NUVRA_TRY(package.add(fmt::format("ppt/slides/_rels/slide{}.xml.rels", i),
                          slide_layout_relationships()));
  }
  return package.finish();
}

Result<std::string> write_docx_package(std::string_view title,
                                       const std::vector<ChatOfficeSectionInput>& sections) {
  auto paragraph = [](std::string_view style, std::string_view text) {
    return fmt::format("<w:p><w:pPr><w:pStyle w:val=\"{}\"/></w:pPr><w:r><w:t>{}</w:t></w:r></w:p>",
                       style, xml_escape(text));
  };
  std::string body = paragraph("Title", title);
  for (const ChatOfficeSectionInput& section : sections) {
    if (!section.title.empty()) body += paragraph("Heading1", section.title);
    for (const std::string& bullet : section.bullets) {
      body += fmt::format(
          "<w:p><w:pPr><w:ind w:left=\"720\" w:hanging=\"360\"/></w:pPr><w:r><w:t>\u2022 {}</w:t>"
          "</w:r></w:p>",
          xml_escape(bullet));
    }
  }
  OoxmlPackage package("DOCX");
  NUVRA_TRY(package.add(
      "[Content_Types].xml",
      content_types_head() +
          override_part("/word/document.xml", "wordprocessingml.document.main+xml") + "</Types>"));
  NUVRA_TRY(package.add("_rels/.rels", package_relationships("word/document.xml")));
  NUVRA_TRY(package.add("docProps/app.xml", app_properties("Nuvra Document")));
  NUVRA_TRY(package.add("docProps/core.xml", core_properties()));
  NUVRA_TRY(package.add(
      "word/document.xml",
      fmt::format("{}<w:document "
                  "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
                  "<w:body>{}<w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/><w:pgMar "
                  "w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" w:left=\"1440\"/>"
                  "</w:sectPr></w:body></w:document>",
                  kXmlDeclaration, body)));
  return package.finish();
}

Result<std::string> write_xlsx_package(std::string_view title,
                                       const std::vector<ChatOfficeSectionInput>& sections) {
  std::size_t row = 0;
  std::string rows;
  auto add_row = [&](std::initializer_list<std::string_view> cells) {
    ++row;
    rows += fmt::format("<row r=\"{}\">", row);
    char column = 'A';
    for (std::string_view cell : cells) {
      rows += fmt::format("<c r=\"{}{}\" t=\"inlineStr\"><is><t>{}</t></is></c>", column++, row,
                          xml_escape(cell));
    }
    rows += "</row>";
  };
  add_row({title});
  add_row({"\u4e3b\u9898", "\u5185\u5bb9"});
  for (const ChatOfficeSectionInput& section : sections) {
    if (section.bullets.empty()) {
      add_row({section.title, ""});
      continue;
    }
    for (std::size_t i = 0; i < section.bullets.size(); ++i) {
      add_row({i == 0 ? std::string_view(section.title) : std::string_view(), section.bullets[i]});
    }
  }
  OoxmlPackage package("XLSX");
  NUVRA_TRY(package.add(
      "[Content_Types].xml",
      content_types_head() + override_part("/xl/workbook.xml", "spreadsheetml.sheet.main+xml") +
          override_part("/xl/worksheets/sheet1.xml", "spreadsheetml.worksheet+xml") + "</Types>"));
  NUVRA_TRY(package.add("_rels/.rels", package_relationships("xl/workbook.xml")));
  NUVRA_TRY(package.add("docProps/app.xml", app_properties("Nuvra Workbook")));
  NUVRA_TRY(package.add("docProps/core.xml", core_properties()));
  NUVRA_TRY(package.add(
      "xl/workbook.xml",
      fmt::format("{}<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                  "xmlns:r=\"{}\"><sheets><sheet name=\"Nuvra\" sheetId=\"1\" r:id=\"rId1\"/>"
                  "</sheets></workbook>",
                  kXmlDeclaration, kRelNs)));
  NUVRA_TRY(
      package.add("xl/_rels/workbook.xml.rels",
                  fmt::format("{}<Relationships xmlns=\"{}\">{}</Relationships>", kXmlDeclaration,
                              kPkgRelNs, relationship(1, "worksheet", "worksheets/sheet1.xml"))));
  NUVRA_TRY(package.add(
      "xl/worksheets/sheet1.xml",
      fmt::format(
          "{}<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
          "<sheetData>{}</sheetData></worksheet>",
          kXmlDeclaration, rows)));
  return package.finish();
}

}  // namespace nuvra::domain::chat_office
