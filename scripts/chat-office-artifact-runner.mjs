// Document runner: reads a chat document or workbook source and writes the Word file with docx
// or the Excel file with exceljs.
//   node chat-office-artifact-runner.mjs --format docx|xlsx --input SOURCE --out FILE
// Prints {"sourceRunner": "docx" | "exceljs"}.
//
// A workbook description, when the source carries one, is {"sheets": [{"name", "columns",
// "rows"}]}. A column is its header text or an object named by its "label", "header", "title",
// "name" or "key"; a row is an array of cells, or an object of cells by column "key". A text
// cell that starts with "=" is a formula. Without one the sections become a two-column sheet.
import { list, parseArgs, readSource, requireLibrary, run, text, writeOutput } from "./chat-office-runner-lib.mjs";

async function writeDocx(source) {
  const docx = requireLibrary("docx");
  const { Document, HeadingLevel, Packer, Paragraph } = docx;
  const children = [new Paragraph({ text: text(source.title), heading: HeadingLevel.TITLE })];
  for (const section of list(source.sections)) {
    if (text(section.title)) {
      children.push(new Paragraph({ text: text(section.title), heading: HeadingLevel.HEADING_1 }));
    }
    for (const bullet of list(section.bullets)) {
      if (typeof bullet === "string" && bullet.trim() !== "") {
        children.push(new Paragraph({ text: bullet, bullet: { level: 0 } }));
      }
    }
  }
  const document = new Document({
    creator: "Nuvra",
    title: text(source.title),
    sections: [{ children }],
  });
  return Packer.toBuffer(document);
}

function cellValue(value) {
  if (typeof value === "string" && value.startsWith("=") && value.length > 1) {
    return { formula: value.slice(1) };
  }
  if (typeof value === "string" || typeof value === "number" || typeof value === "boolean") return value;
  if (value === null || value === undefined) return null;
  return JSON.stringify(value);
}

const blank = (value) => typeof value !== "string" || value.trim() === "";

function columnHeader(column) {
  if (typeof column === "string") return column;
  if (column === null || typeof column !== "object") return "";
  for (const key of ["label", "header", "title", "name", "key"]) {
    if (!blank(column[key])) return column[key];
  }
  return "";
}

const columnKey = (column) =>
  column !== null && typeof column === "object" && typeof column.key === "string" ? column.key.trim() : "";

// An object row holds its cells under the columns' keys.
function rowCells(row, columns) {
  if (Array.isArray(row)) return row;
  if (row === null || typeof row !== "object") return [row];
  return columns.map((column) => {
    const key = columnKey(column);
    return key !== "" && Object.hasOwn(row, key) ? row[key] : null;
  });
}

// Excel refuses sheet names over 31 characters, with []:*?/\ in them, or used twice.
function sheetName(wanted, index, taken) {
  let name = text(wanted).replace(/[[\]:*?/\\]/g, " ").trim().slice(0, 31);
  if (name === "") name = `Sheet${index + 1}`;
  let unique = name;
  for (let n = 2; taken.has(unique.toLowerCase()); n += 1) unique = `${name.slice(0, 27)} (${n})`;
  taken.add(unique.toLowerCase());
  return unique;
}

async function writeXlsx(source) {
  const ExcelJS = requireLibrary("exceljs");
  const book = new ExcelJS.Workbook();
  book.creator = "Nuvra";
  book.title = text(source.title);
  const taken = new Set();
  const described = source.workbook && typeof source.workbook === "object" ? list(source.workbook.sheets) : [];
  if (source.workbook !== undefined && described.length === 0) {
    throw new Error('the workbook needs at least one sheet in "sheets"');
  }
  described.forEach((sheet, index) => {
    const ws = book.addWorksheet(sheetName(sheet && sheet.name, index, taken));
    const columns = list(sheet && sheet.columns);
    if (columns.length > 0) {
      const header = ws.addRow(columns.map(columnHeader));
      header.font = { bold: true };
    }
    for (const row of list(sheet && sheet.rows)) ws.addRow(rowCells(row, columns).map(cellValue));
  });
  if (described.length === 0) {
    const ws = book.addWorksheet(sheetName(source.title, 0, taken));
    ws.addRow([text(source.title)]).font = { bold: true, size: 14 };
    for (const section of list(source.sections)) {
      const bullets = list(section.bullets).filter((b) => typeof b === "string");
      if (bullets.length === 0) ws.addRow([text(section.title), ""]);
      bullets.forEach((b, i) => ws.addRow([i === 0 ? text(section.title) : "", b]));
    }
    ws.getColumn(1).width = 28;
    ws.getColumn(2).width = 80;
  }
  return book.xlsx.writeBuffer();
}

run(async () => {
  const args = parseArgs(process.argv.slice(2), ["format", "input", "out"]);
  if (args.format === "docx") {
    const source = readSource(args.input, "nuvra.chat.document.source");
    writeOutput(args.out, await writeDocx(source));
    return { sourceRunner: "docx" };
  }
  if (args.format === "xlsx") {
    const source = readSource(args.input, "nuvra.chat.workbook.source");
    writeOutput(args.out, Buffer.from(await writeXlsx(source)));
    return { sourceRunner: "exceljs" };
  }
  throw new Error(`unsupported format ${args.format}`);
});
