// Runs the classic scripts of a saved page in order, the way a browser would, in one global
// scope: `node run_page_scripts.mjs page.html`. Elements with `data-nuvra-model` are offered
// through a small `document.querySelectorAll`; what the page prints goes to standard output.
import fs from "node:fs";
import vm from "node:vm";

const html = fs.readFileSync(process.argv[2], "utf8");
const elements = [];
const scripts = [];
for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)) {
  const model = /data-nuvra-model="([^"]*)"/.exec(m[1]);
  if (model) {
    elements.push({ getAttribute: () => model[1], textContent: m[2] });
  } else {
    scripts.push(m[2]);
  }
}
globalThis.window = globalThis;
globalThis.document = {
  querySelectorAll: (selector) => (selector === "[data-nuvra-model]" ? elements : []),
};
for (const [index, code] of scripts.entries()) {
  vm.runInThisContext(code, { filename: `script-${index}.js` });
}
