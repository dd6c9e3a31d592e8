// The figure kit as pages use it: createFigure gives a figure whose svg(...) is the markup to
// put inside an <svg>, drawn with the figure's options and any given for that drawing
// (pose, expression, x, y, ...). Everything else is the kit itself.
import { createFigure as figureMarkup } from "nuvra/figures";

export * from "nuvra/figures";

export function createFigure(options = {}) {
  const figure = {
    options: { ...options },
    svg: (overrides = {}) => figureMarkup({ ...figure.options, ...overrides }),
    toString: () => figure.svg(),
  };
  return figure;
}
