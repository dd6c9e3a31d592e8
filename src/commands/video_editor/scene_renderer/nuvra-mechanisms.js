// The mechanism kit for three.js scenes: assemblies whose parts all follow one driving value
// (set(value)), cut-away and exploded views, turned and piped parts, staging, camera fitting,
// labels and a finishing pass. Rotations turn about the Z axis, so parts turn side-on to the
// default camera looking down -Z.
import * as THREE from "three";
import { EffectComposer } from "three/addons/postprocessing/EffectComposer.js";
import { RenderPass } from "three/addons/postprocessing/RenderPass.js";
import { ShaderPass } from "three/addons/postprocessing/ShaderPass.js";
import { OutputPass } from "three/addons/postprocessing/OutputPass.js";
import { GTAOPass } from "three/addons/postprocessing/GTAOPass.js";
import { OutlinePass } from "three/addons/postprocessing/OutlinePass.js";
import { VignetteShader } from "three/addons/shaders/VignetteShader.js";
import { RoundedBoxGeometry } from "three/addons/geometries/RoundedBoxGeometry.js";
import { RoomEnvironment } from "three/addons/environments/RoomEnvironment.js";

export const DEFAULT_PALETTE = Object.freeze({
  steel: 0xb8c0c8,
  darkSteel: 0x5b6470,
  brass: 0xc9a23f,
  copper: 0xb87333,
  accent: 0xe4572e,
  highlight: 0x2e86de,
  rubber: 0x22252a,
  ground: 0xf2f3f5,
});

const metal = (color, roughness = 0.35) => new THREE.MeshStandardMaterial({ color, metalness: 0.8, roughness });
const matte = (color) => new THREE.MeshStandardMaterial({ color, metalness: 0.1, roughness: 0.7 });

// Key, fill and rim lights with a soft sky; `environment` adds a room reflection map.
export function studioLighting(scene, { intensity = 1, environment = false, renderer } = {}) {
  const group = new THREE.Group();
  group.name = "studioLighting";
  group.add(new THREE.HemisphereLight(0xffffff, 0x8090a0, 0.6 * intensity));
  const key = new THREE.DirectionalLight(0xffffff, 2.2 * intensity);
  key.position.set(4, 6, 8);
  const fill = new THREE.DirectionalLight(0xdfe8ff, 0.8 * intensity);
  fill.position.set(-6, 2, 4);
  const rim = new THREE.DirectionalLight(0xffffff, 1.2 * intensity);
  rim.position.set(0, 4, -8);
  group.add(key, fill, rim);
  scene.add(group);
  if (environment && renderer) {
    const pmrem = new THREE.PMREMGenerator(renderer);
    scene.environment = pmrem.fromScene(new RoomEnvironment(), 0.04).texture;
  }
  return group;
}

// A crank of radius `crank` turning at the origin, a rod of `rod` and a slider on the X axis.
export function crankSlider({ crank = 1, rod = 3, palette = DEFAULT_PALETTE } = {}) {
  const group = new THREE.Group();
  const disc = new THREE.Mesh(new THREE.CylinderGeometry(crank * 1.2, crank * 1.2, 0.2, 48), metal(palette.steel));
  disc.rotation.x = Math.PI / 2;
  const wheel = new THREE.Group();
  wheel.add(disc);
  const pin = new THREE.Mesh(new THREE.CylinderGeometry(0.08, 0.08, 0.5, 16), metal(palette.brass));
  pin.rotation.x = Math.PI / 2;
  pin.position.x = crank;
  wheel.add(pin);
  const link = new THREE.Mesh(new THREE.BoxGeometry(rod, 0.15, 0.1), metal(palette.darkSteel));
  const slider = new THREE.Mesh(new RoundedBoxGeometry(0.8, 0.6, 0.6, 3, 0.08), metal(palette.accent, 0.5));
  group.add(wheel, link, slider);
  const set = (angle) => {
    wheel.rotation.z = angle;
    const px = crank * Math.cos(angle);
    const py = crank * Math.sin(angle);
    const sx = px + Math.sqrt(Math.max(0, rod * rod - py * py));
    slider.position.set(sx, 0, 0);
    link.position.set((px + sx) / 2, py / 2, 0.15);
    link.rotation.z = Math.atan2(-py, sx - px);
    return sx;
  };
  set(0);
  return { group, set, parts: { wheel, link, slider } };
}

