// The figure kit: stick figures drawn as SVG markup, with a few poses and expressions.
const POSES = {
  stand: { arms: [[-18, 30], [18, 30]], legs: [[-12, 40], [12, 40]] },
  wave: { arms: [[-18, 30], [22, -20]], legs: [[-12, 40], [12, 40]] },
  cheer: { arms: [[-22, -20], [22, -20]], legs: [[-14, 40], [14, 40]] },
  walk: { arms: [[-14, 28], [14, 28]], legs: [[-18, 38], [10, 40]] },
};
const MOUTHS = {
  smile: "M -6 4 Q 0 10 6 4",
  neutral: "M -5 6 L 5 6",
  sad: "M -6 8 Q 0 2 6 8",
  surprised: "M -3 6 A 3 3 0 1 0 3 6 A 3 3 0 1 0 -3 6",
};

// Markup of one figure at (x, y), the top of its head, `scale` times 100 px tall.
export function stickFigure({ x = 0, y = 0, scale = 1, pose = "stand", expression = "smile", color = "#111", width = 3 } = {}) {
  const p = POSES[pose] ?? POSES.stand;
  const mouth = MOUTHS[expression] ?? MOUTHS.smile;
  const limb = ([dx, dy], ox, oy) => `<line x1="${ox}" y1="${oy}" x2="${ox + dx}" y2="${oy + dy}"/>`;
  return `<g transform="translate(${x} ${y}) scale(${scale})" stroke="${color}" stroke-width="${width}" fill="none" stroke-linecap="round">` +
    `<circle cx="0" cy="14" r="14"/><circle cx="-5" cy="11" r="1.5" fill="${color}"/><circle cx="5" cy="11" r="1.5" fill="${color}"/>` +
    `<path d="${mouth}" transform="translate(0 10)"/><line x1="0" y1="28" x2="0" y2="62"/>` +
    p.arms.map((a) => limb(a, 0, 36)).join("") + p.legs.map((l) => limb(l, 0, 62)).join("") + `</g>`;
}

export const poses = Object.keys(POSES);
export const expressions = Object.keys(MOUTHS);
