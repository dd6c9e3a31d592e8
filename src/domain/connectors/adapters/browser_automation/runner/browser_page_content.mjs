// The page-content window of the headless runner: a slice of the page text for paging.
const DEFAULT_SIZE = 8000;
const MIN_SIZE = 512;

// Only a JSON number counts: null, a text or a boolean takes the default.
function option(value, fallback) {
  return typeof value === "number" && Number.isFinite(value) ? Math.trunc(value) : fallback;
}

export function pageContentWindow(text, options = {}) {
  const source = typeof text === "string" ? text : "";
  const offset = Math.min(Math.max(option(options.offset, 0), 0), source.length);
  const size = Math.min(Math.max(option(options.maxChars, DEFAULT_SIZE), MIN_SIZE), DEFAULT_SIZE);
  const content = source.slice(offset, offset + size);
  const truncated = offset + content.length < source.length;
  return {
    content,
    offset,
    length: content.length,
    totalChars: source.length,
    truncated,
    nextOffset: truncated ? offset + content.length : null,
  };
}
