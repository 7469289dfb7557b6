// The monitor's view of the frontmost application: sampling through the accessibility tree
// and the workspace, and the application icon as a small PNG data URL.

#include <cairo.h>
#include <png.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>

#include "native/base/browser_address.h"
#include "native/base/codec.h"
#include "native/base/text.h"
#include "native/links/integration_suggestion_monitor.h"
#include "native/links/native_toast.h"

namespace qv {
namespace {

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using ContextPtr = std::unique_ptr<cairo_t, ContextDeleter>;

// Straight RGBA into cairo's premultiplied native-endian ARGB.
SurfacePtr surfaceFrom(const RgbaImage& image) {
  SurfacePtr s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width, image.height));
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  cairo_surface_flush(s.get());
  unsigned char* data = cairo_image_surface_get_data(s.get());
  int stride = cairo_image_surface_get_stride(s.get());
  for (int y = 0; y < image.height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    const uint8_t* src = &image.pixels[static_cast<size_t>(y) * image.width * 4];
    for (int x = 0; x < image.width; ++x, src += 4) {
      uint32_t a = src[3];
      uint32_t r = (src[0] * a + 127) / 255, g = (src[1] * a + 127) / 255, b = (src[2] * a + 127) / 255;
      row[x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  cairo_surface_mark_dirty(s.get());
  return s;
}

std::optional<std::string> encodePng(const std::vector<uint8_t>& rgba, int width, int height) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(width);
  img.height = static_cast<png_uint_32>(height);
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, rgba.data(), 0, nullptr) || size == 0) {
    png_image_free(&img);
    return std::nullopt;
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, rgba.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

}  // namespace

std::optional<std::string> IntegrationSuggestionMonitor::pngDataURL(const RgbaImage& image) {
  if (!image.valid() || image.width > 16384 || image.height > 16384) return std::nullopt;
  SurfacePtr source = surfaceFrom(image);
  if (!source) return std::nullopt;
  SurfacePtr target(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, iconSize, iconSize));
  if (cairo_surface_status(target.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  {
    ContextPtr cr(cairo_create(target.get()));
    cairo_scale(cr.get(), static_cast<double>(iconSize) / image.width, static_cast<double>(iconSize) / image.height);
    cairo_set_source_surface(cr.get(), source.get(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_GOOD);
    cairo_pattern_set_extend(cairo_get_source(cr.get()), CAIRO_EXTEND_PAD);
    cairo_rectangle(cr.get(), 0, 0, image.width, image.height);
    cairo_fill(cr.get());
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  }
  cairo_surface_flush(target.get());
  const unsigned char* data = cairo_image_surface_get_data(target.get());
  int stride = cairo_image_surface_get_stride(target.get());
  std::vector<uint8_t> rgba(static_cast<size_t>(iconSize) * iconSize * 4);
  for (int y = 0; y < iconSize; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    for (int x = 0; x < iconSize; ++x) {
      uint32_t p = row[x];
      uint32_t a = p >> 24;
      uint8_t* dst = &rgba[(static_cast<size_t>(y) * iconSize + x) * 4];
      auto un = [a](uint32_t c) {
        return static_cast<uint8_t>(a == 0 ? 0 : std::min<uint32_t>(255, (c * 255 + a / 2) / a));
      };
      dst[0] = un((p >> 16) & 0xFF);
      dst[1] = un((p >> 8) & 0xFF);
      dst[2] = un(p & 0xFF);
      dst[3] = static_cast<uint8_t>(a);
    }
  }
  auto png = encodePng(rgba, iconSize, iconSize);
  if (!png) return std::nullopt;
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(png->data()), png->size());
  return std::string(NativeToast::pngDataURLPrefix) + base64Encode(bytes);
}

std::optional<std::string> IntegrationSuggestionMonitor::icon(Workspace& workspace, const std::string& bundleID) {
  if (bundleID.empty()) return std::nullopt;
  auto location = workspace.applicationLocation(bundleID);
  if (!location) return std::nullopt;
  auto image = workspace.icon(*location);
  if (!image) return std::nullopt;
  auto url = pngDataURL(*image);
  if (!url || url->size() > NativeToast::maxIconBytes) return std::nullopt;
  return url;
}

std::optional<std::string> IntegrationSuggestionMonitor::webAreaURL(Accessibility& ax, const AXElement& window) {
  std::vector<std::pair<AXElement, int>> queue{{window, 0}};
  for (size_t i = 0; i < queue.size() && i < maxSearchElements; ++i) {
    AXElement element = queue[i].first;
    int depth = queue[i].second;
    // Elements handed out by the application come with the system's long default time-out;
    // each gets ours so one unresponsive browser cannot stall the main queue for minutes.
    ax.setMessagingTimeout(element, messagingTimeout);
    auto role = ax.copyAttributeAs<std::string>(element, AXAttribute::role);
    if (role && *role == AXRoleValue::webArea) {
      auto url = ax.copyAttribute(element, AXAttribute::url);
      if (!url) return std::nullopt;
      if (auto* u = std::get_if<AXURL>(&*url)) return u->text;
      if (auto* s = std::get_if<std::string>(&*url)) {
        if (BrowserAddress::read(*s)) return *s;
      }
      return std::nullopt;
    }
    if (depth >= maxSearchDepth) continue;
    auto children = ax.copyAttributeAs<std::vector<AXElement>>(element, AXAttribute::children);
    if (!children) continue;
    for (auto& child : *children) {
      if (queue.size() >= maxSearchElements) break;
      queue.emplace_back(std::move(child), depth + 1);
    }
  }
  return std::nullopt;
}

std::optional<IntegrationSuggestionSample> IntegrationSuggestionMonitor::sample(Accessibility& ax, Workspace& workspace,
                                                                                int ownPid) {
  auto app = workspace.frontmostApplication();
  if (!app || app->pid == ownPid) return std::nullopt;
  IntegrationSuggestionSample s(app->bundleIdentifier.value_or(""),
                                graphemePrefix(app->localizedName.value_or(""), maxAppName));

  AXElement element = ax.applicationElement(app->pid);
  if (!element) return s;
  ax.setMessagingTimeout(element, messagingTimeout);
  auto window = ax.copyAttributeAs<AXElement>(element, AXAttribute::focusedWindow);
  if (!window || !*window) return s;
  ax.setMessagingTimeout(*window, messagingTimeout);
  if (auto title = ax.copyAttributeAs<std::string>(*window, AXAttribute::title))
    s.title = graphemePrefix(*title, maxTitle);

  if (!IntegrationSuggestionPolicy::browsers().count(s.bundleID)) return s;
  auto url = webAreaURL(ax, *window);
  if (!url) return s;
  // The browser already shows this page: read its address leniently, never as a deep link.
  auto address = BrowserAddress::read(*url);
  if (!address) return s;
  if (address->scheme != "https" && address->scheme != "http") return s;
  if (!address->host || address->host->empty()) return s;
  s.host = *address->host;
  s.path = graphemePrefix(address->path, maxPath);
  return s;
}

}  // namespace qv
