// Workbook renderer: reads a saved Excel workbook with exceljs and draws a preview of it, an
// HTML page of its sheets' first rows, into the output folder.
//   node nuvra-spreadsheet-edit-runner.mjs --input REQUEST --out-dir FOLDER [--node-modules DIR]
// REQUEST is {"operation": "preview", "sourcePath": ...}. Prints progress lines, then one JSON
// line {"workbookPreview": {"sourcePath", "htmlPath", "sheets": [{"name", "rowCount",
// "columnCount", "rows"}]}} with at most 50 rows of 20 cells a sheet, as display texts.
import fs from "node:fs";
import path from "node:path";
import { parseArgs, requireLibrary, run } from "./chat-office-runner-lib.mjs";

const kRows = 50;
const kColumns = 20;

const escapeHtml = (value) =>
  String(value).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);

function displayText(cell) {
  const value = cell.value;
  if (value === null || value === undefined) return "";
  if (value instanceof Date) return value.toISOString();
  if (typeof value === "object") {
    if ("result" in value) return value.result === undefined ? `=${value.formula ?? ""}` : String(value.result);
    if ("formula" in value) return `=${value.formula}`;
    if (Array.isArray(value.richText)) return value.richText.map((r) => r.text).join("");
    if ("text" in value) return String(value.text);
    return JSON.stringify(value);
  }
  return String(value);
}

run(async () => {
  const args = parseArgs(process.argv.slice(2), ["input", "out-dir"]);
  const request = JSON.parse(fs.readFileSync(args.input, "utf8"));
  if (!request || request.operation !== "preview") throw new Error(`unsupported operation ${request && request.operation}`);
  if (typeof request.sourcePath !== "string" || request.sourcePath.trim() === "") throw new Error("sourcePath is required");
  const ExcelJS = requireLibrary("exceljs", args["node-modules"]);
  const book = new ExcelJS.Workbook();
  process.stdout.write(`reading ${path.basename(request.sourcePath)}\n`);
  await book.xlsx.readFile(request.sourcePath);
  const sheets = [];
  book.eachSheet((sheet) => {
    const rows = [];
    for (let r = 1; r <= Math.min(sheet.rowCount, kRows); r += 1) {
      const row = sheet.getRow(r);
      const cells = [];
      for (let c = 1; c <= Math.min(sheet.columnCount, kColumns); c += 1) cells.push(displayText(row.getCell(c)));
      rows.push(cells);
    }
    sheets.push({ name: sheet.name, rowCount: sheet.rowCount, columnCount: sheet.columnCount, rows });
  });
  const tables = sheets
    .map((s) => `<h2>${escapeHtml(s.name)}</h2><table>${s.rows
      .map((row) => `<tr>${row.map((c) => `<td>${escapeHtml(c)}</td>`).join("")}</tr>`)
      .join("")}</table>`)
    .join("\n");
  fs.mkdirSync(args["out-dir"], { recursive: true });
  const htmlPath = path.join(args["out-dir"], "workbook-preview.html");
  fs.writeFileSync(htmlPath, `<!doctype html>\n<html><head><meta charset="utf-8"><style>table{border-collapse:collapse}td{border:1px solid #ccc;padding:2px 6px;font:13px sans-serif}</style></head><body>\n${tables}\n</body></html>\n`);
  process.stdout.write(`wrote ${htmlPath}\n`);
  return { workbookPreview: { sourcePath: request.sourcePath, htmlPath, sheets } };
});
