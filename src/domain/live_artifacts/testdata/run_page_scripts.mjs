// Runs the classic scripts of a saved page in order, the way a browser would, in one global
// scope: `node run_page_scripts.mjs page.html`. The inline libraries run first without a
// document (as in a worker: they must not need one to load); the page's own scripts then see
// a small `document.querySelectorAll` that offers the elements with `data-nuvra-model`. What
// the page prints goes to standard output.
import fs from "node:fs";
import vm from "node:vm";

const html = fs.readFileSync(process.argv[2], "utf8");
const elements = [];
const libraries = [];
const scripts = [];
for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)) {
  const model = /data-nuvra-model="([^"]*)"/.exec(m[1]);
  if (model) {
    elements.push({ getAttribute: () => model[1], textContent: m[2] });
  } else {
    (/data-nuvra-lib-inlined=/.test(m[1]) ? libraries : scripts).push(m[2]);
  }
}
globalThis.window = globalThis;
for (const [index, code] of libraries.entries()) {
  vm.runInThisContext(code, { filename: `library-${index}.js` });
}
globalThis.document = {
  querySelectorAll: (selector) => (selector === "[data-nuvra-model]" ? elements : []),
};
for (const [index, code] of scripts.entries()) {
  vm.runInThisContext(code, { filename: `script-${index}.js` });
}
