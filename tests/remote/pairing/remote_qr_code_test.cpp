#include "native/remote/pairing/remote_qr_code.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "tests/support/temp_dir.h"

namespace qv {
namespace {

void writePng(const RgbaImage& image, const std::string& path) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, image.width, image.height);
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const uint8_t* p = &image.pixels[(static_cast<size_t>(y) * image.width + x) * 4];
      reinterpret_cast<uint32_t*>(data + y * stride)[x] = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    }
  cairo_surface_mark_dirty(s);
  ASSERT_EQ(cairo_surface_write_to_png(s, path.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(s);
}

// The payload an independent decoder reads from the image.
std::string decode(const RgbaImage& image, const test::TempDir& dir) {
  std::string path = (dir.path() / "qr.png").string();
  writePng(image, path);
  std::string command = "zbarimg --raw -q -Sdisable -Sqrcode.enable '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Only pure black and pure white, opaque.
bool crisp(const RgbaImage& image) {
  for (size_t i = 0; i < image.pixels.size(); i += 4) {
    uint8_t v = image.pixels[i];
    if ((v != 0 && v != 255) || image.pixels[i + 1] != v || image.pixels[i + 2] != v || image.pixels[i + 3] != 255)
      return false;
  }
  return true;
}

TEST(RemoteQRCode, DecodesBackToThePayload) {
  test::TempDir dir;
  std::mt19937 rng(7);
  std::string long1024;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~:/?=&";
  while (long1024.size() < 1024) long1024 += alphabet[rng() % alphabet.size()];
  for (const std::string& payload :
       {std::string("qv-pair:v1:ABCD-EFGH-JKMN"), std::string("https://quorvel.example/p#k=abc&x=1"), long1024}) {
    auto image = RemoteQRCode::image(payload);
    ASSERT_TRUE(image) << payload.size();
    EXPECT_GE(image->width, 480);
    EXPECT_EQ(image->width, image->height);
    EXPECT_TRUE(crisp(*image));
    EXPECT_EQ(decode(*image, dir), payload) << payload.size();
  }
}

TEST(RemoteQRCode, RefusesWhatItCannotShow) {
  EXPECT_FALSE(RemoteQRCode::image(""));
  EXPECT_FALSE(RemoteQRCode::image(std::string(1025, 'a')));
  EXPECT_TRUE(RemoteQRCode::image(std::string(1024, 'a')));
  EXPECT_FALSE(RemoteQRCode::image("x", RemoteQRCode::maxPixels + 1));
}

TEST(RemoteQRCode, ScalesByAWholeFactor) {
  // A short payload is a version 1 symbol: 21 modules and the 4-module margin on each side.
  auto one = RemoteQRCode::image("a", 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->width, 29);
  auto standard = RemoteQRCode::image("a");
  ASSERT_TRUE(standard);
  EXPECT_EQ(standard->width, 29 * 17);  // ceil(480 / 29) = 17
  auto zero = RemoteQRCode::image("a", 0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->width, 29);
  // Every 17 x 17 block is one module.
  for (int by = 0; by < 29; ++by)
    for (int bx = 0; bx < 29; ++bx) {
      uint8_t first = standard->pixels[(static_cast<size_t>(by * 17) * standard->width + bx * 17) * 4];
      for (int dy = 0; dy < 17; ++dy)
        for (int dx = 0; dx < 17; ++dx)
          ASSERT_EQ(standard->pixels[(static_cast<size_t>(by * 17 + dy) * standard->width + bx * 17 + dx) * 4], first);
    }
}

const uint8_t* at(const RgbaImage& image, int x, int y) {
  return &image.pixels[(static_cast<size_t>(y) * image.width + x) * 4];
}

// The darkest grey level and the count of non-white pixels in a square region.
std::pair<int, int> ink(const RgbaImage& image, int x0, int y0, int x1, int y1) {
  int darkest = 255, count = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      const uint8_t* p = at(image, x, y);
      if (p[3] == 0) continue;  // outside the card's rounded corners
      darkest = std::min<int>(darkest, p[0]);
      if (p[0] < 250) ++count;
    }
  return {darkest, count};
}

TEST(RemoteQRView, DrawsTheCodeThePlaceholderOrBoth) {
  RemoteQRView view(Rect(0, 0, RemoteQRView::side, RemoteQRView::side));
  EXPECT_EQ(view.intrinsicContentSize(), (Size{232, 232}));
  EXPECT_FALSE(view.image());
  EXPECT_EQ(view.placeholder(), "");
  EXPECT_FALSE(view.dimmed());
  const std::string payload = "qv-pair:v1:0123-4567-89AB";
  view.setImage(RemoteQRCode::image(payload));
  view.setPlaceholder("Code expired");
  EXPECT_TRUE(view.needsDisplay());

  RgbaImage plain = view.render(2);
  EXPECT_FALSE(view.needsDisplay());
  ASSERT_EQ(plain.width, 464);
  EXPECT_EQ(at(plain, 0, 0)[3], 0);       // outside the rounded corner
  EXPECT_EQ(at(plain, 232, 10)[0], 255);  // the white border
  EXPECT_EQ(at(plain, 232, 10)[3], 255);
  // Inside the border the code is drawn without grey between modules.
  auto [darkest, count] = ink(plain, 28, 28, 436, 436);
  int grey = 0;
  for (int y = 28; y < 436; ++y)
    for (int x = 28; x < 436; ++x) grey += at(plain, x, y)[0] != 0 && at(plain, x, y)[0] != 255;
  EXPECT_EQ(grey, 0);
  EXPECT_EQ(darkest, 0);
  EXPECT_GT(count, 1000);
  test::TempDir dir;
  EXPECT_EQ(decode(plain, dir), payload);

  view.setDimmed(true);
  RgbaImage dim = view.render(2);
  // The veil: the darkest module is now 90 % white, except under the placeholder's text.
  EXPECT_GE(at(dim, 60, 60)[0], 229);
  EXPECT_GE(ink(dim, 28, 28, 436, 150).first, 229);
  EXPECT_LT(ink(dim, 40, 200, 424, 264).first, 200);  // text across the middle

  view.setImage(std::nullopt);
  for (bool dimmed : {false, true}) {
    view.setDimmed(dimmed);
    RgbaImage text = view.render(2);
    EXPECT_EQ(ink(text, 28, 28, 436, 180).second, 0);
    auto [tdark, tcount] = ink(text, 40, 200, 424, 264);
    EXPECT_LT(tdark, 160);
    EXPECT_GT(tcount, 20);
    EXPECT_GE(tdark, 60);  // black at 70 % over white
  }

  // A long placeholder wraps within 20 points of each side and stays centred.
  view.setPlaceholder("The code on this Mac expired before a phone scanned it. Show a new code to try again.");
  RgbaImage wrapped = view.render(1);
  EXPECT_EQ(ink(wrapped, 0, 0, 20, 232).second, 0);
  EXPECT_EQ(ink(wrapped, 212, 0, 232, 232).second, 0);
  int top = 232, bottom = 0;
  for (int y = 0; y < 232; ++y)
    if (ink(wrapped, 0, y, 232, y + 1).second > 0) {
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  EXPECT_GT(bottom - top, 30);  // more than one line
  EXPECT_NEAR((top + bottom) / 2.0, 116, 8);
}

}  // namespace
}  // namespace qv

// Fontconfig keeps its pattern caches, which cairo's text drawing fills, until the process
// ends; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
