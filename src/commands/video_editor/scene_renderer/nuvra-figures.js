// The figure kit: stick figures drawn as SVG markup from a skeleton with fixed proportions,
// named poses, blending and timing, walk and run cycles, faces and speech bubbles. Angles are
// degrees from straight down (limbs) or upright (torso, head); positive turns clockwise.

export const POSE_KEYS = Object.freeze([
  "torso", "head",
  "leftUpperArm", "leftForearm", "rightUpperArm", "rightForearm",
  "leftThigh", "leftShin", "rightThigh", "rightShin",
  "lift",
]);

const pose = (torso, head, lua, lfa, rua, rfa, lt, ls, rt, rs, lift = 0) => Object.freeze({
  torso, head, leftUpperArm: lua, leftForearm: lfa, rightUpperArm: rua, rightForearm: rfa,
  leftThigh: lt, leftShin: ls, rightThigh: rt, rightShin: rs, lift,
});

export const POSES = Object.freeze({
  stand: pose(0, 0, 10, 5, -10, -5, 4, 0, -4, 0),
  wave: pose(0, 5, 10, 5, -150, -170, 4, 0, -4, 0),
  point: pose(0, -5, 10, 5, -90, -90, 4, 0, -4, 0),
  scold: pose(5, 10, 10, 5, -120, -160, 4, 0, -4, 0),
  handsOnHips: pose(0, 0, 45, -45, -45, 45, 8, 0, -8, 0),
  armsCrossed: pose(0, 0, 20, 110, -20, -110, 4, 0, -4, 0),
  shrug: pose(0, 10, 60, -40, -60, 40, 4, 0, -4, 0),
  think: pose(0, 10, 10, 5, -30, -150, 4, 0, -4, 0),
  cheer: pose(0, -5, 150, 170, -150, -170, 12, 0, -12, 0, 4),
  sad: pose(15, 25, 5, 0, -5, 0, 3, 0, -3, 0),
  crouch: pose(25, -10, 30, 60, -30, -60, 80, -90, -70, 80, -30),
  kneel: pose(0, 0, 10, 5, -10, -5, 90, -90, 0, -90, -25),
  pickUp: pose(70, -40, 70, 10, 60, 10, 20, -10, -20, 10, -10),
  sit: pose(0, 0, 20, 40, -20, -40, 90, -90, 90, -90, -30),
  hug: pose(0, 0, -70, -60, 70, 60, 4, 0, -4, 0),
  jump: pose(-5, -10, 160, 170, -160, -170, 30, -60, -30, 60, 30),
  lie: pose(90, 90, 90, 90, 90, 90, 90, 90, 90, 90, -60),
});

const lerp = (a, b, t) => a + (b - a) * t;

// `a` turned towards `b` by share `t`, key by key.
export function blendPoses(a, b, t) {
  const out = {};
  for (const key of POSE_KEYS) out[key] = lerp(a?.[key] ?? 0, b?.[key] ?? 0, t);
  return out;
}

const named = (p) => (typeof p === "string" ? POSES[p] ?? POSES.stand : p ?? POSES.stand);
const smoothstep = (t) => t * t * (3 - 2 * t);

// The pose at `time` of keys [{ at, pose }] in time order, eased between neighbours.
export function poseAt(keys, time) {
  if (!keys?.length) return { ...POSES.stand };
  const sorted = [...keys].sort((a, b) => a.at - b.at);
  if (time <= sorted[0].at) return { ...named(sorted[0].pose) };
  for (let i = 1; i < sorted.length; i++) {
    if (time < sorted[i].at) {
      const span = sorted[i].at - sorted[i - 1].at;
      const t = span > 0 ? (time - sorted[i - 1].at) / span : 1;
      return blendPoses(named(sorted[i - 1].pose), named(sorted[i].pose), smoothstep(t));
    }
  }
  return { ...named(sorted[sorted.length - 1].pose) };
}