// Pistons on a crankshaft with two valves per cylinder opened by cams at half crank speed.
export function engineCutaway({ cylinders = 4, bore = 0.8, stroke = 0.8, palette = DEFAULT_PALETTE } = {}) {
  const group = new THREE.Group();
  const crank = stroke / 2;
  const rod = stroke * 1.8;
  const pistons = [];
  const valves = [];
  const block = new THREE.Mesh(
    new THREE.BoxGeometry(cylinders * bore * 1.4, rod + stroke + bore * 2, bore * 1.4),
    new THREE.MeshStandardMaterial({ color: palette.darkSteel, transparent: true, opacity: 0.18, depthWrite: false }),
  );
  block.position.y = rod;
  group.add(block);
  for (let i = 0; i < cylinders; i++) {
    const x = (i - (cylinders - 1) / 2) * bore * 1.4;
    const piston = new THREE.Mesh(new THREE.CylinderGeometry(bore / 2, bore / 2, bore * 0.7, 32), metal(palette.steel));
    piston.position.x = x;
    group.add(piston);
    const pair = [];
    for (const side of [-1, 1]) {
      const valve = new THREE.Mesh(new THREE.CylinderGeometry(0.04, 0.04, bore, 12), metal(palette.brass));
      valve.position.set(x + side * bore * 0.2, rod + stroke + bore, 0);
      group.add(valve);
      pair.push(valve);
    }
    pistons.push({ mesh: piston, phase: (i % 2 === 0 ? 0 : Math.PI) + (i >= cylinders / 2 ? Math.PI / 2 : 0) });
    valves.push(pair);
  }
  const shaft = new THREE.Mesh(new THREE.CylinderGeometry(0.08, 0.08, cylinders * bore * 1.5, 16), metal(palette.darkSteel));
  shaft.rotation.z = Math.PI / 2;
  group.add(shaft);
  const set = (angle) => {
    shaft.rotation.x = angle;
    pistons.forEach(({ mesh, phase }, i) => {
      const a = angle + phase;
      const y = crank * Math.cos(a) + Math.sqrt(Math.max(0, rod * rod - (crank * Math.sin(a)) ** 2));
      mesh.position.y = y;
      // The cam turns at half speed: intake opens on the first half, exhaust on the last.
      const cam = (((a / 2) % (2 * Math.PI)) + 2 * Math.PI) % (2 * Math.PI);
      const lift = (from) => {
        const d = cam - from;
        return d > 0 && d < Math.PI / 2 ? Math.sin(d * 2) * 0.12 : 0;
      };
      valves[i][0].position.y = rod + stroke + bore - lift(0);
      valves[i][1].position.y = rod + stroke + bore - lift(Math.PI * 1.5);
    });
  };
  set(0);
  return { group, set, parts: { pistons: pistons.map((p) => p.mesh), valves, shaft, block } };
}

function gearShape(teeth, module) {
  const pitch = (teeth * module) / 2;
  const outer = pitch + module;
  const root = pitch - 1.25 * module;
  const shape = new THREE.Shape();
  const step = (2 * Math.PI) / teeth;
  for (let i = 0; i < teeth; i++) {
    const a = i * step;
    const pts = [
      [root, a], [outer, a + step * 0.18], [outer, a + step * 0.42], [root, a + step * 0.6], [root, a + step],
    ];
    pts.forEach(([r, t], k) => {
      const x = r * Math.cos(t);
      const y = r * Math.sin(t);
      if (i === 0 && k === 0) shape.moveTo(x, y);
      else shape.lineTo(x, y);
    });
  }
  const hole = new THREE.Path();
  hole.absarc(0, 0, Math.max(module, root * 0.25), 0, Math.PI * 2, true);
  shape.holes.push(hole);
  return { shape, pitch };
}

