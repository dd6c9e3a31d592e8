// The objects kit as pages use it: every object also has anchor(name), the world position of
// one of its points (labels and arrows attach there). Everything else is the kit itself.
import * as THREE from "three";
import * as kit from "nuvra/objects";

export * from "nuvra/objects";

// The points an object offers: its centre ("center") and its parts; the mannequin's hands and
// feet are the ends of its limbs.
function points(made) {
  const out = { center: made.group };
  for (const [name, part] of Object.entries(made.parts)) {
    if (part && part.isObject3D) out[name] = part;
  }
  const { arms, legs } = made.parts;
  if (Array.isArray(arms) && Array.isArray(legs)) {
    out.leftHand = arms[0].fore.end;
    out.rightHand = arms[1].fore.end;
    out.leftFoot = legs[0].shin.end;
    out.rightFoot = legs[1].shin.end;
  }
  return out;
}

function withAnchor(made) {
  const named = points(made);
  made.anchor = (name = "center") => {
    const point = named[name];
    if (!point) throw new Error(`no anchor "${name}"; anchors: ${Object.keys(named).join(", ")}`);
    point.updateWorldMatrix(true, false);
    return new THREE.Vector3().setFromMatrixPosition(point.matrixWorld);
  };
  return made;
}

export const lightBulb = (options) => withAnchor(kit.lightBulb(options));
export const battery = (options) => withAnchor(kit.battery(options));
export const beaker = (options) => withAnchor(kit.beaker(options));
export const magnet = (options) => withAnchor(kit.magnet(options));
export const arrow = (options) => withAnchor(kit.arrow(options));
export const mannequin = (options) => withAnchor(kit.mannequin(options));
