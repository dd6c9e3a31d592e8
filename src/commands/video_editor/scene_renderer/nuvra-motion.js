// The motion kit: easings, blending, staggers, paths, typed text and timelines that take the
// frame time as input. Only playInPage reads a clock, for pages outside the renderer.

const c1 = 1.70158;
const c2 = c1 * 1.525;
const c3 = c1 + 1;
const c4 = (2 * Math.PI) / 3;

function outBounce(t) {
  const n1 = 7.5625;
  const d1 = 2.75;
  if (t < 1 / d1) return n1 * t * t;
  if (t < 2 / d1) return n1 * (t -= 1.5 / d1) * t + 0.75;
  if (t < 2.5 / d1) return n1 * (t -= 2.25 / d1) * t + 0.9375;
  return n1 * (t -= 2.625 / d1) * t + 0.984375;
}

// A CSS cubic-bezier easing: x(s) is solved for s by Newton steps, then bisection.
export function cubicBezier(x1, y1, x2, y2) {
  const at = (a, b, s) => 3 * a * s * (1 - s) * (1 - s) + 3 * b * s * s * (1 - s) + s * s * s;
  const slope = (a, b, s) => 3 * a * (1 - s) * (1 - s) + 6 * (b - a) * s * (1 - s) + 3 * (1 - b) * s * s;
  return (t) => {
    if (t <= 0) return 0;
    if (t >= 1) return 1;
    let s = t;
    for (let i = 0; i < 8; i++) {
      const d = slope(x1, x2, s);
      if (Math.abs(d) < 1e-6) break;
      const next = s - (at(x1, x2, s) - t) / d;
      if (next < 0 || next > 1) break;
      s = next;
    }
    if (Math.abs(at(x1, x2, s) - t) > 1e-5) {
      let lo = 0;
      let hi = 1;
      for (let i = 0; i < 40; i++) {
        s = (lo + hi) / 2;
        if (at(x1, x2, s) < t) lo = s;
        else hi = s;
      }
    }
    return at(y1, y2, s);
  };
}

export const EASINGS = Object.freeze({
  linear: (t) => t,
  inQuad: (t) => t * t,
  outQuad: (t) => 1 - (1 - t) * (1 - t),
  inOutQuad: (t) => (t < 0.5 ? 2 * t * t : 1 - Math.pow(-2 * t + 2, 2) / 2),
  inCubic: (t) => t * t * t,
  outCubic: (t) => 1 - Math.pow(1 - t, 3),
  inOutCubic: (t) => (t < 0.5 ? 4 * t * t * t : 1 - Math.pow(-2 * t + 2, 3) / 2),
  inQuart: (t) => t * t * t * t,
  outQuart: (t) => 1 - Math.pow(1 - t, 4),
  inOutQuart: (t) => (t < 0.5 ? 8 * t * t * t * t : 1 - Math.pow(-2 * t + 2, 4) / 2),
  inExpo: (t) => (t === 0 ? 0 : Math.pow(2, 10 * t - 10)),
  outExpo: (t) => (t === 1 ? 1 : 1 - Math.pow(2, -10 * t)),
  inOutExpo: (t) =>
    t === 0 ? 0 : t === 1 ? 1 : t < 0.5 ? Math.pow(2, 20 * t - 10) / 2 : (2 - Math.pow(2, -20 * t + 10)) / 2,
  inBack: (t) => c3 * t * t * t - c1 * t * t,
  outBack: (t) => 1 + c3 * Math.pow(t - 1, 3) + c1 * Math.pow(t - 1, 2),
  inOutBack: (t) =>
    t < 0.5
      ? (Math.pow(2 * t, 2) * ((c2 + 1) * 2 * t - c2)) / 2
      : (Math.pow(2 * t - 2, 2) * ((c2 + 1) * (t * 2 - 2) + c2) + 2) / 2,
  outElastic: (t) => (t === 0 ? 0 : t === 1 ? 1 : Math.pow(2, -10 * t) * Math.sin((t * 10 - 0.75) * c4) + 1),
  outBounce,
  inBounce: (t) => 1 - outBounce(1 - t),
  crisp: cubicBezier(0.2, 0, 0, 1),
  smooth: cubicBezier(0.45, 0, 0.55, 1),
  bouncy: cubicBezier(0.34, 1.56, 0.64, 1),
});

