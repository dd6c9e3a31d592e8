// The model kit for pages: binary glTF models that the page carries, loaded into three.js.
// A model is carried as an element whose `data-nuvra-model` names its path in the project and
// whose text is the file in base64 (the saved page puts it there); `load` finds it by its
// file name, or by the whole path, and resolves to the glTF loader's result.
import { GLTFLoader } from "three/addons/loaders/GLTFLoader.js";

const fileName = (p) => String(p).split(/[\\/]/).pop();

function decodeBase64(text) {
  const clean = String(text).replace(/\s+/g, "");
  if (typeof atob === "function") {
    const raw = atob(clean);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i += 1) bytes[i] = raw.charCodeAt(i);
    return bytes.buffer;
  }
  const bytes = Uint8Array.from(Buffer.from(clean, "base64"));
  return bytes.buffer;
}

// The carried bytes of the model called `name`, or null when the page has none.
export function carried(name) {
  if (typeof document === "undefined" || !document.querySelectorAll) return null;
  for (const element of document.querySelectorAll("[data-nuvra-model]")) {
    const where = element.getAttribute("data-nuvra-model");
    if (where !== name && fileName(where) !== name) continue;
    const text = (element.textContent || "").trim();
    if (text) return decodeBase64(text);
  }
  return null;
}

// Parses glTF bytes (an ArrayBuffer of a .glb) into the loader's result.
export function parse(buffer) {
  return new Promise((resolve, reject) => {
    new GLTFLoader().parse(buffer, "", resolve, (error) =>
      reject(error instanceof Error ? error : new Error(String(error))));
  });
}

// The model `name` ("cup.glb" or "Work/cup/cup.glb"): add `result.scene` to a scene.
export function load(name) {
  const bytes = carried(name);
  if (!bytes) return Promise.reject(new Error(`NuvraModels: the page carries no model named ${name}`));
  return parse(bytes);
}
