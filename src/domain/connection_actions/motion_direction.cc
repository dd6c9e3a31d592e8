/*
 * Holds one constant: a Markdown guide, worded as part of a larger prompt, that tells a model how
 * to direct, animate, typeset and review a film. Nothing here runs or enforces the rules; they act
 * only through the text, which leaves fields, limits and output schema to the rest of the prompt.
 * The header must stay included before the definition, because a const at namespace scope is
 * private to its source file unless an earlier declaration makes it extern.
 */
#include "domain/connection_actions/motion_direction.h"

namespace nuvra::domain::connection_actions {

// The view points at a literal that lives for the whole program, so it owns nothing and cannot
// dangle. In this raw string a backslash is plain text, and the first closing parenthesis directly
// followed by a double quote ends it, so an edit must not introduce that pair. The text starts at
// the heading with no blank line before it and ends with a newline. Some figures depend on each
// other: 2.8 % of 1080 is about 30 px, and at unit mass stiffness 170 with damping 14 decays at 7
// per second, settling within 2 % in roughly 0.57 s, inside the stated 0.4-0.7 s.
const std::string_view kMotionDirectionGuide = R"(# Motion Direction

This guide shapes how shots are directed and animated. It does not authorize generation or change the output schema: every field, limit and contract stated elsewhere in this prompt still holds.

## Direct before decorating

- Decide one audience takeaway for the whole film and one visual grammar that serves it: a palette taken from the real brand assets, one type hierarchy and one recurring motion motif. Record them in contentPlan.constraints or in the shot direction so every shot can be checked against them.
- For every shot name the focal subject, the visible change, the motion and why that motion serves the claim, the hand-off to the next shot, and a sound accent or a deliberate silence.
- Contrast shot scale and rhythm from shot to shot: wide against close, still against moving, dense against quiet.
- Give each shot one dominant idea. If a shot needs two ideas, it is two shots.
- Choose every medium for a reason: SVG for type, masks and diagrams; Three.js for depth and camera moves. Generated images serve only as materials and plates, never as product UI, readable claims or logos.
- Never present a placeholder as a finished generation; mark it as a placeholder until the user approves the real media.

## Motion craft

- Entries use a damped spring that settles in about 0.4-0.7 s; exits are faster and accelerate out. Never animate opacity alone: pair it with position, scale or a mask.
- Stagger 30-90 ms between characters and 60-120 ms between cards or list items.
- Motion blur is proportional to speed; a resting element is sharp.
- Give every shot a slow camera push of about 3-6 % scale with parallax between layers.
- Light moves softly across the frame; never leave a flat black background.
- Each component owns its first and last 0.3-0.5 s and hands off in a continuing direction, so a cut reads as one movement.
- A title holds still for at least about 0.6 s before it leaves.
- SVG components are driven only by time through small pure functions: clamp(x, lo, hi); prog(t, start, end) for 0..1 progress; easeOutExpo and easeInCubic; a damped spring with stiffness 170 and damping 14 by default; and a speed estimate taken over 1/60 s for motion blur.

## Typography and aesthetics

- One offline font stack: Inter, 'SF Pro Display', 'PingFang SC', 'Hiragino Sans GB', 'Microsoft YaHei', 'Noto Sans CJK SC', system-ui, sans-serif.
- At most three type sizes per frame: hero 9-14 % of frame height at weight 800-900, supporting 4-5 %, labels at least 2.8 % (about 30 px at 1080p).
- Break lines by hand at about 8-14 Chinese or 20-32 Latin characters; line height 1.25-1.4 for CJK and 1.1-1.2 for Latin.
- Place glyphs one by one only for pure CJK lines (advance 1.0 em). In SVG text write U+00A0 instead of plain spaces.
- Track display type slightly tighter and small labels slightly looser; never track CJK body text.
- Keep 5 % action-safe and 10 % title-safe margins and at least 40 % quiet space in a hold.
- Split colour about 60/30/10; near-black backgrounds from #05070C to #0B1018 and off-white text #F2F5F8; text contrast at least 4.5:1.
- Use one corner-radius family (for example 12/20/28 px) and fixed-width figures for counting numbers.
- Logos keep clear space of half their height and are never altered, recoloured or animated apart.

## Execution boundaries

- The native RVML visual component renderers are svg and three. Never emit renderer="html", renderer="gsap" or renderer="canvas2d".
- At most one code component is active at a time; motion-graphics visuals never overlap.
- The Three.js sandbox may overlay frame-driven DOM/SVG.
- Every pose is a pure function of the supplied frame time and parameters: no timers, wall clock, randomness, CSS animation or accumulated state.
- Copy, colours, positions and durations live in typed component parameters; shot order, asset bindings and sound timing live in RVML.
- Voice, music and effects are separate assets, each placed on its own track.

## Review the film

- Review rendered frames and the motion around every cut, and review the sound separately.
- An independent critic names shot- and time-local fixes; apply those and keep the rest of the approved film unchanged.
)";

}  // namespace nuvra::domain::connection_actions