// The walk (or run) cycle at `phase` (one cycle per unit).
export function walkPose(phase, { run = false } = {}) {
  const a = 2 * Math.PI * phase;
  const swing = run ? 45 : 25;
  const s = Math.sin(a);
  const bend = (v) => Math.max(0, v);
  return {
    torso: run ? 12 : 3,
    head: run ? -6 : 0,
    leftUpperArm: -s * swing,
    leftForearm: -s * swing - (run ? 70 : 15),
    rightUpperArm: s * swing,
    rightForearm: s * swing + (run ? 70 : 15),
    leftThigh: s * swing,
    leftShin: s * swing - bend(-Math.cos(a)) * (run ? 80 : 35),
    rightThigh: -s * swing,
    rightShin: -s * swing - bend(Math.cos(a)) * (run ? 80 : 35),
    lift: Math.abs(Math.cos(a)) * (run ? 8 : 3),
  };
}

export const EXPRESSIONS = Object.freeze({
  neutral: { mouth: "M -5 6 L 5 6", brows: null, tears: false, eyes: "open" },
  happy: { mouth: "M -6 4 Q 0 10 6 4", brows: null, tears: false, eyes: "open" },
  laugh: { mouth: "M -6 3 Q 0 13 6 3 Z", brows: null, tears: false, eyes: "closed" },
  sad: { mouth: "M -6 9 Q 0 3 6 9", brows: "sad", tears: false, eyes: "open" },
  cry: { mouth: "M -6 9 Q 0 3 6 9", brows: "sad", tears: true, eyes: "closed" },
  angry: { mouth: "M -6 8 Q 0 4 6 8", brows: "angry", tears: false, eyes: "open" },
  surprised: { mouth: "M -3 7 A 3 3 0 1 0 3 7 A 3 3 0 1 0 -3 7", brows: "up", tears: false, eyes: "wide" },
  worried: { mouth: "M -6 7 Q -3 5 0 7 Q 3 9 6 7", brows: "sad", tears: false, eyes: "open" },
  sleepy: { mouth: "M -3 7 L 3 7", brows: null, tears: false, eyes: "closed" },
});

// Bone lengths as shares of the figure's height.
const BUILDS = {
  adult: { head: 0.13, torso: 0.3, upperArm: 0.17, forearm: 0.15, thigh: 0.24, shin: 0.23 },
  child: { head: 0.18, torso: 0.28, upperArm: 0.15, forearm: 0.13, thigh: 0.2, shin: 0.19 },
};

const rad = (deg) => (deg * Math.PI) / 180;
const f = (n) => Math.round(n * 100) / 100;

function face(expression, r, color) {
  const e = EXPRESSIONS[expression] ?? EXPRESSIONS.neutral;
  const k = r / 14;
  let out = `<g transform="scale(${f(k)})">`;
  if (e.eyes === "closed") {
    out += `<path d="M -7 -2 Q -5 0 -3 -2 M 3 -2 Q 5 0 7 -2" stroke="${color}" fill="none"/>`;
  } else {
    const er = e.eyes === "wide" ? 2.2 : 1.5;
    out += `<circle cx="-5" cy="-2" r="${er}" fill="${color}" stroke="none"/><circle cx="5" cy="-2" r="${er}" fill="${color}" stroke="none"/>`;
  }
  if (e.brows === "sad") out += `<path d="M -8 -6 L -3 -8 M 3 -8 L 8 -6" stroke="${color}"/>`;
  if (e.brows === "angry") out += `<path d="M -8 -8 L -3 -5 M 3 -5 L 8 -8" stroke="${color}"/>`;
  if (e.brows === "up") out += `<path d="M -8 -8 Q -5 -10 -2 -8 M 2 -8 Q 5 -10 8 -8" stroke="${color}" fill="none"/>`;
  if (e.tears) out += `<path d="M -6 1 q -1 3 0 4 q 1 -1 0 -4 M 6 1 q -1 3 0 4 q 1 -1 0 -4" fill="#4aa3ff" stroke="none"/>`;
  out += `<path d="${e.mouth}" stroke="${color}" fill="${e.mouth.endsWith("Z") ? color : "none"}"/></g>`;
  return out;
}

