// The object kit for three.js explainer scenes: everyday objects, each with one set(value)
// that drives what changes, and a mannequin that takes the figure kit's poses.
import * as THREE from "three";
import { POSES, POSE_KEYS } from "nuvra/figures";

export const OBJECT_PALETTE = Object.freeze({
  glass: 0xdfefff,
  metal: 0xaab2bc,
  dark: 0x2b2f36,
  warm: 0xffd36b,
  positive: 0xe4572e,
  negative: 0x2e86de,
  charge: 0x3ecf6e,
  liquid: 0x4aa3ff,
  skin: 0xd9c2a7,
});

const clamp01 = (t) => Math.min(1, Math.max(0, t));
const std = (color, extra = {}) => new THREE.MeshStandardMaterial({ color, roughness: 0.5, ...extra });

// A bulb whose glass and filament glow with set(level), 0 .. 1.
export function lightBulb({ radius = 0.5 } = {}) {
  const group = new THREE.Group();
  const glassMaterial = std(OBJECT_PALETTE.glass, { transparent: true, opacity: 0.45, emissive: OBJECT_PALETTE.warm, emissiveIntensity: 0 });
  const glass = new THREE.Mesh(new THREE.SphereGeometry(radius, 32, 24), glassMaterial);
  const base = new THREE.Mesh(new THREE.CylinderGeometry(radius * 0.45, radius * 0.4, radius * 0.6, 24), std(OBJECT_PALETTE.metal, { metalness: 0.8 }));
  base.position.y = -radius * 1.1;
  const filamentMaterial = std(OBJECT_PALETTE.dark, { emissive: OBJECT_PALETTE.warm, emissiveIntensity: 0 });
  const filament = new THREE.Mesh(new THREE.TorusGeometry(radius * 0.25, radius * 0.03, 8, 24, Math.PI), filamentMaterial);
  const light = new THREE.PointLight(OBJECT_PALETTE.warm, 0, radius * 12);
  group.add(glass, base, filament, light);
  const set = (level) => {
    const l = clamp01(level);
    glassMaterial.emissiveIntensity = l * 0.9;
    filamentMaterial.emissiveIntensity = l * 3;
    light.intensity = l * 4;
  };
  set(0);
  return { group, set, parts: { glass, base, filament, light } };
}

// A cell whose charge bar drains with set(charge), 0 .. 1; the bar turns red when low.
export function battery({ height = 1.2, radius = 0.3 } = {}) {
  const group = new THREE.Group();
  const shell = new THREE.Mesh(new THREE.CylinderGeometry(radius, radius, height, 32), std(OBJECT_PALETTE.dark, { transparent: true, opacity: 0.5 }));
  const cap = new THREE.Mesh(new THREE.CylinderGeometry(radius * 0.35, radius * 0.35, height * 0.08, 24), std(OBJECT_PALETTE.metal, { metalness: 0.8 }));
  cap.position.y = height * 0.54;
  const barMaterial = std(OBJECT_PALETTE.charge, { emissive: OBJECT_PALETTE.charge, emissiveIntensity: 0.3 });
  const bar = new THREE.Mesh(new THREE.CylinderGeometry(radius * 0.85, radius * 0.85, 1, 32), barMaterial);
  group.add(shell, cap, bar);
  const set = (charge) => {
    const c = clamp01(charge);
    const h = Math.max(0.001, c * height * 0.94);
    bar.scale.y = h;
    bar.position.y = -height * 0.47 + h / 2;
    const color = new THREE.Color(OBJECT_PALETTE.positive).lerp(new THREE.Color(OBJECT_PALETTE.charge), clamp01((c - 0.1) / 0.4));
    barMaterial.color.copy(color);
    barMaterial.emissive.copy(color);
  };
  set(1);
  return { group, set, parts: { shell, cap, bar } };
}

// A glass beaker whose liquid rises with set(fill), 0 .. 1.
export function beaker({ height = 1.2, radius = 0.45, color = OBJECT_PALETTE.liquid } = {}) {
  const group = new THREE.Group();
  const glass = new THREE.Mesh(
    new THREE.CylinderGeometry(radius, radius * 0.95, height, 40, 1, true),
    std(OBJECT_PALETTE.glass, { transparent: true, opacity: 0.3, side: THREE.DoubleSide }),
  );
  const liquid = new THREE.Mesh(new THREE.CylinderGeometry(radius * 0.94, radius * 0.9, 1, 40), std(color, { transparent: true, opacity: 0.8 }));
  group.add(glass, liquid);
  const set = (fill) => {
    const h = Math.max(0.001, clamp01(fill) * height * 0.95);
    liquid.scale.y = h;
    liquid.position.y = -height / 2 + h / 2;
    liquid.visible = fill > 0;
  };
  set(0.5);
  return { group, set, parts: { glass, liquid } };
}

