// RGBA images for the GUI: decoding the built-in PNG logo and scaling it with a
// three-lobe Lanczos filter (the window icon is the logo cropped to fill
// 256 x 256). Pure functions over values; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace license_server::gui {

// 8-bit RGBA, rows top to bottom, 4 bytes per pixel, no padding.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;

    bool operator==(const RgbaImage&) const = default;
};

// Decodes a PNG (any colour type) into 8-bit RGBA; nothing when the data is
// not a decodable image.
std::optional<RgbaImage> decode_png(std::span<const std::uint8_t> data);

// The Lanczos kernel with three lobes: sinc(x) * sinc(x / 3) for |x| < 3, else 0.
double lanczos3(double x);

// Resamples the whole image to width x height (both at least 1) with the
// separable Lanczos-3 filter, widened by the scale factor when shrinking so
// that every source pixel contributes. Colours are filtered premultiplied by
// alpha, so transparent pixels lend no colour to their neighbours.
RgbaImage resize_lanczos3(const RgbaImage& src, int width, int height);

// Scales the image to cover width x height while keeping its aspect ratio and
// crops the overflow evenly from both sides.
RgbaImage resize_to_fill(const RgbaImage& src, int width, int height);

}  // namespace license_server::gui
