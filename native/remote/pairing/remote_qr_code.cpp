/*
 * Encodes a payload as a QR bitmap and draws it in a rounded white view. image() produces opaque
 * RGBA pixels, setImage() stores them, and draw() stretches them into the inset area or writes the
 * placeholder text. The setters only mark the view as needing a redraw, and draw() clears that
 * mark. render() sends the same drawing to an off-screen cairo surface and converts the result
 * back to plain RGBA.
 */
#include "native/remote/pairing/remote_qr_code.h"

#include <cairo.h>
#include <qrencode.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace qv {
namespace RemoteQRCode {

namespace {
// The light margin, in modules, that the QR standard requires on each side so that scanners can
// find the symbol.
constexpr int quietZone = 4;
}

std::optional<RgbaImage> image(std::string_view payload, int pixels) {
  if (payload.empty() || payload.size() > maxPayloadBytes || pixels > maxPixels) return std::nullopt;
  // Version 0 lets the library pick the smallest symbol that fits. The unique_ptr frees the code
  // on every return path.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(payload.size()), reinterpret_cast<const unsigned char*>(payload.data()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code || code->width <= 0) return std::nullopt;
  const int modules = code->width;
  const int width = modules + 2 * quietZone;
  // Rounds up to whole pixels per module, so the image is at least the requested size: 29 modules
  // make a width of 37, and 200 pixels give factor 6 and a side of 222. The max covers a zero or
  // negative request.
  const int factor = std::max(1, (pixels + width - 1) / width);
  RgbaImage out;
  out.width = out.height = width * factor;
  // Filling with 255 gives opaque white, margin included, so the loops only have to blacken dark
  // modules and leave alpha alone.
  out.pixels.assign(static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 4, 255);
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      // Only the lowest bit holds the module's colour; libqrencode uses the others for its own
      // flags.
      if (!(code->data[y * modules + x] & 1)) continue;
      for (int dy = 0; dy < factor; ++dy) {
        size_t row = static_cast<size_t>((y + quietZone) * factor + dy);
        for (int dx = 0; dx < factor; ++dx) {
          size_t col = static_cast<size_t>((x + quietZone) * factor + dx);
          uint8_t* p = &out.pixels[(row * static_cast<size_t>(out.width) + col) * 4];
          p[0] = p[1] = p[2] = 0;
        }
      }
    }
  }
  return out;
}

}  // namespace RemoteQRCode

namespace {

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  // Limits the radius so opposite corners cannot overlap: a width of 10 turns a radius of 8 into
  // 5.
  r = std::min({r, w / 2, h / 2});
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// An owned cairo surface holding an RGBA bitmap, premultiplied as cairo wants it.
cairo_surface_t* surfaceOf(const RgbaImage& image) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width, image.height);
  // Cairo requires a flush before its pixels are touched directly and mark_dirty afterwards, or it
  // may work from stale contents.
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < image.height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * static_cast<size_t>(stride));
    for (int x = 0; x < image.width; ++x) {
      const uint8_t* p =
          &image.pixels[(static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x)) * 4];
      uint32_t a = p[3];
      // Colour is scaled by alpha: 200 at alpha 128 becomes 100. Packing by shifts suits ARGB32,
      // which is a native-endian 32-bit word.
      uint32_t r = p[0] * a / 255, g = p[1] * a / 255, b = p[2] * a / 255;
      row[x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  cairo_surface_mark_dirty(s);
  return s;
}

