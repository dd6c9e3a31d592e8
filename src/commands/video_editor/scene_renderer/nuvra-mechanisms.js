// The mechanism kit for three.js scenes: gears, axles, levers and pistons whose pose is a
// function of one number, so a scene sets them from the frame time alone.
import * as THREE from "three";

const metal = (color = 0x9aa4ad) => new THREE.MeshStandardMaterial({ color, metalness: 0.6, roughness: 0.35 });

// A spur gear in the XY plane: `teeth` teeth on `radius`, turned by `angle` radians.
export function gear({ radius = 1, teeth = 12, thickness = 0.25, color } = {}) {
  const shape = new THREE.Shape();
  const inner = radius * 0.85;
  for (let i = 0; i < teeth * 4; i++) {
    const a = (i / (teeth * 4)) * Math.PI * 2;
    const r = i % 4 === 1 || i % 4 === 2 ? radius : inner;
    const x = Math.cos(a) * r, y = Math.sin(a) * r;
    if (i === 0) shape.moveTo(x, y); else shape.lineTo(x, y);
  }
  shape.closePath();
  const hole = new THREE.Path();
  hole.absarc(0, 0, radius * 0.2, 0, Math.PI * 2, true);
  shape.holes.push(hole);
  const geometry = new THREE.ExtrudeGeometry(shape, { depth: thickness, bevelEnabled: false });
  geometry.translate(0, 0, -thickness / 2);
  const mesh = new THREE.Mesh(geometry, metal(color));
  mesh.userData = { radius, teeth };
  mesh.setAngle = (angle) => { mesh.rotation.z = angle; return mesh; };
  return mesh;
}

// The angle of a gear driven by another through their teeth counts.
export const drivenAngle = (driverAngle, driverTeeth, drivenTeeth) => (-driverAngle * driverTeeth) / drivenTeeth;

export function axle({ length = 2, radius = 0.08, color } = {}) {
  const mesh = new THREE.Mesh(new THREE.CylinderGeometry(radius, radius, length, 16), metal(color));
  mesh.rotation.x = Math.PI / 2;
  return mesh;
}

// A lever on a pivot at its centre; setTilt(radians).
export function lever({ length = 3, width = 0.2, color } = {}) {
  const group = new THREE.Group();
  const bar = new THREE.Mesh(new THREE.BoxGeometry(length, width, width), metal(color));
  const pivot = new THREE.Mesh(new THREE.ConeGeometry(width * 1.5, width * 3, 3), metal(0x555f66));
  pivot.position.y = -width * 2;
  group.add(bar, pivot);
  group.setTilt = (tilt) => { bar.rotation.z = tilt; return group; };
  return group;
}

// A piston in a cylinder; setStroke(0..1) moves the rod out along Y.
export function piston({ length = 2, radius = 0.3, color } = {}) {
  const group = new THREE.Group();
  const cylinder = new THREE.Mesh(new THREE.CylinderGeometry(radius, radius, length, 24, 1, true), metal(color));
  const rod = new THREE.Mesh(new THREE.CylinderGeometry(radius * 0.8, radius * 0.8, length, 24), metal(0xd0d6da));
  group.add(cylinder, rod);
  group.setStroke = (s) => { rod.position.y = Math.min(1, Math.max(0, s)) * length * 0.8; return group; };
  return group;
}
