// Builds the page libraries that come from ES modules (three.js and Nuvra's own kits) into
// single classic scripts that define one global each, so a saved page can carry them inline.
//
//   node build_page_libraries.mjs <three folder> <kit folder> <page folder> <output folder>
//
// Each module becomes a function in a small table; its imports turn into reads of the modules
// it names and its export list into members of its export object. The forms handled are the
// ones these sources use: `import {…} from`, `import * as X from`, `export {…} [from]`,
// `export * from` and `export const|let|var|function|class`. Anything else is an error, so a
// new form in an updated source stops the build instead of producing a broken script.
import fs from "node:fs";
import path from "node:path";
import crypto from "node:crypto";

const [threeDir, kitDir, pageDir, outDir] = process.argv.slice(2);
if (!outDir) {
  console.error("usage: build_page_libraries.mjs <three> <kits> <pages> <out>");
  process.exit(2);
}

// Where a bare name points. "three" is either bundled (the three.js build itself) or taken
// from the page's THREE global (libraries that require three).
function resolver(threeExternal) {
  return (specifier, from) => {
    if (specifier === "three") return threeExternal ? { external: "THREE" } : path.join(threeDir, "three.module.js");
    if (specifier.startsWith("three/addons/")) return path.join(threeDir, "addons", specifier.slice(13));
    if (specifier.startsWith("nuvra/")) return path.join(kitDir, `nuvra-${specifier.slice(6)}.js`);
    if (specifier.startsWith(".")) return path.resolve(path.dirname(from), specifier);
    throw new Error(`${from}: cannot place the import "${specifier}"`);
  };
}

const bindings = (list) =>
  list.split(",").map((s) => s.trim()).filter(Boolean).map((s) => {
    const m = /^([\w$]+)(?:\s+as\s+([\w$]+))?$/.exec(s);
    if (!m) throw new Error(`cannot read the binding "${s}"`);
    return { local: m[1], exported: m[2] ?? m[1] };
  });

function transform(file, resolve, idOf) {
  let text = fs.readFileSync(file, "utf8");
  const tail = [];
  const dep = (specifier) => idOf(resolve(specifier, file));
  text = text.replace(/^import\s*\*\s*as\s+([\w$]+)\s+from\s*["']([^"']+)["']\s*;?/gm,
    (_, name, specifier) => `const ${name} = __load(${dep(specifier)});`);
  text = text.replace(/^import\s*\{([^}]*)\}\s*from\s*["']([^"']+)["']\s*;?/gm, (_, list, specifier) => {
    const names = bindings(list).map((b) => (b.local === b.exported ? b.local : `${b.local}: ${b.exported}`));
    return `const { ${names.join(", ")} } = __load(${dep(specifier)});`;
  });
  text = text.replace(/^export\s*\*\s*from\s*["']([^"']+)["']\s*;?/gm,
    (_, specifier) => `Object.assign(__exports, __load(${dep(specifier)}));`);
  text = text.replace(/^export\s*\{([^}]*)\}\s*from\s*["']([^"']+)["']\s*;?/gm, (_, list, specifier) => {
    const names = bindings(list).map((b) => `${b.exported}: __from.${b.local}`);
    return `{ const __from = __load(${dep(specifier)}); Object.assign(__exports, { ${names.join(", ")} }); }`;
  });
  text = text.replace(/^export\s*\{([^}]*)\}\s*;?/gm, (_, list) => {
    for (const b of bindings(list)) tail.push(`__exports.${b.exported} = ${b.local};`);
    return "";
  });
  text = text.replace(/^export\s+((?:async\s+)?function\*?|class|const|let|var)\s+([\w$]+)/gm, (_, kind, name) => {
    tail.push(`__exports.${name} = ${name};`);
    return `${kind} ${name}`;
  });
  const left = /^(import|export)\b.*$/m.exec(text);
  if (left) throw new Error(`${file}: unhandled module form: ${left[0].slice(0, 80)}`);
  if (/\bimport\.meta\b|\bimport\s*\(/.test(text)) throw new Error(`${file}: dynamic import or import.meta`);
  return `${text}\n${tail.join("\n")}\n`;
}