// SVG markup of one figure standing on (x, y): `height` pixels tall, in an adult or child build.
export function createFigure({
  x = 0, y = 0, height = 160, build = "adult", pose: p = "stand", expression = "neutral",
  color = "#1f2328", strokeWidth, facing = 1,
} = {}) {
  const b = BUILDS[build] ?? BUILDS.adult;
  const q = { ...POSES.stand, ...named(p) };
  const L = (share) => share * height;
  const width = strokeWidth ?? Math.max(1.5, height / 40);
  const hip = [0, -(L(b.thigh) + L(b.shin)) - q.lift];
  const torsoAngle = rad(q.torso);
  const neck = [hip[0] + Math.sin(torsoAngle) * L(b.torso), hip[1] - Math.cos(torsoAngle) * L(b.torso)];
  const headR = L(b.head) / 2;
  const headAngle = rad(q.torso + q.head * 0.3);
  const head = [neck[0] + Math.sin(headAngle) * headR, neck[1] - Math.cos(headAngle) * headR];
  const shoulder = [lerp(hip[0], neck[0], 0.9), lerp(hip[1], neck[1], 0.9)];
  const limb = (from, a1, l1, a2, l2) => {
    const j = [from[0] + Math.sin(rad(a1)) * l1, from[1] + Math.cos(rad(a1)) * l1];
    const e = [j[0] + Math.sin(rad(a2)) * l2, j[1] + Math.cos(rad(a2)) * l2];
    return `<polyline points="${f(from[0])},${f(from[1])} ${f(j[0])},${f(j[1])} ${f(e[0])},${f(e[1])}"/>`;
  };
  return (
    `<g transform="translate(${f(x)} ${f(y)}) scale(${facing < 0 ? -1 : 1} 1)" stroke="${color}" ` +
    `stroke-width="${f(width)}" fill="none" stroke-linecap="round" stroke-linejoin="round">` +
    limb(hip, q.leftThigh, L(b.thigh), q.leftShin, L(b.shin)) +
    limb(hip, q.rightThigh, L(b.thigh), q.rightShin, L(b.shin)) +
    `<line x1="${f(hip[0])}" y1="${f(hip[1])}" x2="${f(neck[0])}" y2="${f(neck[1])}"/>` +
    limb(shoulder, q.leftUpperArm, L(b.upperArm), q.leftForearm, L(b.forearm)) +
    limb(shoulder, q.rightUpperArm, L(b.upperArm), q.rightForearm, L(b.forearm)) +
    `<g transform="translate(${f(head[0])} ${f(head[1])})"><circle r="${f(headR)}" fill="#fff"/>` +
    face(expression, headR, color) + `</g></g>`
  );
}

const escapeXml = (text) =>
  String(text).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&apos;" })[c]);

// SVG markup of a rounded speech bubble whose tail points at (x, y).
export function speechBubble({
  x = 0, y = 0, text = "", width = 180, fontSize = 16, dx = 20, dy = -70, fill = "#fff",
  color = "#1f2328", font = "sans-serif", reveal = 1,
} = {}) {
  const chars = Array.from(String(text));
  const shown = chars.slice(0, Math.round(Math.min(1, Math.max(0, reveal)) * chars.length));
  const perLine = Math.max(1, Math.floor(width / (fontSize * 0.6)));
  const lines = [];
  for (let i = 0; i < Math.max(1, shown.length); i += perLine) lines.push(shown.slice(i, i + perLine).join(""));
  const h = lines.length * fontSize * 1.3 + fontSize;
  const bx = x + dx;
  const by = y + dy - h;
  return (
    `<g><path d="M ${f(x)} ${f(y)} L ${f(bx + 12)} ${f(by + h)} L ${f(bx + 32)} ${f(by + h)} Z" fill="${fill}" stroke="${color}"/>` +
    `<rect x="${f(bx)}" y="${f(by)}" width="${f(width)}" height="${f(h)}" rx="${f(fontSize * 0.8)}" fill="${fill}" stroke="${color}"/>` +
    lines.map((line, i) =>
      `<text x="${f(bx + fontSize / 2)}" y="${f(by + fontSize * (1.3 * (i + 1)))}" font-size="${fontSize}" ` +
      `font-family="${escapeXml(font)}" fill="${color}">${escapeXml(line)}</text>`).join("") +
    `</g>`
  );
}
