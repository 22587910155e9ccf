#pragma once
// Small icons drawn from stroked shapes, rendered to premultiplied-alpha
// pixels (B, G, R, A in memory, as 32-bit ARGB words on this machine).

#include <cstdint>
#include <vector>

namespace ZolmarenScreen::Platform {

struct IconColour {
  double red = 0, green = 0, blue = 0, alpha = 1;
};

struct IconStroke {
  enum class Shape { RoundedRect, Line };
  Shape shape = Shape::Line;
  // Rounded rectangle: x, y, width, height, radius. Line: x, y to x2, y2.
  double x = 0, y = 0, width = 0, height = 0, radius = 0, x2 = 0, y2 = 0;
  double lineWidth = 1;
};

struct IconImage {
  int width = 0;   // pixels
  int height = 0;
  int stride = 0;  // bytes
  std::vector<uint8_t> pixels;
};

// Coordinates in points with the origin at the bottom left; `scale` pixels a
// point. Without a colour nothing is drawn (a transparent image).
IconImage DrawIconStrokes(int widthPoints, int heightPoints, double scale, const IconColour* colour,
                          const std::vector<IconStroke>& strokes);

}  // namespace ZolmarenScreen::Platform