function gearMesh(teeth, module, depth, material) {
  const { shape, pitch } = gearShape(teeth, module);
  const geometry = new THREE.ExtrudeGeometry(shape, { depth, bevelEnabled: false, curveSegments: 4 });
  geometry.translate(0, 0, -depth / 2);
  return { mesh: new THREE.Mesh(geometry, material), pitch };
}

// Two meshing spur gears on the X axis; set(angle) turns the first, the second follows.
export function gearPair({ teeth1 = 18, teeth2 = 30, module = 0.1, depth = 0.3, palette = DEFAULT_PALETTE } = {}) {
  const group = new THREE.Group();
  const a = gearMesh(teeth1, module, depth, metal(palette.steel));
  const b = gearMesh(teeth2, module, depth, metal(palette.brass));
  b.mesh.position.x = a.pitch + b.pitch;
  group.add(a.mesh, b.mesh);
  const ratio = teeth1 / teeth2;
  const offset = Math.PI / teeth2;
  const set = (angle) => {
    a.mesh.rotation.z = angle;
    b.mesh.rotation.z = -angle * ratio + offset;
  };
  set(0);
  return { group, set, ratio, parts: { driver: a.mesh, driven: b.mesh } };
}

// A spoked wheel; set(angle) turns it.
export function wheel({ radius = 1, spokes = 6, width = 0.25, palette = DEFAULT_PALETTE } = {}) {
  const group = new THREE.Group();
  const turning = new THREE.Group();
  const tyre = new THREE.Mesh(new THREE.TorusGeometry(radius, width / 2, 16, 64), matte(palette.rubber));
  turning.add(tyre);
  for (let i = 0; i < spokes; i++) {
    const spoke = new THREE.Mesh(new THREE.BoxGeometry(radius * 2 - width, 0.05, 0.05), metal(palette.steel));
    spoke.rotation.z = (i * Math.PI) / spokes;
    turning.add(spoke);
  }
  const hub = new THREE.Mesh(new THREE.CylinderGeometry(radius * 0.15, radius * 0.15, width, 24), metal(palette.darkSteel));
  hub.rotation.x = Math.PI / 2;
  turning.add(hub);
  group.add(turning);
  const set = (angle) => { turning.rotation.z = angle; };
  return { group, set, parts: { turning } };
}

// Two pulleys `distance` apart joined by an open belt; the driven pulley turns by r1 / r2.
export function beltDrive({ r1 = 0.5, r2 = 1, distance = 3, palette = DEFAULT_PALETTE } = {}) {
  const group = new THREE.Group();
  const p1 = wheel({ radius: r1, spokes: 4, palette });
  const p2 = wheel({ radius: r2, spokes: 6, palette });
  p2.group.position.x = distance;
  group.add(p1.group, p2.group);
  const beta = Math.asin((r2 - r1) / distance);
  const pts = [];
  const arc = (cx, r, from, to) => {
    for (let i = 0; i <= 24; i++) {
      const t = from + ((to - from) * i) / 24;
      pts.push(new THREE.Vector3(cx + r * Math.cos(t), r * Math.sin(t), 0));
    }
  };
  arc(0, r1, Math.PI / 2 + beta, (3 * Math.PI) / 2 - beta);
  arc(distance, r2, -Math.PI / 2 - beta, Math.PI / 2 + beta);
  pts.push(pts[0].clone());
  const belt = new THREE.Line(new THREE.BufferGeometry().setFromPoints(pts), new THREE.LineBasicMaterial({ color: palette.rubber }));
  group.add(belt);
  const set = (angle) => {
    p1.set(angle);
    p2.set((angle * r1) / r2);
  };
  return { group, set, parts: { driver: p1.group, driven: p2.group, belt } };
}