const clamp01 = (t) => Math.min(1, Math.max(0, t));

function easingOf(spec) {
  if (typeof spec === "function") return spec;
  if (spec == null) return EASINGS.linear;
  const named = EASINGS[spec];
  if (named) return named;
  const m = /^\s*cubic-bezier\(\s*([^,]+),\s*([^,]+),\s*([^,]+),\s*([^)]+)\)\s*$/i.exec(String(spec));
  if (m) {
    const n = m.slice(1).map(Number);
    if (n.every(Number.isFinite)) return cubicBezier(...n);
  }
  throw new Error(`unknown easing: ${spec}`);
}

// The eased value of progress `t` (clamped to 0..1) for a name, a CSS text or a function.
export function ease(spec, t) {
  return easingOf(spec)(clamp01(t));
}

function parseColour(text) {
  const m = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(text);
  if (!m) return null;
  const hex = m[1].length === 3 ? [...m[1]].map((c) => c + c).join("") : m[1];
  return [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16));
}

// Numbers, "#rgb"/"#rrggbb" colours and equal-length arrays blended at `t`.
export function mix(a, b, t) {
  if (typeof a === "number" && typeof b === "number") return a + (b - a) * t;
  if (Array.isArray(a) && Array.isArray(b) && a.length === b.length) return a.map((v, i) => mix(v, b[i], t));
  if (typeof a === "string" && typeof b === "string") {
    const ca = parseColour(a);
    const cb = parseColour(b);
    if (ca && cb) {
      return "#" + ca.map((v, i) => Math.round(v + (cb[i] - v) * t).toString(16).padStart(2, "0")).join("");
    }
  }
  return t < 1 ? a : b;
}

// The delay of item `index` of `count`: from "start", "end", "center" or a given index.
export function stagger(index, count, each = 0.08, from = "start") {
  let origin = 0;
  if (from === "end") origin = count - 1;
  else if (from === "center") origin = (count - 1) / 2;
  else if (typeof from === "number") origin = from;
  return Math.abs(index - origin) * each;
}

// The point at share `t` of a polyline's length, with the heading of its segment in radians.
export function along(points, t) {
  if (!points.length) return { x: 0, y: 0, angle: 0 };
  const lengths = [];
  let total = 0;
  for (let i = 1; i < points.length; i++) {
    const l = Math.hypot(points[i][0] - points[i - 1][0], points[i][1] - points[i - 1][1]);
    lengths.push(l);
    total += l;
  }
  if (total === 0) return { x: points[0][0], y: points[0][1], angle: 0 };
  let left = clamp01(t) * total;
  for (let i = 0; i < lengths.length; i++) {
    if (left <= lengths[i] || i === lengths.length - 1) {
      const [ax, ay] = points[i];
      const [bx, by] = points[i + 1];
      const s = lengths[i] === 0 ? 0 : Math.min(1, left / lengths[i]);
      return { x: ax + (bx - ax) * s, y: ay + (by - ay) * s, angle: Math.atan2(by - ay, bx - ax) };
    }
    left -= lengths[i];
  }
  return { x: points[0][0], y: points[0][1], angle: 0 };
}

function characters(text) {
  if (typeof Intl !== "undefined" && Intl.Segmenter) {
    return [...new Intl.Segmenter(undefined, { granularity: "grapheme" }).segment(text)].map((s) => s.segment);
  }
  return Array.from(text);
}

// The first share `t` of a text's characters (a Chinese character or an emoji counts as one).
export function typed(text, t) {
  const chars = characters(String(text));
  return chars.slice(0, Math.round(clamp01(t) * chars.length)).join("");
}

const TRANSFORM_KEYS = new Set(["x", "y", "scale", "scaleX", "scaleY", "rotate"]);
const UNITLESS = new Set(["opacity", "zIndex", "fontWeight", "lineHeight", "flexGrow", "flexShrink", "order"]);

function isElement(target) {
  return typeof Element !== "undefined" && target instanceof Element;
}

function readBase(target, key) {
  if (isElement(target)) {
    if (TRANSFORM_KEYS.has(key)) return key.startsWith("scale") ? 1 : 0;
    const v = target.style[key];
    const n = parseFloat(v);
    return Number.isFinite(n) ? n : v;
  }
  return target[key];
}

