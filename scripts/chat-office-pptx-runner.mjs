// Deck runner: reads a chat presentation source ("deck-source.json") and writes the PowerPoint
// file with pptxgenjs, plus an HTML preview of the same slides.
//   node chat-office-pptx-runner.mjs --input SOURCE --out DECK.pptx --pdf-out DECK.pdf --html-out DECK.html
// Prints {"sourceRunner": "pptxgenjs", "htmlPath": ...}. The PDF is left to the review copy.
import fs from "node:fs";
import { list, parseArgs, readSource, requireLibrary, run, text, writeOutput } from "./chat-office-runner-lib.mjs";

const escapeHtml = (value) =>
  text(value).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);

function htmlPreview(title, slides) {
  const pages = slides
    .map((slide, i) => {
      const kicker = text(slide.kicker) ? `<p class="kicker">${escapeHtml(slide.kicker)}</p>` : "";
      const bullets = list(slide.bullets).map((b) => `<li>${escapeHtml(b)}</li>`).join("");
      return `<section class="slide" data-index="${i + 1}">${kicker}<h2>${escapeHtml(slide.title)}</h2><ul>${bullets}</ul></section>`;
    })
    .join("\n");
  return `<!doctype html>\n<html><head><meta charset="utf-8"><title>${escapeHtml(title)}</title>
<style>body{font-family:sans-serif;background:#eee}.slide{background:#fff;width:960px;height:540px;margin:24px auto;padding:40px;box-sizing:border-box}.kicker{color:#2f5597;text-transform:uppercase;font-size:14px}</style>
</head><body>\n${pages}\n</body></html>\n`;
}

run(async () => {
  const args = parseArgs(process.argv.slice(2), ["input", "out"]);
  const source = readSource(args.input, "nuvra.chat.presentation.source");
  const PptxGenJS = requireLibrary("pptxgenjs");
  const pptx = new PptxGenJS();
  pptx.layout = "LAYOUT_WIDE";
  pptx.title = text(source.title);
  pptx.author = "Nuvra";
  pptx.company = "Nuvra";
  const slides = list(source.slides);
  for (const input of slides) {
    const slide = pptx.addSlide();
    let top = 0.5;
    if (text(input.kicker)) {
      slide.addText(text(input.kicker), { x: 0.6, y: top, w: 12, h: 0.4, fontSize: 14, color: "2F5597", bold: true });
      top += 0.5;
    }
    slide.addText(text(input.title), { x: 0.6, y: top, w: 12, h: 0.9, fontSize: 30, bold: true, color: "1F1F1F" });
    const bullets = list(input.bullets).filter((b) => typeof b === "string");
    if (bullets.length > 0) {
      slide.addText(
        bullets.map((b) => ({ text: b, options: { bullet: true, breakLine: true } })),
        { x: 0.8, y: top + 1.1, w: 11.6, h: 5.6 - top, fontSize: bullets.length > 8 ? 14 : 20, valign: "top", color: "333333" },
      );
    }
    if (text(input.sourceUrl)) {
      slide.addText(text(input.sourceUrl), { x: 0.6, y: 6.9, w: 12, h: 0.3, fontSize: 10, color: "7F7F7F" });
    }
    if (text(input.notes)) slide.addNotes(text(input.notes));
  }
  const bytes = await pptx.write({ outputType: "nodebuffer" });
  writeOutput(args.out, bytes);
  const answer = { sourceRunner: "pptxgenjs" };
  if (typeof args["html-out"] === "string" && args["html-out"].trim() !== "") {
    const html = htmlPreview(source.title, slides);
    writeOutput(args["html-out"], html);
    answer.htmlPath = args["html-out"];
  }
  return answer;
});