// A pinion above a rack; the rack moves by the pinion's pitch radius times the angle.
export function rackPinion({ teeth = 16, module = 0.1, length = 4, depth = 0.3, palette = DEFAULT_PALETTE } = {}) {
  const group = new THREE.Group();
  const pinion = gearMesh(teeth, module, depth, metal(palette.brass));
  group.add(pinion.mesh);
  const rack = new THREE.Group();
  const bar = new THREE.Mesh(new THREE.BoxGeometry(length, module * 3, depth), metal(palette.steel));
  rack.add(bar);
  const pitchLength = Math.PI * module;
  for (let x = -length / 2; x < length / 2; x += pitchLength) {
    const tooth = new THREE.Mesh(new THREE.BoxGeometry(pitchLength * 0.45, module * 2, depth), metal(palette.steel));
    tooth.position.set(x, module * 2.5, 0);
    rack.add(tooth);
  }
  rack.position.y = -pinion.pitch - module * 2.5;
  group.add(rack);
  const set = (angle) => {
    pinion.mesh.rotation.z = angle;
    rack.position.x = -angle * pinion.pitch;
  };
  set(0);
  return { group, set, parts: { pinion: pinion.mesh, rack } };
}

// Parts moved from where they were first seen along their directions by `amount` (0 .. 1).
export function explode(parts, amount, { distance = 1 } = {}) {
  for (const part of parts) {
    const object = part.object ?? part;
    if (!object.userData.nuvraHome) object.userData.nuvraHome = object.position.clone();
    const direction = part.direction
      ? new THREE.Vector3(...(Array.isArray(part.direction) ? part.direction : part.direction.toArray()))
      : object.userData.nuvraHome.clone().normalize();
    object.position.copy(object.userData.nuvraHome).addScaledVector(direction, amount * (part.distance ?? distance));
  }
}

function eachMaterial(object, fn) {
  object.traverse((child) => {
    if (!child.material) return;
    for (const m of Array.isArray(child.material) ? child.material : [child.material]) fn(m, child);
  });
}

// Cuts an object by a plane (normal, offset); gives the plane to move. Needs
// renderer.localClippingEnabled.
export function sectionCut(object, { normal = [0, 0, -1], offset = 0 } = {}) {
  const plane = new THREE.Plane(new THREE.Vector3(...normal).normalize(), offset);
  eachMaterial(object, (m) => {
    m.clippingPlanes = [plane];
    m.clipShadows = true;
    m.side = THREE.DoubleSide;
  });
  return plane;
}

// Fades an object's surfaces to a see-through look by `amount` (0 .. 1).
export function xray(object, amount = 1) {
  eachMaterial(object, (m) => {
    if (m.userData.nuvraOpacity === undefined) m.userData.nuvraOpacity = m.opacity;
    m.transparent = amount > 0;
    m.opacity = m.userData.nuvraOpacity * (1 - 0.85 * amount);
    m.depthWrite = amount < 0.5;
  });
}

// A turned part from a profile of [radius, height] points.
export function lathe(profile, { segments = 64, color = DEFAULT_PALETTE.steel } = {}) {
  const points = profile.map(([r, h]) => new THREE.Vector2(r, h));
  return new THREE.Mesh(new THREE.LatheGeometry(points, segments), metal(color));
}

// `count` bolts on a circle of `radius` in the XY plane.
export function boltCircle({ count = 6, radius = 1, boltRadius = 0.08, height = 0.12, color = DEFAULT_PALETTE.darkSteel } = {}) {
  const group = new THREE.Group();
  for (let i = 0; i < count; i++) {
    const bolt = new THREE.Mesh(new THREE.CylinderGeometry(boltRadius, boltRadius, height, 6), metal(color));
    const a = (i / count) * Math.PI * 2;
    bolt.position.set(radius * Math.cos(a), radius * Math.sin(a), height / 2);
    bolt.rotation.x = Math.PI / 2;
    group.add(bolt);
  }
  return group;
}

