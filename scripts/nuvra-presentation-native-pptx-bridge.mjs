// Native presentation bridge: writes a structured deck description ("native-deck-source.json")
// as an editable PowerPoint file of native shapes with pptxgenjs, one SVG drawing per slide of
// the same shapes, and a report.
//   node nuvra-presentation-native-pptx-bridge.mjs --input SOURCE --out DECK.pptx
//     --project-dir WORK --report-out REPORT.json --svg-dir SVG [--template BRAND.pptx]
// Prints the report as one JSON value; a failure goes to standard error with exit status 1.
import fs from "node:fs";
import path from "node:path";
import { list, parseArgs, requireLibrary, run, text, writeOutput } from "./chat-office-runner-lib.mjs";

const WIDTH = 13.333;
const HEIGHT = 7.5;
const escapeXml = (value) =>
  text(value).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&apos;" })[c]);

// The slide's boxes in inches: the title, then its bullets or body text.
function slideBoxes(input) {
  const boxes = [{ role: "title", text: text(input.title), x: 0.6, y: 0.5, w: 12, h: 0.9, size: 30, bold: true }];
  const bullets = list(input.bullets).filter((b) => typeof b === "string" && b.trim() !== "");
  const body = bullets.length > 0 ? bullets : text(input.body).split("\n").filter((line) => line.trim() !== "");
  if (body.length > 0) {
    boxes.push({ role: "body", lines: body, bullet: bullets.length > 0, x: 0.8, y: 1.6, w: 11.6, h: 5.4, size: body.length > 8 ? 14 : 20 });
  }
  return boxes;
}

function slideSvg(boxes) {
  const dpi = 96;
  const shapes = boxes
    .map((box) => {
      const lines = box.lines ?? [box.text];
      const tspans = lines
        .map((line, i) => `<tspan x="${Math.round(box.x * dpi)}" dy="${i === 0 ? 0 : Math.round(box.size * 1.4)}">${escapeXml(line)}</tspan>`)
        .join("");
      return `<text x="${Math.round(box.x * dpi)}" y="${Math.round((box.y + 0.4) * dpi)}" font-size="${box.size}"${box.bold ? ' font-weight="bold"' : ""}>${tspans}</text>`;
    })
    .join("");
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${Math.round(WIDTH * dpi)}" height="${Math.round(HEIGHT * dpi)}">${shapes}</svg>\n`;
}

// The template's slide layouts, counted from its package.
async function inspectTemplate(file) {
  const JSZip = requireLibrary("jszip");
  const zip = await JSZip.loadAsync(fs.readFileSync(file));
  const layouts = Object.keys(zip.files).filter((name) => /^ppt\/slideLayouts\/slideLayout\d+\.xml$/.test(name));
  return { status: layouts.length > 0 ? "inspected" : "no_layouts", layoutCount: layouts.length };
}

run(async () => {
  const args = parseArgs(process.argv.slice(2), ["input", "out", "project-dir", "report-out", "svg-dir"]);
  const source = JSON.parse(fs.readFileSync(args.input, "utf8"));
  if (source === null || typeof source !== "object" || Array.isArray(source)) {
    throw new Error(`${args.input} does not hold a JSON object`);
  }
  const slides = list(source.slides).filter((s) => s !== null && typeof s === "object");
  if (slides.length === 0) throw new Error("the deck source has no slides");
  const PptxGenJS = requireLibrary("pptxgenjs");
  const pptx = new PptxGenJS();
  pptx.layout = "LAYOUT_WIDE";
  pptx.title = text(source.title);
  pptx.author = "Nuvra";
  fs.mkdirSync(args["svg-dir"], { recursive: true });
  slides.forEach((input, i) => {
    const slide = pptx.addSlide();
    const boxes = slideBoxes(input);
    for (const box of boxes) {
      if (box.role === "title") {
        slide.addText(box.text, { x: box.x, y: box.y, w: box.w, h: box.h, fontSize: box.size, bold: true, color: "1F1F1F" });
      } else {
        slide.addText(
          box.lines.map((line) => ({ text: line, options: { bullet: box.bullet, breakLine: true } })),
          { x: box.x, y: box.y, w: box.w, h: box.h, fontSize: box.size, valign: "top", color: "333333" },
        );
      }
    }
    if (text(input.notes)) slide.addNotes(text(input.notes));
    fs.writeFileSync(path.join(args["svg-dir"], `slide-${String(i + 1).padStart(3, "0")}.svg`), slideSvg(boxes));
  });
  const bytes = await pptx.write({ outputType: "nodebuffer" });
  writeOutput(args.out, bytes);
  const report = {
    schemaVersion: 1,
    slideCount: slides.length,
    editability: "native_shapes",
    sourceRunner: "nuvra-native-svg-drawingml",
    pptxIntake: typeof args.template === "string" && args.template.trim() !== "" ? await inspectTemplate(args.template) : { status: "not_requested", layoutCount: 0 },
    redactionReport: { publicOutput: "manifest_and_diagnostics_only", rawPptxPayloadStored: false, rawSourceBodyStored: false },
  };
  writeOutput(args["report-out"], `${JSON.stringify(report, null, 2)}\n`);
  return report;
});
