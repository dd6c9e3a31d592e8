// The mechanisms kit as pages use it: engine.set takes the crank angle in degrees (scenes
// drive it in radians). Everything else is the kit itself.
import { engineCutaway as engineInRadians } from "nuvra/mechanisms";

export * from "nuvra/mechanisms";

export function engineCutaway(options) {
  const engine = engineInRadians(options);
  const setRadians = engine.set;
  return { ...engine, set: (crankDegrees) => setRadians((crankDegrees * Math.PI) / 180) };
}