// A tube of `radius` through points [x, y, z].
export function pipe(points, { radius = 0.1, segments = 96, color = DEFAULT_PALETTE.copper } = {}) {
  const curve = new THREE.CatmullRomCurve3(points.map((p) => new THREE.Vector3(...p)));
  return new THREE.Mesh(new THREE.TubeGeometry(curve, segments, radius, 16, false), metal(color, 0.3));
}

// Blades around a hub; set(angle) turns it.
export function rotor({ blades = 3, radius = 1, pitch = 0.3, palette = DEFAULT_PALETTE } = {}) {
  const group = new THREE.Group();
  const turning = new THREE.Group();
  for (let i = 0; i < blades; i++) {
    const blade = new THREE.Mesh(new RoundedBoxGeometry(radius, radius * 0.18, 0.04, 2, 0.02), matte(palette.highlight));
    blade.geometry.translate(radius / 2, 0, 0);
    blade.rotation.z = (i / blades) * Math.PI * 2;
    blade.rotateX(pitch);
    turning.add(blade);
  }
  const hub = new THREE.Mesh(new THREE.SphereGeometry(radius * 0.12, 24, 16), metal(palette.darkSteel));
  turning.add(hub);
  group.add(turning);
  const set = (angle) => { turning.rotation.z = angle; };
  return { group, set, parts: { turning } };
}

// A surface z = fn(x, y) over width x depth.
export function surface(fn, { width = 4, depth = 4, segments = 64, color = DEFAULT_PALETTE.highlight } = {}) {
  const geometry = new THREE.PlaneGeometry(width, depth, segments, segments);
  const pos = geometry.attributes.position;
  for (let i = 0; i < pos.count; i++) pos.setZ(i, fn(pos.getX(i), pos.getY(i)));
  geometry.computeVertexNormals();
  return new THREE.Mesh(geometry, new THREE.MeshStandardMaterial({ color, roughness: 0.5, side: THREE.DoubleSide }));
}

// A flat band of `width` following points [x, y, z], facing +Z.
export function ribbon(points, { width = 0.2, color = DEFAULT_PALETTE.accent } = {}) {
  const positions = [];
  const index = [];
  const v = points.map((p) => new THREE.Vector3(...p));
  for (let i = 0; i < v.length; i++) {
    const a = v[Math.max(0, i - 1)];
    const b = v[Math.min(v.length - 1, i + 1)];
    const side = new THREE.Vector3().subVectors(b, a).cross(new THREE.Vector3(0, 0, 1)).normalize().multiplyScalar(width / 2);
    positions.push(...v[i].clone().add(side).toArray(), ...v[i].clone().sub(side).toArray());
    if (i > 0) {
      const k = i * 2;
      index.push(k - 2, k - 1, k, k - 1, k + 1, k);
    }
  }
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute("position", new THREE.Float32BufferAttribute(positions, 3));
  geometry.setIndex(index);
  geometry.computeVertexNormals();
  return new THREE.Mesh(geometry, new THREE.MeshStandardMaterial({ color, side: THREE.DoubleSide, roughness: 0.6 }));
}

// A soft round shadow on the ground below an object.
export function contactShadow({ radius = 1.5, opacity = 0.35, y = 0 } = {}) {
  const size = 128;
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = size;
  const g = canvas.getContext("2d");
  const gradient = g.createRadialGradient(size / 2, size / 2, 0, size / 2, size / 2, size / 2);
  gradient.addColorStop(0, `rgba(0,0,0,${opacity})`);
  gradient.addColorStop(1, "rgba(0,0,0,0)");
  g.fillStyle = gradient;
  g.fillRect(0, 0, size, size);
  const mesh = new THREE.Mesh(
    new THREE.PlaneGeometry(radius * 2, radius * 2),
    new THREE.MeshBasicMaterial({ map: new THREE.CanvasTexture(canvas), transparent: true, depthWrite: false }),
  );
  mesh.rotation.x = -Math.PI / 2;
  mesh.position.y = y;
  return mesh;
}

