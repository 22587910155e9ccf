// Stroked icons drawn with cairo.

#include <cairo.h>

#include <cmath>
#include <algorithm>

#include "platform/VectorIcon.h"

namespace ZolmarenScreen::Platform {

// Without a colour the result is a fully transparent image of the right size; a size that rounds
// to zero or less gives an empty one.
IconImage DrawIconStrokes(int widthPoints, int heightPoints, double scale, const IconColour* colour,
                          const std::vector<IconStroke>& strokes) {
  IconImage image;
  // Rounds to the nearest pixel: 15 points at scale 1.5 are 22.5, hence 23 pixels.
  image.width = static_cast<int>(std::lround(widthPoints * scale));
  image.height = static_cast<int>(std::lround(heightPoints * scale));
  if (image.width <= 0 || image.height <= 0) return {};
  image.stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, image.width);
  image.pixels.assign(static_cast<size_t>(image.stride) * image.height, 0);
  if (colour == nullptr) return image;
  cairo_surface_t* surface = cairo_image_surface_create_for_data(image.pixels.data(), CAIRO_FORMAT_ARGB32, image.width,
                                                                 image.height, image.stride);
  cairo_t* cr = cairo_create(surface);
  // Origin at the bottom left, one unit a point.
  cairo_translate(cr, 0, image.height);
  // For an image 40 pixels high at scale 2, y 0 lands on pixel row 40 and y 20 on row 0.
  cairo_scale(cr, scale, -scale);
  cairo_set_source_rgba(cr, colour->red, colour->green, colour->blue, colour->alpha);
  for (const IconStroke& stroke : strokes) {
    cairo_new_path(cr);
    if (stroke.shape == IconStroke::Shape::RoundedRect) {
      // Caps the radius so opposite corners cannot overlap: a 10 by 4 rectangle with radius 3 gets
      // 2.
      const double r = std::min({stroke.radius, stroke.width / 2, stroke.height / 2});
      const double x = stroke.x, y = stroke.y, w = stroke.width, h = stroke.height;
      cairo_new_sub_path(cr);
      // cairo joins successive arcs with straight lines, which draw the sides.
      cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
      cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
      cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
      cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
      cairo_close_path(cr);
    } else {
      cairo_move_to(cr, stroke.x, stroke.y);
      cairo_line_to(cr, stroke.x2, stroke.y2);
    }
    cairo_set_line_width(cr, stroke.lineWidth);
    cairo_stroke(cr);
  }
  cairo_destroy(cr);
  // The surface draws straight into image.pixels, so it is finished before the image is returned.
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
  return image;
}

}  // namespace ZolmarenScreen::Platform
