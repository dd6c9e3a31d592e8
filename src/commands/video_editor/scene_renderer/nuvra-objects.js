// The object kit for three.js scenes: a few everyday objects and a jointed mannequin, built
// from primitive geometry so they need no model files.
import * as THREE from "three";

const matte = (color) => new THREE.MeshStandardMaterial({ color, roughness: 0.8 });

export function table({ width = 2, depth = 1, height = 1, color = 0x8b5a2b } = {}) {
  const group = new THREE.Group();
  const top = new THREE.Mesh(new THREE.BoxGeometry(width, 0.08, depth), matte(color));
  top.position.y = height;
  group.add(top);
  for (const [x, z] of [[-1, -1], [1, -1], [-1, 1], [1, 1]]) {
    const leg = new THREE.Mesh(new THREE.BoxGeometry(0.08, height, 0.08), matte(color));
    leg.position.set((x * (width - 0.12)) / 2, height / 2, (z * (depth - 0.12)) / 2);
    group.add(leg);
  }
  return group;
}

export function cup({ radius = 0.15, height = 0.3, color = 0xf2f2f2 } = {}) {
  const mesh = new THREE.Mesh(new THREE.CylinderGeometry(radius, radius * 0.8, height, 24, 1, true), matte(color));
  mesh.material.side = THREE.DoubleSide;
  mesh.position.y = height / 2;
  return mesh;
}

export function book({ width = 0.4, height = 0.55, thickness = 0.08, color = 0x2f5d8a } = {}) {
  return new THREE.Mesh(new THREE.BoxGeometry(width, thickness, height), matte(color));
}

export function lamp({ height = 1.2, color = 0x333333, light = 0xfff1cc } = {}) {
  const group = new THREE.Group();
  const pole = new THREE.Mesh(new THREE.CylinderGeometry(0.03, 0.03, height, 12), matte(color));
  pole.position.y = height / 2;
  const shade = new THREE.Mesh(new THREE.ConeGeometry(0.25, 0.3, 24, 1, true), matte(color));
  shade.position.y = height;
  const bulb = new THREE.PointLight(light, 1, 5);
  bulb.position.y = height - 0.1;
  group.add(pole, shade, bulb);
  return group;
}

// A mannequin 1.8 units tall standing on y = 0; pose({ head, leftArm, rightArm, leftLeg,
// rightLeg }) takes angles in radians about X (forward swing).
export function mannequin({ color = 0xd9c7b0 } = {}) {
  const group = new THREE.Group();
  const part = (geometry, y) => { const m = new THREE.Mesh(geometry, matte(color)); m.position.y = y; return m; };
  const joint = (x, y) => { const j = new THREE.Group(); j.position.set(x, y, 0); group.add(j); return j; };
  group.add(part(new THREE.CapsuleGeometry(0.18, 0.5, 4, 12), 1.15));
  const neck = joint(0, 1.5);
  neck.add(part(new THREE.SphereGeometry(0.13, 16, 12), 0.14));
  const limbs = {};
  for (const [name, x, y, length] of [["leftArm", -0.26, 1.42, 0.6], ["rightArm", 0.26, 1.42, 0.6],
                                      ["leftLeg", -0.1, 0.85, 0.8], ["rightLeg", 0.1, 0.85, 0.8]]) {
    const j = joint(x, y);
    j.add(part(new THREE.CapsuleGeometry(0.06, length - 0.12, 4, 8), -length / 2));
    limbs[name] = j;
  }
  group.pose = ({ head = 0, leftArm = 0, rightArm = 0, leftLeg = 0, rightLeg = 0 } = {}) => {
    neck.rotation.x = head;
    limbs.leftArm.rotation.x = leftArm;
    limbs.rightArm.rotation.x = rightArm;
    limbs.leftLeg.rotation.x = leftLeg;
    limbs.rightLeg.rotation.x = rightLeg;
    return group;
  };
  return group;
}