// A round floor and a curved backdrop for a product shot.
export function productStage({ radius = 4, color = DEFAULT_PALETTE.ground } = {}) {
  const group = new THREE.Group();
  const floor = new THREE.Mesh(new THREE.CircleGeometry(radius, 64), matte(color));
  floor.rotation.x = -Math.PI / 2;
  const backdrop = new THREE.Mesh(
    new THREE.CylinderGeometry(radius, radius, radius, 64, 1, true, Math.PI * 0.75, Math.PI * 0.5),
    new THREE.MeshStandardMaterial({ color, roughness: 0.9, side: THREE.BackSide }),
  );
  backdrop.position.y = radius / 2;
  group.add(floor, backdrop);
  return group;
}

// Moves a perspective camera back along its view so the object's bounding sphere fits.
export function fitCamera(camera, object, { padding = 1.15, direction = [0, 0, 1] } = {}) {
  const box = new THREE.Box3().setFromObject(object);
  const sphere = box.getBoundingSphere(new THREE.Sphere());
  const fov = THREE.MathUtils.degToRad(camera.fov ?? 50);
  const fit = Math.min(fov, 2 * Math.atan(Math.tan(fov / 2) * (camera.aspect ?? 1)));
  const distance = (sphere.radius * padding) / Math.sin(fit / 2);
  const dir = new THREE.Vector3(...direction).normalize();
  camera.position.copy(sphere.center).addScaledVector(dir, distance);
  camera.near = Math.max(0.01, distance - sphere.radius * 4);
  camera.far = distance + sphere.radius * 4;
  camera.lookAt(sphere.center);
  camera.updateProjectionMatrix();
  return { center: sphere.center, radius: sphere.radius, distance };
}

// A world point in pixels of a width x height frame; `visible` when in front of the camera.
export function screenPoint(camera, point, width, height) {
  const v = (point.isVector3 ? point.clone() : new THREE.Vector3(...point)).project(camera);
  return { x: ((v.x + 1) / 2) * width, y: ((1 - v.y) / 2) * height, visible: v.z > -1 && v.z < 1 };
}

// Label boxes [{ x, y, width, height }] pushed apart vertically so none overlap; new positions.
export function placeLabels(labels, { gap = 6, bounds } = {}) {
  const placed = labels.map((l, i) => ({ ...l, i, y: l.y }));
  placed.sort((a, b) => a.y - b.y);
  for (let k = 1; k < placed.length; k++) {
    for (let j = 0; j < k; j++) {
      const a = placed[j];
      const b = placed[k];
      const overlapX = a.x < b.x + (b.width ?? 0) && b.x < a.x + (a.width ?? 0);
      if (overlapX && b.y < a.y + (a.height ?? 0) + gap) b.y = a.y + (a.height ?? 0) + gap;
    }
  }
  if (bounds) for (const p of placed) p.y = Math.min(Math.max(p.y, 0), bounds.height - (p.height ?? 0));
  placed.sort((a, b) => a.i - b.i);
  return placed.map(({ i, ...rest }) => rest);
}

// A composer with ambient occlusion, outlines of `outline` objects and a vignette; call
// render() in place of renderer.render.
export function studioFinish(renderer, scene, camera, { ao = true, outline = [], vignette = 0.6 } = {}) {
  const size = renderer.getSize(new THREE.Vector2());
  const composer = new EffectComposer(renderer);
  composer.addPass(new RenderPass(scene, camera));
  if (ao) composer.addPass(new GTAOPass(scene, camera, size.x, size.y));
  if (outline.length) {
    const pass = new OutlinePass(size, scene, camera, outline);
    pass.edgeStrength = 3;
    pass.visibleEdgeColor.set(0x1f2328);
    composer.addPass(pass);
  }
  if (vignette > 0) {
    const pass = new ShaderPass(VignetteShader);
    pass.uniforms.darkness.value = vignette;
    pass.uniforms.offset.value = 1.1;
    composer.addPass(pass);
  }
  composer.addPass(new OutputPass());
  return { composer, render: () => composer.render() };
}
