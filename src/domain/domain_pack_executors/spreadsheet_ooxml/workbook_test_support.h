// A small real workbook for tests: two worksheets (shared and inline strings, numbers, a
// formula with its cached result, a style index) and, when asked, a calculation chain.
#pragma once

#include <filesystem>
#include <string>

#include "domain/domain_pack_executors/spreadsheet_ooxml/package_parts.h"

namespace nuvra::domain::spreadsheet_ooxml::test_support {

// Builds the parts in memory, so a test can use the list directly or change it before writing. The
// parts refer to one another by name and id, so a change in one place usually needs a matching
// change elsewhere. A new worksheet, for example, needs its own part, an override in the content
// types, a relationship in the workbook's rels and a sheet element with the same r:id. The flag
// adds the chain's part, override and relationship together, which keeps the package consistent
// either way.
inline PackagePartList sample_workbook_parts(bool with_calc_chain) {
  // Placed last among the overrides and empty when no chain is wanted. Taking this element out of
  // the text with a chain therefore gives exactly the text without one, which lets a test compare
  // the two.
  const std::string calc_override =
      with_calc_chain
          ? R"(<Override PartName="/xl/calcChain.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml"/>)"
          : "";
  // The target is relative to the xl folder, so "calcChain.xml" here and "/xl/calcChain.xml" in
  // the override name the same part. Its id, rId9, stays clear of rId1 to rId4 used by the fixed
  // relationships.
  const std::string calc_rel =
      with_calc_chain
          ? R"(<Relationship Id="rId9" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/calcChain" Target="calcChain.xml"/>)"
          : "";
  // The values in the parts depend on one another. In sheet1, A1 and B1 hold indexes 0 and 1 into
  // the shared strings, giving Month and Units, while Jan and Feb are stored inline. C3 holds the
  // formula B2+B3 with the cached result 10, from 4 and 6, so changing either number makes the
  // cached value stale. B2 has style index 1, the second cellXfs entry, which uses font 1, the
  // bold one. The calcPr element carries no fullCalcOnLoad attribute, so set_full_calc_on_load has
  // to insert it.
  PackagePartList parts = {
      {"[Content_Types].xml",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
       R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
       R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
       R"(<Default Extension="xml" ContentType="application/xml"/>)"
       R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
       R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
       R"(<Override PartName="/xl/worksheets/sheet2.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
       R"(<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>)"
       R"(<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>)" +
           calc_override + "</Types>"},
      {"_rels/.rels",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
       R"(</Relationships>)"},
      {"xl/workbook.xml",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
       R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
       R"(<sheets><sheet name="Sales" sheetId="1" r:id="rId1"/><sheet name="Notes" sheetId="2" r:id="rId2"/></sheets>)"
       R"(<calcPr calcId="191029"/></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
       R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet2.xml"/>)"
       R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)"
       R"(<Relationship Id="rId4" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)" +
           calc_rel + "</Relationships>"},
      {"xl/worksheets/sheet1.xml",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
       R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><dimension ref="A1:C3"/>)"
       R"(<sheetData><row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>)"
       R"(<row r="2"><c r="A2" t="inlineStr"><is><t>Jan</t></is></c><c r="B2" s="1"><v>4</v></c></row>)"
       R"(<row r="3"><c r="A3" t="inlineStr"><is><t>Feb</t></is></c><c r="B3"><v>6</v></c>)"
       R"(<c r="C3"><f>B2+B3</f><v>10</v></c></row></sheetData></worksheet>)"},
      {"xl/worksheets/sheet2.xml",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
       R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData/></worksheet>)"},
      {"xl/sharedStrings.xml",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
       R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="2" uniqueCount="2">)"
       R"(<si><t>Month</t></si><si><t>Units</t></si></sst>)"},
      {"xl/styles.xml",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
       R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
       R"(<fonts count="2"><font><sz val="11"/><name val="Calibri"/></font><font><b/><sz val="11"/><name val="Calibri"/></font></fonts>)"
       R"(<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>)"
       R"(<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>)"
       R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
       R"(<cellXfs count="2"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>)"
       R"(<xf numFmtId="0" fontId="1" fillId="0" borderId="0" xfId="0" applyFont="1"/></cellXfs>)"
       R"(</styleSheet>)"},
  };
  // Appended at the end, so the other parts keep the same positions with and without the chain.
  // Its one entry names C3, the only formula cell, on the sheet with id 1, so adding or moving a
  // formula in the sheet means updating this entry as well.
  if (with_calc_chain)
    parts.emplace_back("xl/calcChain.xml",
                       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                       R"(<calcChain xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><c r="C3" i="1"/></calcChain>)");
  return parts;
}

// Writes the sample through the same writer that the package tests exercise, replacing a file
// already at the path. The result is discarded, so a failed write, for instance into a missing
// folder, is not reported here and shows up only when the test tries to read the file. Create the
// folder first.
inline void write_sample_workbook(const std::filesystem::path& path, bool with_calc_chain = false) {
  (void)write_package_entries(sample_workbook_parts(with_calc_chain), path, PackageErrorForm::edit);
}

}  // namespace nuvra::domain::spreadsheet_ooxml::test_support