// A horseshoe magnet whose field lines show with set(strength), 0 .. 1.
export function magnet({ size = 1 } = {}) {
  const group = new THREE.Group();
  const arc = new THREE.Mesh(new THREE.TorusGeometry(size * 0.5, size * 0.15, 16, 32, Math.PI), std(OBJECT_PALETTE.positive));
  const legs = [OBJECT_PALETTE.positive, OBJECT_PALETTE.negative].map((color, i) => {
    const leg = new THREE.Mesh(new THREE.BoxGeometry(size * 0.3, size * 0.6, size * 0.3), std(color));
    leg.position.set(i === 0 ? size * 0.5 : -size * 0.5, -size * 0.3, 0);
    return leg;
  });
  const fieldMaterial = new THREE.LineBasicMaterial({ color: OBJECT_PALETTE.dark, transparent: true, opacity: 0 });
  const field = new THREE.Group();
  for (let k = 1; k <= 4; k++) {
    const curve = new THREE.EllipseCurve(0, -size * 0.6, size * 0.5, size * 0.2 * k, Math.PI, 2 * Math.PI);
    field.add(new THREE.Line(new THREE.BufferGeometry().setFromPoints(curve.getPoints(48)), fieldMaterial));
  }
  group.add(arc, ...legs, field);
  const set = (strength) => {
    fieldMaterial.opacity = clamp01(strength) * 0.8;
    field.scale.setScalar(0.6 + clamp01(strength) * 0.4);
  };
  set(0);
  return { group, set, parts: { arc, legs, field } };
}

// A force arrow along +X whose length follows set(magnitude); negative points the other way.
export function arrow({ color = OBJECT_PALETTE.positive, thickness = 0.06, scale = 1 } = {}) {
  const group = new THREE.Group();
  const material = std(color);
  const shaft = new THREE.Mesh(new THREE.CylinderGeometry(thickness, thickness, 1, 16), material);
  shaft.rotation.z = -Math.PI / 2;
  const head = new THREE.Mesh(new THREE.ConeGeometry(thickness * 2.5, thickness * 6, 20), material);
  head.rotation.z = -Math.PI / 2;
  group.add(shaft, head);
  const set = (magnitude) => {
    const length = Math.abs(magnitude) * scale;
    const headLength = thickness * 6;
    const body = Math.max(0.001, length - headLength);
    shaft.scale.y = body;
    shaft.position.x = body / 2;
    head.position.x = body + headLength / 2;
    group.scale.x = magnitude < 0 ? -1 : 1;
    group.visible = length > 0;
  };
  set(1);
  return { group, set, parts: { shaft, head } };
}

// A jointed figure in the figure kit's proportions; set(pose) takes a pose name or values.
export function mannequin({ height = 1.8, color = OBJECT_PALETTE.skin } = {}) {
  const material = std(color, { roughness: 0.6 });
  const limb = (length, r) => {
    const pivot = new THREE.Group();
    const mesh = new THREE.Mesh(new THREE.CapsuleGeometry(r, length - 2 * r, 4, 12), material);
    mesh.position.y = -length / 2;
    pivot.add(mesh);
    const end = new THREE.Group();
    end.position.y = -length;
    pivot.add(end);
    return { pivot, end };
  };
  const L = (share) => share * height;
  const group = new THREE.Group();
  const hips = new THREE.Group();
  group.add(hips);
  const torso = limb(L(0.3), L(0.06));
  torso.pivot.rotation.z = Math.PI;
  hips.add(torso.pivot);
  const head = new THREE.Mesh(new THREE.SphereGeometry(L(0.065), 24, 16), material);
  const neck = new THREE.Group();
  neck.add(head);
  head.position.y = -L(0.065);
  // The neck and the shoulders sit in the upright torso's frame: no second half turn.
  torso.end.add(neck);
  const arms = ["left", "right"].map(() => {
    const upper = limb(L(0.17), L(0.03));
    const fore = limb(L(0.15), L(0.025));
    upper.end.add(fore.pivot);
    const shoulder = new THREE.Group();
    shoulder.position.y = -L(0.27);
    shoulder.add(upper.pivot);
    torso.pivot.add(shoulder);
    return { upper, fore };
  });
  const legs = ["left", "right"].map((side) => {
    const thigh = limb(L(0.24), L(0.04));
    const shin = limb(L(0.23), L(0.035));
    thigh.end.add(shin.pivot);
    thigh.pivot.position.x = side === "left" ? L(0.04) : -L(0.04);
    hips.add(thigh.pivot);
    return { thigh, shin };
  });
  const rad = THREE.MathUtils.degToRad;
  const set = (value) => {
    const p = typeof value === "string" ? POSES[value] ?? POSES.stand : { ...POSES.stand, ...value };
    for (const key of POSE_KEYS) if (!Number.isFinite(p[key])) return;
    hips.position.y = L(0.47) + (p.lift / 160) * height;
    torso.pivot.rotation.z = Math.PI - rad(p.torso);
    neck.rotation.z = -rad(p.head * 0.3);
    arms[0].upper.pivot.rotation.z = rad(p.leftUpperArm) + Math.PI;
    arms[0].fore.pivot.rotation.z = rad(p.leftForearm - p.leftUpperArm);
    arms[1].upper.pivot.rotation.z = rad(p.rightUpperArm) + Math.PI;
    arms[1].fore.pivot.rotation.z = rad(p.rightForearm - p.rightUpperArm);
    legs[0].thigh.pivot.rotation.z = rad(p.leftThigh);
    legs[0].shin.pivot.rotation.z = rad(p.leftShin - p.leftThigh);
    legs[1].thigh.pivot.rotation.z = rad(p.rightThigh);
    legs[1].shin.pivot.rotation.z = rad(p.rightShin - p.rightThigh);
  };
  set("stand");
  return { group, set, parts: { hips, torso: torso.pivot, head, arms, legs } };
}
