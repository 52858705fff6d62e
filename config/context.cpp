/*
 * Builds the application's fixed start-up context: its identity, one main window with permission
 * to retitle itself, a pointer to the embedded asset table and a default icon. The icon is a 32×32
 * straight-alpha RGBA image computed at compile time. Each pixel's alpha comes from how much of it
 * a rounded square covers, and its colour from whether it falls on one of two bars.
 */
#include "config/context.hpp"

namespace tarnwick::config {

namespace {

constexpr std::uint32_t kSlate = 0x1c242c;
constexpr std::uint32_t kGreen = 0x3ecf93;

// Coverage (0..16) of pixel (x, y) by the rounded square that leaves a two-pixel margin, taken
// from 4×4 samples so the corners are smooth.
constexpr int square_coverage(int x, int y) {
  // The square spans [2, 30) on both axes with corner radius 6; for pixel (2, 2) the sample
  // (2.125, 2.125) clamps to centre (8, 8), distance² ≈ 69 > 36, so that corner sample is left
  // out.
  constexpr double kLow = 2.0, kHigh = 30.0, kRadius = 6.0;
  int covered = 0;
  for (int sy = 0; sy < 4; ++sy)
    for (int sx = 0; sx < 4; ++sx) {
      const double px = x + (sx + 0.5) / 4, py = y + (sy + 0.5) / 4;
      if (px < kLow || px >= kHigh || py < kLow || py >= kHigh) continue;
      // Clamping into the square shrunk by the radius finds the nearest corner centre; along a
      // straight edge the sample is its own centre, distance zero, so it counts.
      const double cx = px < kLow + kRadius    ? kLow + kRadius
                        : px > kHigh - kRadius ? kHigh - kRadius
                                               : px;
      const double cy = py < kLow + kRadius    ? kLow + kRadius
                        : py > kHigh - kRadius ? kHigh - kRadius
                                               : py;
      if ((px - cx) * (px - cx) + (py - cy) * (py - cy) <= kRadius * kRadius) ++covered;
    }
  return covered;
}

// Two bars from the same left edge, a long one above a short one, like two lines of text.
constexpr bool on_bar(int x, int y) {
  const bool long_bar = y >= 11 && y < 15 && x >= 8 && x < 24;
  const bool short_bar = y >= 18 && y < 22 && x >= 8 && x < 18;
  return long_bar || short_bar;
}

constexpr std::array<std::uint8_t, Icon::kSize * Icon::kSize * 4> make_icon_pixels() {
  std::array<std::uint8_t, Icon::kSize * Icon::kSize * 4> px{};
  for (int y = 0; y < Icon::kSize; ++y)
    for (int x = 0; x < Icon::kSize; ++x) {
      const int coverage = square_coverage(x, y);
      // Uncovered pixels keep the array's zero bytes: fully transparent.
      if (coverage == 0) continue;
      const std::uint32_t colour = on_bar(x, y) ? kGreen : kSlate;
      // Row-major, four bytes per pixel: pixel (1, 2) starts at (2·32+1)·4 = 260.
      const std::size_t i = (static_cast<std::size_t>(y) * Icon::kSize + x) * 4;
      px[i] = static_cast<std::uint8_t>(colour >> 16);
      px[i + 1] = static_cast<std::uint8_t>(colour >> 8);
      px[i + 2] = static_cast<std::uint8_t>(colour);
      // Eight of sixteen samples give 8·255/16 = 127; colour stays full strength because alpha is
      // straight.
      px[i + 3] = static_cast<std::uint8_t>(coverage * 255 / 16);
    }
  return px;
}

}  // namespace

const Icon& default_icon() {
  // Evaluated once at compile time, so the returned reference stays valid for the whole program.
  static constexpr Icon kIcon{Icon::kSize, Icon::kSize, make_icon_pixels()};
  return kIcon;
}

AppContext build_context() {
  AppContext context;
  context.identity = {
      .product_name = "Tarnwick",
      .identifier = "com.quillmoor.app",
      .version = "0.1.0",
      .description = "网络、串口、MQTT 与 Modbus 调试工具",
      .author = "quillmoor",
  };
  context.windows.push_back(WindowConfig{
      .label = "main",
      .page = "index.html",
      .title = "Tarnwick",
      .width = 1280,
      .height = 820,
      .min_width = 960,
      .min_height = 640,
  });
  context.permissions.push_back({.window = "main", .set_title = true});
  context.default_icon = default_icon();
  context.assets = &shell::embedded_assets();
  return context;
}

}  // namespace tarnwick::config
