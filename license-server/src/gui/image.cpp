#include "gui/image.hpp"

#include <stb_image.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace license_server::gui {

namespace {

constexpr double LOBES = 3.0;

// The taps of one output coordinate: first source index and one weight per
// source index from there on, summing to 1.
struct Taps {
    int first = 0;
    std::vector<double> weights;
};

// For each of `dst` output positions along one axis of `src` input positions.
std::vector<Taps> make_taps(int src, int dst) {
    const double scale = static_cast<double>(src) / dst;
    // Shrinking stretches the kernel over `scale` source pixels per lobe, so
    // the filter averages instead of skipping pixels.
    const double stretch = std::max(scale, 1.0);
    const double support = LOBES * stretch;
    std::vector<Taps> taps(static_cast<std::size_t>(dst));
    for (int i = 0; i < dst; ++i) {
        const double centre = (i + 0.5) * scale;
        const int lo = std::max(0, static_cast<int>(std::floor(centre - support)));
        const int hi = std::min(src - 1, static_cast<int>(std::ceil(centre + support)));
        auto& t = taps[static_cast<std::size_t>(i)];
        t.first = lo;
        double sum = 0.0;
        for (int s = lo; s <= hi; ++s) {
            const double w = lanczos3((s + 0.5 - centre) / stretch);
            t.weights.push_back(w);
            sum += w;
        }
        // Near the edges part of the kernel falls outside the image; the
        // remaining weights are scaled back to a sum of 1.
        if (sum != 0.0) {
            for (auto& w : t.weights) w /= sum;
        }
    }
    return taps;
}

std::uint8_t to_byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

std::optional<RgbaImage> decode_png(std::span<const std::uint8_t> data) {
    if (data.empty() || data.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
    int w = 0;
    int h = 0;
    int channels = 0;
    stbi_uc* pixels = stbi_load_from_memory(data.data(), static_cast<int>(data.size()), &w, &h, &channels, 4);
    if (pixels == nullptr) return std::nullopt;
    RgbaImage img;
    img.width = w;
    img.height = h;
    img.pixels.assign(pixels, pixels + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    stbi_image_free(pixels);
    return img;
}

double lanczos3(double x) {
    x = std::abs(x);
    if (x < 1e-12) return 1.0;
    if (x >= LOBES) return 0.0;
    const double px = std::numbers::pi * x;
    return LOBES * std::sin(px) * std::sin(px / LOBES) / (px * px);
}

RgbaImage resize_lanczos3(const RgbaImage& src, int width, int height) {
    const auto sw = static_cast<std::size_t>(src.width);
    const auto sh = static_cast<std::size_t>(src.height);
    const auto dw = static_cast<std::size_t>(width);
    const auto dh = static_cast<std::size_t>(height);

    // Premultiplied floating-point copy of the source.
    std::vector<double> pre(sw * sh * 4);
    for (std::size_t i = 0; i < sw * sh; ++i) {
        const double a = src.pixels[i * 4 + 3] / 255.0;
        for (std::size_t c = 0; c < 3; ++c) pre[i * 4 + c] = src.pixels[i * 4 + c] * a;
        pre[i * 4 + 3] = src.pixels[i * 4 + 3];
    }

    // Horizontal pass: sh rows of dw pixels.
    const auto htaps = make_taps(src.width, width);
    std::vector<double> mid(dw * sh * 4, 0.0);
    for (std::size_t y = 0; y < sh; ++y) {
        for (std::size_t x = 0; x < dw; ++x) {
            const auto& t = htaps[x];
            double* out = &mid[(y * dw + x) * 4];
            for (std::size_t k = 0; k < t.weights.size(); ++k) {
                const double* in = &pre[(y * sw + static_cast<std::size_t>(t.first) + k) * 4];
                for (std::size_t c = 0; c < 4; ++c) out[c] += in[c] * t.weights[k];
            }
        }
    }

    // Vertical pass, then back to straight alpha. The negative lobes may
    // overshoot; results are clamped to the byte range.
    const auto vtaps = make_taps(src.height, height);
    RgbaImage dst;
    dst.width = width;
    dst.height = height;
    dst.pixels.resize(dw * dh * 4);
    for (std::size_t y = 0; y < dh; ++y) {
        const auto& t = vtaps[y];
        for (std::size_t x = 0; x < dw; ++x) {
            double acc[4] = {0.0, 0.0, 0.0, 0.0};
            for (std::size_t k = 0; k < t.weights.size(); ++k) {
                const double* in = &mid[((static_cast<std::size_t>(t.first) + k) * dw + x) * 4];
                for (std::size_t c = 0; c < 4; ++c) acc[c] += in[c] * t.weights[k];
            }
            std::uint8_t* out = &dst.pixels[(y * dw + x) * 4];
            const double alpha = std::clamp(acc[3], 0.0, 255.0);
            out[3] = to_byte(alpha);
            for (std::size_t c = 0; c < 3; ++c) out[c] = alpha > 0.0 ? to_byte(acc[c] * 255.0 / alpha) : 0;
        }
    }
    return dst;
}

RgbaImage resize_to_fill(const RgbaImage& src, int width, int height) {
    // The largest centred region of the source with the target's aspect ratio.
    int cw = src.width;
    int ch = src.height;
    if (static_cast<long long>(src.width) * height > static_cast<long long>(width) * src.height) {
        cw = std::max(1, static_cast<int>(std::lround(static_cast<double>(src.height) * width / height)));
    } else {
        ch = std::max(1, static_cast<int>(std::lround(static_cast<double>(src.width) * height / width)));
    }
    if (cw == src.width && ch == src.height) return resize_lanczos3(src, width, height);

    const int x0 = (src.width - cw) / 2;
    const int y0 = (src.height - ch) / 2;
    RgbaImage crop;
    crop.width = cw;
    crop.height = ch;
    crop.pixels.reserve(static_cast<std::size_t>(cw) * static_cast<std::size_t>(ch) * 4);
    for (int y = y0; y < y0 + ch; ++y) {
        const auto row = src.pixels.begin() + (static_cast<std::ptrdiff_t>(y) * src.width + x0) * 4;
        crop.pixels.insert(crop.pixels.end(), row, row + static_cast<std::ptrdiff_t>(cw) * 4);
    }
    return resize_lanczos3(crop, width, height);
}

}  // namespace license_server::gui
