/*
 * Holds colour and alpha for every pixel as floats and draws soft-edged shapes into them. Each
 * shape works out how much of a pixel it covers and hands that to blend, which clips to the canvas
 * and changes colour but not alpha. Noise and the free functions supply the values from which
 * painters compute colours. A painter works on an enlarged canvas and calls reduced as its last
 * step, which averages the pixels into a new, smaller Image.
 */
#pragma once

// A floating-point RGBA canvas for painting the launcher's artwork and icon, with
// the few shapes the pictures need. Internal to the asset maker.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace bwd::assets {

// The painters use channels from 0 to 255, but nothing here enforces that range.
struct Colour {
    float r = 0, g = 0, b = 0;
};

// t is not clamped, so a value outside 0 to 1 overshoots the two colours; callers limit it where
// that matters.
inline Colour mix(Colour a, Colour b, float t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// An S-shaped step from 0 at edge0 to 1 at edge1. smoothstep(0.55, 0.75, 0.60) has t = 0.25 and
// returns about 0.156. The edges must differ, or the division is by zero.
inline float smoothstep(float edge0, float edge1, float x) {
    const float t = std::clamp((x - edge0) / (edge1 - edge0), 0.0f, 1.0f);
    return t * t * (3 - 2 * t);
}

// Deterministic value noise in [0, 1], so every run paints the same picture.
class Noise {
public:
    explicit Noise(std::uint32_t seed) : seed_(seed) {}
    float value(float x, float y) const {
        // floor rather than a plain cast, which would round towards zero: -0.3 belongs to cell -1
        // with a fraction of 0.7.
        const int xi = static_cast<int>(std::floor(x)), yi = static_cast<int>(std::floor(y));
        const float fx = x - xi, fy = y - yi;
        // These weights flatten out at the cell borders, so no creases show between cells.
        const float u = fx * fx * (3 - 2 * fx), v = fy * fy * (3 - 2 * fy);
        const float a = hash(xi, yi), b = hash(xi + 1, yi), c = hash(xi, yi + 1), d = hash(xi + 1, yi + 1);
        // Blends the four corner values. Neighbouring cells share corners, so the noise is
        // continuous.
        return a + (b - a) * u + (c - a) * v + (a - b - c + d) * u * v;
    }
    // Sums copies of the noise, each about twice as fine and half as strong as the last. octaves
    // must be at least 1, or the result is 0 / 0.
    float fbm(float x, float y, int octaves) const {
        float sum = 0, amplitude = 0.5f, norm = 0;
        for (int i = 0; i < octaves; ++i) {
            sum += amplitude * value(x, y);
            norm += amplitude;
            // Not exactly 2, so the grids of the octaves do not line up.
            x *= 2.03f;
            y *= 2.03f;
            amplitude *= 0.5f;
        }
        // Five octaves add up to a weight of 0.96875; dividing by it brings the range back to 0 to
        // 1.
        return sum / norm;
    }

private:
    float hash(int x, int y) const {
        // The unsigned casts make negative coordinates and overflow wrap in a defined way.
        std::uint32_t h = seed_ ^ (static_cast<std::uint32_t>(x) * 374761393u) ^ (static_cast<std::uint32_t>(y) * 668265263u);
        h = (h ^ (h >> 13)) * 1274126177u;
        // Keeps 24 bits, which a float holds exactly, and divides by the largest such value, so
        // both 0 and 1 can occur.
        return static_cast<float>((h ^ (h >> 16)) & 0xFFFFFF) / 16777215.0f;
    }
    std::uint32_t seed_;
};

class Image {
public:
    // Starts black and fully opaque.
    Image(int width, int height) : width_(width), height_(height), rgb_(width * height), alpha_(width * height, 1.0f) {}
    int width() const { return width_; }
    int height() const { return height_; }
    // No bounds check in at() or alpha(): the caller must stay inside the canvas.
    Colour& at(int x, int y) { return rgb_[y * width_ + x]; }
    float& alpha(int x, int y) { return alpha_[y * width_ + x]; }
    const Colour& at(int x, int y) const { return rgb_[y * width_ + x]; }
    float alpha(int x, int y) const { return alpha_[y * width_ + x]; }

    // Pixels off the canvas are ignored, so shapes may hang over its edges. Coverage above 1
    // counts as 1.
    void blend(int x, int y, Colour c, float coverage) {
        if (x < 0 || y < 0 || x >= width_ || y >= height_ || coverage <= 0) return;
        at(x, y) = mix(at(x, y), c, std::min(coverage, 1.0f));
    }
    // Adds light instead of covering, without an upper limit on the sum.
    void add(int x, int y, Colour c, float amount) {
        if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
        Colour& p = at(x, y);
        p.r += c.r * amount;
        p.g += c.g * amount;
        p.b += c.b * amount;
    }
    // A filled triangle with a soft one-pixel edge.
    void triangle(float ax, float ay, float bx, float by, float cx, float cy, Colour c) {
        // The bounding box with a pixel to spare, cut to the canvas. For a triangle wholly
        // outside, the loops do not run.
        const int x0 = std::max(0, static_cast<int>(std::floor(std::min({ax, bx, cx}))) - 1);
        const int x1 = std::min(width_ - 1, static_cast<int>(std::ceil(std::max({ax, bx, cx}))) + 1);
        const int y0 = std::max(0, static_cast<int>(std::floor(std::min({ay, by, cy}))) - 1);
        const int y1 = std::min(height_ - 1, static_cast<int>(std::ceil(std::max({ay, by, cy}))) + 1);
        // Signed distance in pixels from (x, y) to the line through p and q. The two points must
        // differ, or the length is zero.
        auto edge = [](float px, float py, float qx, float qy, float x, float y) {
            const float dx = qx - px, dy = qy - py;
            return ((x - px) * dy - (y - py) * dx) / std::sqrt(dx * dx + dy * dy);
        };
        // Makes inside distances positive whichever way round the corners are given.
        const float orientation = (bx - ax) * (cy - ay) - (by - ay) * (cx - ax) > 0 ? -1.0f : 1.0f;
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) {
                const float px = x + 0.5f, py = y + 0.5f;
                // The smallest of the three distances belongs to the nearest edge and is negative
                // outside.
                const float d = std::min({orientation * edge(ax, ay, bx, by, px, py),
                                          orientation * edge(bx, by, cx, cy, px, py),
                                          orientation * edge(cx, cy, ax, ay, px, py)});
                // A pixel centred on an edge gets half coverage; half a pixel further in it is
                // full.
                blend(x, y, c, std::clamp(d + 0.5f, 0.0f, 1.0f));
            }
    }
    void disc(float cx, float cy, float radius, Colour c) {
        const int x0 = std::max(0, static_cast<int>(cx - radius) - 2), x1 = std::min(width_ - 1, static_cast<int>(cx + radius) + 2);
        const int y0 = std::max(0, static_cast<int>(cy - radius) - 2), y1 = std::min(height_ - 1, static_cast<int>(cy + radius) + 2);
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) {
                const float d = std::hypot(x + 0.5f - cx, y + 0.5f - cy);
                // With a radius of 6, a distance of 5.5 gives full coverage, 6 gives half and 6.5
                // none.
                blend(x, y, c, std::clamp(radius - d + 0.5f, 0.0f, 1.0f));
            }
    }
    void rectangle(float x0, float y0, float x1, float y1, Colour c) {
        for (int y = std::max(0, static_cast<int>(y0)); y < std::min(height_, static_cast<int>(std::ceil(y1))); ++y)
            for (int x = std::max(0, static_cast<int>(x0)); x < std::min(width_, static_cast<int>(std::ceil(x1))); ++x) {
                // Coverage is the overlapping width times the overlapping height. With x0 = 10.25,
                // column 10 counts for 0.75.
                const float cover = std::clamp(std::min(x + 1.0f, x1) - std::max(static_cast<float>(x), x0), 0.0f, 1.0f) *
                                    std::clamp(std::min(y + 1.0f, y1) - std::max(static_cast<float>(y), y0), 0.0f, 1.0f);
                blend(x, y, c, cover);
            }
    }
    // A pine of stacked tiers standing on (x, ground).
    void pine(float x, float ground, float height, float width, Colour c) {
        // The trunk ends 2 pixels below ground and reaches up behind the lowest tier, which starts
        // at 0.12 of the height.
        rectangle(x - width * 0.04f, ground - height * 0.18f, x + width * 0.04f, ground + 2, c);
        const int tiers = 4;
        for (int i = 0; i < tiers; ++i) {
            const float t = static_cast<float>(i) / tiers;
            const float base = ground - height * (0.12f + 0.8f * t);
            const float half = width * 0.5f * (1.0f - 0.72f * t);
            // Tiers start at 0.12, 0.32, 0.52 and 0.72 of the height and end at 0.54, 0.725, 0.91
            // and 1.095, so they overlap and the top passes the given height by 9.5%.
            const float tip = base - height * (0.42f - 0.06f * t);
            triangle(x - half, base, x + half, base, x, tip, c);
        }
    }
    // Averages factor x factor blocks, for antialiasing by supersampling.
    Image reduced(int factor) const {
        // Integer division: rows and columns left over when factor does not divide the size are
        // dropped.
        Image out(width_ / factor, height_ / factor);
        const float n = static_cast<float>(factor * factor);
        for (int y = 0; y < out.height(); ++y)
            for (int x = 0; x < out.width(); ++x) {
                Colour sum;
                float a = 0;
                for (int dy = 0; dy < factor; ++dy)
                    for (int dx = 0; dx < factor; ++dx) {
                        const float pa = alpha(x * factor + dx, y * factor + dy);
                        const Colour& p = at(x * factor + dx, y * factor + dy);
                        // Colours are weighted by alpha so that transparent pixels do not tint the
                        // edge. One opaque white pixel and three transparent ones give alpha 0.25
                        // and still pure white.
                        sum.r += p.r * pa;
                        sum.g += p.g * pa;
                        sum.b += p.b * pa;
                        a += pa;
                    }
                out.alpha(x, y) = a / n;
                // A fully transparent block would divide by zero, so it becomes black.
                out.at(x, y) = a > 0 ? Colour{sum.r / a, sum.g / a, sum.b / a} : Colour{};
            }
        return out;
    }

private:
    int width_, height_;
    // Both arrays are stored row by row and share the index y * width_ + x.
    std::vector<Colour> rgb_;
    std::vector<float> alpha_;
};

}  // namespace bwd::assets