function applyValues(target, values, units) {
  if (!isElement(target)) {
    Object.assign(target, values);
    return;
  }
  const state = target.__nuvraTransform ?? (target.__nuvraTransform = { x: 0, y: 0, scale: 1, scaleX: 1, scaleY: 1, rotate: 0 });
  let transformed = false;
  for (const [key, value] of Object.entries(values)) {
    if (TRANSFORM_KEYS.has(key)) {
      state[key] = value;
      transformed = true;
    } else if (typeof value === "number" && !UNITLESS.has(key)) {
      target.style[key] = `${value}${units[key] ?? "px"}`;
    } else {
      target.style[key] = String(value);
    }
  }
  if (transformed) {
    target.style.transform =
      `translate(${state.x}px, ${state.y}px) rotate(${state.rotate}deg) ` +
      `scale(${state.scale * state.scaleX}, ${state.scale * state.scaleY})`;
  }
}

// Tweens placed in time; seek(seconds) sets every animated value from scratch.
export function timeline({ repeat = false } = {}) {
  const tweens = [];
  const calls = [];
  const bases = new Map();
  let end = 0;
  let previousEnd = 0;
  let lastSeek = -Infinity;

  const api = {
    to(target, values, { at, duration = 0.6, ease: easing = "outCubic", from, unit } = {}) {
      const start = at ?? previousEnd;
      const fn = easingOf(easing);
      for (const key of Object.keys(values)) {
        tweens.push({ target, key, start, duration, ease: fn, to: values[key], from: from?.[key], unit, order: tweens.length });
      }
      previousEnd = start + duration;
      end = Math.max(end, previousEnd);
      return api;
    },
    staggerTo(targets, values, { each = 0.08, at, from = "start", ...rest } = {}) {
      const list = Array.from(targets);
      const start = at ?? previousEnd;
      let last = start;
      list.forEach((target, i) => {
        api.to(target, values, { ...rest, at: start + stagger(i, list.length, each, from) });
        last = Math.max(last, previousEnd);
      });
      previousEnd = last;
      return api;
    },
    call(time, fn) {
      calls.push({ time, fn });
      end = Math.max(end, time);
      return api;
    },
    get duration() {
      return end;
    },
    seek(seconds) {
      let t = seconds;
      if (repeat && end > 0) t = ((t % end) + end) % end;
      const groups = new Map();
      for (const tween of tweens) {
        if (!bases.has(tween.target)) bases.set(tween.target, {});
        const base = bases.get(tween.target);
        if (!(tween.key in base)) base[tween.key] = readBase(tween.target, tween.key);
        const id = groups.get(tween.target) ?? new Map();
        groups.set(tween.target, id);
        if (!id.has(tween.key)) id.set(tween.key, []);
        id.get(tween.key).push(tween);
      }
      for (const [target, keys] of groups) {
        const values = {};
        const units = {};
        for (const [key, list] of keys) {
          list.sort((a, b) => a.start - b.start || a.order - b.order);
          let value = bases.get(target)[key];
          for (const tween of list) {
            if (t < tween.start) break;
            const origin = tween.from ?? value;
            const p = tween.duration > 0 ? clamp01((t - tween.start) / tween.duration) : 1;
            value = mix(origin, tween.to, tween.ease(p));
            if (tween.unit) units[key] = tween.unit;
          }
          values[key] = value;
        }
        applyValues(target, values, units);
      }
      for (const call of calls) {
        if (call.time <= t && (call.time > lastSeek || t < lastSeek)) call.fn(t);
      }
      lastSeek = t;
      return api;
    },
  };
  return api;
}

// Plays a timeline in a live page with the browser clock; gives a function that stops it.
export function playInPage(tl, { loop = true } = {}) {
  const started = performance.now();
  let handle = 0;
  const step = () => {
    let t = (performance.now() - started) / 1000;
    if (loop && tl.duration > 0) t %= tl.duration;
    tl.seek(t);
    if (loop || t < tl.duration) handle = requestAnimationFrame(step);
  };
  handle = requestAnimationFrame(step);
  return () => cancelAnimationFrame(handle);
}
