// The motion kit: clock-free easing, tweens and timelines that take the frame time as input.
export const ease = {
  linear: (t) => t,
  inQuad: (t) => t * t,
  outQuad: (t) => t * (2 - t),
  inOutQuad: (t) => (t < 0.5 ? 2 * t * t : -1 + (4 - 2 * t) * t),
  outCubic: (t) => 1 - Math.pow(1 - t, 3),
  inOutCubic: (t) => (t < 0.5 ? 4 * t * t * t : 1 - Math.pow(-2 * t + 2, 3) / 2),
  outBack: (t) => 1 + 2.70158 * Math.pow(t - 1, 3) + 1.70158 * Math.pow(t - 1, 2),
};

export const clamp01 = (t) => Math.min(1, Math.max(0, t));

// The progress of [start, start + duration] at `time`, eased.
export function progress(time, start, duration, easing = ease.linear) {
  if (!(duration > 0)) return time >= start ? 1 : 0;
  return easing(clamp01((time - start) / duration));
}

export function tween(from, to, time, start, duration, easing = ease.linear) {
  const p = progress(time, start, duration, easing);
  return from + (to - from) * p;
}

// Steps [{at, duration, from, to, ease}] read at `time`: the value of the last started step.
export function timeline(steps, time) {
  let value = steps.length ? steps[0].from : 0;
  for (const s of steps) {
    if (time < s.at) break;
    value = tween(s.from, s.to, time, s.at, s.duration, s.ease ?? ease.linear);
  }
  return value;
}