// Greedy word wrap within `width`; a word wider than the line stands alone.
std::vector<std::string> wrap(cairo_t* cr, const std::string& text, double width) {
  std::vector<std::string> lines;
  std::string line;
  size_t i = 0;
  // The equal sign lets a final empty word through after a trailing separator, which adds no line.
  // Two newlines in a row do yield a blank line.
  while (i <= text.size()) {
    size_t j = text.find_first_of(" \n", i);
    if (j == std::string::npos) j = text.size();
    std::string word = text.substr(i, j - i);
    std::string candidate = line.empty() ? word : line + " " + word;
    cairo_text_extents_t ext;
    cairo_text_extents(cr, candidate.c_str(), &ext);
    // The test for an empty line keeps a too-wide first word from pushing a blank line ahead of
    // itself.
    if (!line.empty() && ext.x_advance > width) {
      lines.push_back(line);
      line = word;
    } else {
      line = candidate;
    }
    if (j < text.size() && text[j] == '\n') {
      lines.push_back(line);
      line.clear();
    }
    i = j + 1;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace

RemoteQRView::RemoteQRView(Rect frame) : View(frame) {}

void RemoteQRView::setImage(std::optional<RgbaImage> image) {
  // A bitmap that fails valid() counts as no image, so draw() shows the placeholder instead.
  if (image && !image->valid()) image.reset();
  image_ = std::move(image);
  needsDisplay_ = true;
}

void RemoteQRView::setPlaceholder(std::string text) {
  placeholder_ = std::move(text);
  needsDisplay_ = true;
}

void RemoteQRView::setDimmed(bool dimmed) {
  dimmed_ = dimmed;
  needsDisplay_ = true;
}

void RemoteQRView::draw(cairo_t* cr) {
  needsDisplay_ = false;
  const Rect b = bounds();
  const double w = b.width(), h = b.height();
  cairo_save(cr);
  roundedRect(cr, 0, 0, w, h, cornerRadius);
  cairo_set_source_rgba(cr, 1, 1, 1, 1);
  cairo_fill(cr);

  if (image_) {
    const double side = std::max(0.0, w - 2 * inset), tall = std::max(0.0, h - 2 * inset);
    if (side > 0 && tall > 0) {
      cairo_save(cr);
      cairo_surface_t* s = surfaceOf(*image_);
      cairo_translate(cr, inset, inset);
      // Maps bitmap pixels onto the inset box; width and height scale separately, so a view that
      // is not square stretches the code.
      cairo_scale(cr, side / image_->width, tall / image_->height);
      cairo_set_source_surface(cr, s, 0, 0);
      // Nearest-neighbour sampling keeps module edges sharp, where smoothing would blur them to
      // grey.
      cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
      cairo_rectangle(cr, 0, 0, image_->width, image_->height);
      cairo_fill(cr);
      // Drops only this function's reference. The context holds its own until cairo_restore() puts
      // the earlier source back.
      cairo_surface_destroy(s);
      cairo_restore(cr);
    }
  }

  if (!image_ || dimmed_) {
    if (image_) {
      roundedRect(cr, 0, 0, w, h, cornerRadius);
      // Nearly opaque white leaves the code faintly visible behind the text.
      cairo_set_source_rgba(cr, 1, 1, 1, 0.9);
      cairo_fill(cr);
    }
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 13);
    cairo_font_extents_t font;
    cairo_font_extents(cr, &font);
    const double lineWidth = std::max(0.0, w - 40);
    auto lines = wrap(cr, placeholder_, lineWidth);
    // Lines that do not fit the height are left out, as a clipped layout would.
    size_t fit = font.height > 0 ? static_cast<size_t>(std::max(0.0, std::floor(h / font.height))) : 0;
    if (lines.size() > fit) lines.resize(fit);
    const double measured = static_cast<double>(lines.size()) * font.height;
    double y = h / 2 - measured / 2;
    cairo_set_source_rgba(cr, 0, 0, 0, 0.7);
    for (const auto& line : lines) {
      cairo_text_extents_t ext;
      cairo_text_extents(cr, line.c_str(), &ext);
      // Cairo places text by its baseline, hence the added ascent. With a view 200 wide, lineWidth
      // is 160 and a line of 100 starts at 20 + 30 = 50.
      cairo_move_to(cr, 20 + (lineWidth - ext.x_advance) / 2, y + font.ascent);
      cairo_show_text(cr, line.c_str());
      y += font.height;
    }
  }
  cairo_restore(cr);
}

RgbaImage RemoteQRView::render(double scale) {
  const Rect b = bounds();
  // Rounds up so a fractional edge is not cut off: 100.5 at scale 2 gives 201. At least one pixel
  // is kept for an empty view.
  int pw = std::max(1, static_cast<int>(std::ceil(b.width() * scale)));
  int ph = std::max(1, static_cast<int>(std::ceil(b.height() * scale)));
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pw, ph);
  cairo_t* cr = cairo_create(s);
  cairo_scale(cr, scale, scale);
  draw(cr);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  RgbaImage out;
  out.width = pw;
  out.height = ph;
  out.pixels.resize(static_cast<size_t>(pw) * static_cast<size_t>(ph) * 4);
  const unsigned char* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < ph; ++y) {
    auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * static_cast<size_t>(stride));
    for (int x = 0; x < pw; ++x) {
      uint32_t v = row[x];
      uint32_t a = v >> 24;
      uint8_t* p = &out.pixels[(static_cast<size_t>(y) * static_cast<size_t>(pw) + static_cast<size_t>(x)) * 4];
      // Undoes the alpha scaling with rounding. Precision already lost stays lost: 200 at alpha
      // 128 was stored as 100 and returns as 199. Zero alpha gives 0 and avoids dividing by zero.
      auto un = [a](uint32_t c) {
        return static_cast<uint8_t>(a ? std::min<uint32_t>(255, (c * 255 + a / 2) / a) : 0);
      };
      p[0] = un((v >> 16) & 0xFF);
      p[1] = un((v >> 8) & 0xFF);
      p[2] = un(v & 0xFF);
      p[3] = static_cast<uint8_t>(a);
    }
  }
  cairo_surface_destroy(s);
  return out;
}

}  // namespace qv