// One library: the entry modules whose exports together make the global (later ones add to
// earlier ones), with `omit` leaving names out of it.
function build({ global, entries, threeExternal, omit = [], note }) {
  const resolve = resolver(threeExternal);
  const ids = new Map();
  const bodies = [];
  const idOf = (target) => {
    if (typeof target === "object") return JSON.stringify(`external:${target.external}`);
    if (!ids.has(target)) {
      ids.set(target, ids.size);
      const body = transform(target, resolve, idOf);
      bodies.push(`${JSON.stringify(ids.get(target))}: function (__load, __exports) {\n"use strict";\n${body}}`);
    }
    return JSON.stringify(ids.get(target));
  };
  const entryIds = entries.map((e) => idOf(e));
  const needsThree = threeExternal
    ? `  if (!root.THREE) throw new Error("${global} needs three.js loaded first (window.THREE)");\n` +
      `  cache["external:THREE"] = root.THREE;\n`
    : "";
  return `/* ${global}: ${note} */
(function (root) {
  "use strict";
  var modules = {
${bodies.join(",\n")}
  };
  var cache = {};
  function __load(id) {
    if (Object.prototype.hasOwnProperty.call(cache, id)) return cache[id];
    var exports = (cache[id] = {});
    modules[id](__load, exports);
    return exports;
  }
${needsThree}  var api = {};
  [${entryIds.join(", ")}].forEach(function (id) { Object.assign(api, __load(id)); });
  ${JSON.stringify(omit)}.forEach(function (name) { delete api[name]; });
  root.${global} = Object.freeze(api);
})(typeof globalThis !== "undefined" ? globalThis : window);
`;
}

// The page form of a kit where pages use it differently from scenes, else the kit itself.
const kit = (name) => {
  const page = path.join(pageDir, `nuvra-${name}.page.js`);
  return fs.existsSync(page) ? page : path.join(kitDir, `nuvra-${name}.js`);
};
const libraries = [
  {
    file: "three@0.186.1.js", global: "THREE", threeExternal: false,
    entries: [path.join(threeDir, "three.module.js"), path.join(threeDir, "addons/controls/OrbitControls.js")],
    note: "three.js 0.186.1 with OrbitControls",
  },
  { file: "nuvra-figures@1.0.0.js", global: "NuvraFigures", entries: [kit("figures")], note: "Nuvra figures 1.0.0" },
  { file: "nuvra-motion@1.0.0.js", global: "NuvraMotion", entries: [kit("motion")], note: "Nuvra motion 1.0.0" },
  {
    file: "nuvra-mechanisms@1.2.0.js", global: "NuvraMechanisms", threeExternal: true,
    entries: [kit("mechanisms")], note: "Nuvra mechanisms 1.2.0",
  },
  // 1.1.0 had no finishing pass; pages pinned to it keep the API they were written against.
  {
    file: "nuvra-mechanisms@1.1.0.js", global: "NuvraMechanisms", threeExternal: true,
    entries: [kit("mechanisms")], omit: ["studioFinish"], note: "Nuvra mechanisms 1.1.0",
  },
  {
    file: "nuvra-objects@1.0.0.js", global: "NuvraObjects", threeExternal: true,
    entries: [kit("objects")], note: "Nuvra objects 1.0.0",
  },
  {
    file: "nuvra-models@1.0.0.js", global: "NuvraModels", threeExternal: true,
    entries: [path.join(pageDir, "nuvra-models.js")], note: "Nuvra models 1.0.0",
  },
];

fs.mkdirSync(outDir, { recursive: true });
const digests = {};
for (const library of libraries) {
  const text = build(library);
  const target = path.join(outDir, library.file);
  fs.writeFileSync(`${target}.tmp`, text);
  fs.renameSync(`${target}.tmp`, target);
  digests[library.file] = crypto.createHash("sha256").update(text).digest("hex");
}
process.stdout.write(JSON.stringify(digests));
