// The launcher's artwork and app icon: a coastal pine wood at dusk. Painted at twice
// the final size and reduced, so every edge is smooth.

#include "artwork.hpp"

#include <SDL_ttf.h>

#include <random>
#include <stdexcept>
#include <string>

namespace bwd::assets {
namespace {

// Channels run from 0 to 255. The sky colours are listed from the top of the picture down, and
// horizonGlow also tints the clouds' surroundings and the light on the water.
constexpr Colour skyTop{14, 18, 52}, skyMiddle{78, 52, 112}, skyLow{214, 112, 96}, horizonGlow{255, 176, 104};
constexpr Colour seaNear{6, 14, 30}, seaFar{34, 46, 84};
constexpr Colour sunCore{255, 228, 170};

// Blends SDL_ttf's rendering of text onto the canvas, with a soft shadow first.
void title(Image& image, TTF_Font* font, const std::string& text, int centreX, int top, Colour top_colour,
           Colour bottom_colour, int tracking) {
    // The letters are rendered in white because only their alpha is used; the colour comes from
    // the gradient in the second pass.
    SDL_Color white{255, 255, 255, 255};
    // Letters are placed one by one so the title can be spaced out.
    std::vector<SDL_Surface*> glyphs;
    int total = 0;
    // Goes byte by byte, so text must be plain ASCII; a multi-byte UTF-8 character would be split.
    for (char c : text) {
        SDL_Surface* rendered = TTF_RenderUTF8_Blended(font, std::string(1, c).c_str(), white);
        if (!rendered) throw std::runtime_error(TTF_GetError());
        // Converting to one known format gives four bytes a pixel, with alpha in the fourth on
        // little-endian machines, which is where the loop below reads it.
        SDL_Surface* rgba = SDL_ConvertSurfaceFormat(rendered, SDL_PIXELFORMAT_ABGR8888, 0);
        SDL_FreeSurface(rendered);
        if (!rgba) throw std::runtime_error(SDL_GetError());
        glyphs.push_back(rgba);
        total += rgba->w + tracking;
    }
    // The last letter has no gap after it. Letters 30 and 20 wide with a tracking of 20 give 90 -
    // 20 = 70, and without this step the title would sit left of centre.
    total -= tracking;
    // All shadows are laid down before any letter; in a single pass a letter's shadow could darken
    // the face of the one before it.
    for (int pass = 0; pass < 2; ++pass) {
        int x = centreX - total / 2;
        for (SDL_Surface* glyph : glyphs) {
            const auto* pixels = static_cast<const std::uint8_t*>(glyph->pixels);
            for (int gy = 0; gy < glyph->h; ++gy)
                for (int gx = 0; gx < glyph->w; ++gx) {
                    // Rows are stepped by pitch, not by width times four, because SDL may pad
                    // them.
                    const float a = pixels[gy * glyph->pitch + gx * 4 + 3] / 255.0f;
                    if (a <= 0) continue;
                    if (pass == 0) {
                        // A wide, faint shadow lifts the letters off the sky.
                        for (int s = 1; s <= 6; ++s) image.blend(x + gx + s, top + gy + s, {8, 6, 24}, a * 0.12f);
                    } else {
                        // The gradient runs over the glyph's own height, so each letter starts
                        // with top_colour at its first row.
                        const float t = static_cast<float>(gy) / glyph->h;
                        image.blend(x + gx, top + gy, mix(top_colour, bottom_colour, t), a);
                    }
                }
            x += glyph->w + tracking;
        }
    }
    // Both passes read the surfaces, so they can be freed only now.
    for (SDL_Surface* glyph : glyphs) SDL_FreeSurface(glyph);
}

// Height of a noisy skyline at x. y grows downwards and fbm stays within 0 to 1, so the result
// lies between base - height and base. The fixed second coordinate takes one line through the
// two-dimensional noise.
float ridge(const Noise& noise, float x, float base, float height, float scale) {
    return base - height * noise.fbm(x * scale, 3.7f, 5);
}

}  // namespace

// Paints from back to front, so each later step covers the earlier ones and the order of the
// blocks matters. The fonts are drawn unscaled on the doubled canvas, so they must be opened at
// twice the size wanted in the result.
Image paintArtwork(int width, int height, TTF_Font* titleFont, TTF_Font* subtitleFont) {
    const int factor = 2;
    const int w = width * factor, h = height * factor;
    Image image(w, h);
    const Noise noise(20260611);
    const float horizon = h * 0.64f;
    // The sun's centre is 0.045 h above the horizon and its radius 0.075 h, so the lowest 0.03 h
    // reaches below the sea line and is covered later.
    const float sunX = w * 0.70f, sunY = horizon - h * 0.045f, sunRadius = h * 0.075f;

    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            Colour c;
            if (y < horizon) {
                const float t = y / horizon;
                // Two gradients that meet in skyMiddle at t = 0.55. At t = 0.775 the second one is
                // half way, (0.775 - 0.55) / 0.45 = 0.5.
                c = t < 0.55f ? mix(skyTop, skyMiddle, t / 0.55f) : mix(skyMiddle, skyLow, (t - 0.55f) / 0.45f);
                const float dx = (x - sunX) / w, dy = (y - sunY) / h;
                // The glow is 1 at the sun and fades with distance. Weighting dy more than dx
                // stretches the halo sideways.
                const float glow = std::exp(-std::sqrt(dx * dx * 0.6f + dy * dy * 2.5f) * 9.0f);
                // The sixth power confines the second glow to the horizon: it adds under 0.01 at t
                // = 0.5 and 0.5 at t = 1. The cap is needed because the sum can pass 1 and mix
                // does not clamp.
                c = mix(c, horizonGlow, std::min(1.0f, glow * 0.9f + std::pow(t, 6.0f) * 0.5f));
                // Thin bands of cloud catch the light near the horizon.
                const float band = noise.fbm(x * 0.0025f, y * 0.018f, 5);
                // Three windows multiplied: enough noise, not too high in the sky, and fading out
                // just above the horizon so no cloud is cut off by the sea line.
                const float cloud = smoothstep(0.55f, 0.75f, band) * smoothstep(0.15f, 0.55f, t) * (1 - smoothstep(0.9f, 1.0f, t));
                c = mix(c, mix(Colour{120, 70, 120}, Colour{255, 170, 130}, glow * 2 + t * 0.4f), cloud * 0.65f);
            } else {
                const float t = (y - horizon) / (h - horizon);
                // The exponent below 1 darkens the water quickly at first: a tenth of the way
                // down, the mix is already about 0.2.
                c = mix(seaFar, seaNear, std::pow(t, 0.7f));
                // The sun's path on the water: broken bars that widen towards the viewer.
                const float spread = w * (0.02f + 0.10f * t);
                // A bell curve around the sun's x. Its spread grows from 0.02 w at the horizon to
                // 0.12 w at the bottom edge.
                const float across = std::exp(-std::pow((x - sunX) / spread, 2.0f));
                // The noise cells are 100 pixels wide but only about 3 high, which makes flat bars
                // of light.
                const float ripple = noise.value(x * 0.01f, y * 0.35f);
                const float sparkle = smoothstep(0.45f, 0.85f, ripple) * across * (1 - t * 0.6f);
                c = mix(c, horizonGlow, sparkle * 0.85f);
                // A violet tint, strongest at the horizon and left out where the sun's path runs.
                c = mix(c, Colour{70, 60, 110}, (1 - t) * 0.25f * (1 - across));
            }
            image.at(x, y) = c;
        }
    }

    // The stars and the trees draw from this one generator in turn, so one draw more or less here
    // changes every tree that follows. The fixed seed keeps the picture the same from run to run.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> unit(0, 1);
    for (int i = 0; i < 420; ++i) {
        // The power crowds the stars towards the top, 0.5 becoming about 0.33; none goes below 60%
        // of the way to the horizon.
        const float x = unit(random) * w, y = std::pow(unit(random), 1.6f) * horizon * 0.6f;
        // Stars dim with depth and reach zero brightness at that lower limit, so the field has no
        // visible edge.
        const float brightness = (0.25f + 0.75f * unit(random)) * (1 - y / (horizon * 0.6f));
        // The star's colour is mixed from the sky under it, so a faint one almost merges with its
        // background.
        image.disc(x, y, 1.2f + 1.4f * unit(random) * brightness, mix(image.at(static_cast<int>(x), static_cast<int>(y)), {255, 248, 230}, brightness));
    }

    image.disc(sunX, sunY, sunRadius, sunCore);
    // The sea's edge cuts the sun's lower part.
    for (int y = static_cast<int>(horizon); y < static_cast<int>(horizon + sunRadius); ++y)
        for (int x = static_cast<int>(sunX - sunRadius - 2); x < static_cast<int>(sunX + sunRadius + 2); ++x) {
            const float t = (y - horizon) / (h - horizon);
            // Repeats the sea gradient used above so that the patch joins the water around it.
            // at() does not check bounds, so the sun's box must lie within the canvas.
            image.at(x, y) = mix(mix(seaFar, seaNear, std::pow(t, 0.7f)), horizonGlow, 0.55f * std::exp(-std::pow((x - sunX) / (w * 0.03f), 2.0f)));
        }

    // Far island with a lighthouse, in the haze of the horizon.
    const Colour haze{92, 62, 104};
    for (int x = static_cast<int>(w * 0.36f); x < static_cast<int>(w * 0.58f); ++x) {
        const float u = (x - w * 0.36f) / (w * 0.22f);
        // The half sine brings the island down to the horizon at both ends, where u is 0 and 1,
        // and the noise roughens what is between.
        const float top = horizon - h * 0.035f * std::sin(u * 3.14159f) * (0.7f + 0.3f * noise.fbm(x * 0.01f, 1, 3));
        // y + 1 - top is the part of the pixel below the skyline: with top = 100.3, row 100 gets
        // 0.7 and row 101 is full. The ridges below smooth their edges the same way.
        for (int y = static_cast<int>(top); y < static_cast<int>(horizon) + 1; ++y) image.blend(x, y, haze, std::clamp(y + 1 - top, 0.0f, 1.0f));
    }
    const float lightX = w * 0.52f, lightBase = horizon - h * 0.018f;
    // These sizes are fixed pixels of the doubled canvas, so the tower is 7 pixels wide in the
    // result whatever the picture's size.
    image.rectangle(lightX - 7, lightBase - 64, lightX + 7, lightBase + 4, {70, 46, 84});
    image.rectangle(lightX - 10, lightBase - 72, lightX + 10, lightBase - 64, {60, 40, 74});
    for (int y = static_cast<int>(lightBase - 160); y < static_cast<int>(lightBase + 40); ++y)
        for (int x = static_cast<int>(lightX - 360); x < static_cast<int>(lightX + 360); ++x) {
            const float dx = x - lightX, dy = y - (lightBase - 70);
            const float beam = std::exp(-std::pow(dy / (6 + std::abs(dx) * 0.08f), 2.0f)) * std::exp(-std::abs(dx) / 260) * (dx < 0 ? 1.0f : 0.35f);
            image.add(x, y, {255, 230, 170}, beam / 255.0f * 0.55f);
        }
    // Centred in the wider cap on the tower, which spans lightBase - 72 to lightBase - 64.
    image.disc(lightX, lightBase - 68, 6, {255, 240, 200});

    // Two ridges of pines: a hazy one behind, a dark one in front on the left headland.
    const Colour farWood{52, 36, 72}, nearWood{10, 12, 24};
    // The headland's top follows a noisy ridge, then its shore falls away to the
    // bottom of the picture as the coast comes towards the viewer.
    auto shore = [&](float x, float reach, float base, float rise) {
        // 0 up to 45% of the reach and 1 at its end.
        const float fall = smoothstep(w * reach * 0.45f, w * reach, x);
        const float top = ridge(noise, x, base - h * rise, h * 0.03f, 0.004f);
        // Squaring lets the shore drop gently at first. At the end of the reach the result is h +
        // 4, below the picture, so nothing is painted there.
        return top + (h + 4 - top) * fall * fall;
    };
    // The hazy layer goes first so that the dark one can cover it.
    for (int layer = 0; layer < 2; ++layer) {
        const Colour wood = layer == 0 ? farWood : nearWood;
        const float reach = layer == 0 ? 0.46f : 0.36f;
        const float base = layer == 0 ? horizon + h * 0.01f : horizon + h * 0.10f;
        for (int x = 0; x < static_cast<int>(w * reach) + 2; ++x) {
            const float top = shore(x, reach, base, layer == 0 ? 0.06f : 0.13f);
            for (int y = std::max(0, static_cast<int>(top)); y < h; ++y) image.blend(x, y, wood, std::clamp(y + 1 - top, 0.0f, 1.0f));
        }
        const int trees = layer == 0 ? 70 : 46;
        for (int i = 0; i < trees; ++i) {
            // The power gathers the trees towards the left edge.
            const float x = std::pow(unit(random), 1.3f) * w * reach;
            const float fall = smoothstep(w * reach * 0.55f, w * reach, x);
            // Trees use the same shore function as the ground, and the extra 6 pixels sink their
            // feet into it so none floats.
            const float ground = shore(x, reach, base, layer == 0 ? 0.06f : 0.13f) + 6;
            // Trees too far down the falling shore are left out. This happens before the size is
            // drawn, so a skipped tree uses one random number instead of two.
            if (ground > horizon + h * 0.2f) continue;
            // Before the shrinking near the shore, the factor runs from 0.6 to 1.3, so the far
            // pines get heights of about 80 to 173 canvas pixels and the near ones 171 to 370.
            const float size = (layer == 0 ? 70.0f : 150.0f) * (0.6f + 0.7f * unit(random)) * (1 - 0.6f * fall);
            image.pine(x, ground, size * 1.9f, size * 0.75f, wood);
        }
    }
    // A single tall pine on the right frames the view.
    for (int x = static_cast<int>(w * 0.80f); x < w; ++x) {
        // The offset of 900 reads another stretch of noise than the left headland, and the sloping
        // term lifts the ground towards the right.
        const float top = ridge(noise, x + 900, horizon + h * 0.18f - (x - w * 0.86f) * 0.25f, h * 0.02f, 0.006f);
        const float rise = smoothstep(w * 0.80f, w * 0.90f, static_cast<float>(x));
        // The bank emerges from below the picture: h + 4 where rise is 0, and its full height from
        // 0.90 w on.
        const float edge = h + 4 - (h + 4 - top) * rise;
        for (int y = std::max(0, static_cast<int>(edge)); y < h; ++y) image.blend(x, y, nearWood, std::clamp(y + 1 - edge, 0.0f, 1.0f));
    }
    image.pine(w * 0.94f, horizon + h * 0.14f, h * 0.52f, h * 0.24f, nearWood);
    // Part of this tree lies beyond the right edge, where the shapes clip it.
    image.pine(w * 0.99f, horizon + h * 0.15f, h * 0.40f, h * 0.20f, nearWood);

    // The titles come last, over everything. Tracking is multiplied by factor so that the gaps are
    // 10 and 14 pixels after the reduction.
    title(image, titleFont, "BRINEWOOD", w / 2, static_cast<int>(h * 0.085f), {255, 240, 214}, {244, 178, 120}, 10 * factor);
    title(image, subtitleFont, "REMASTERED", w / 2, static_cast<int>(h * 0.265f), {236, 220, 240}, {200, 180, 220}, 14 * factor);
    return image.reduced(factor);
}

// Paints the icon at twice its size, like the artwork. The first loop sets alpha to a rounded
// square, and later shapes change only colour, so they are all clipped to that outline.
Image paintIcon(int edge) {
    const int factor = 2;
    const int size = edge * factor;
    Image image(size, size);
    const Noise noise(4242);
    // The usual app-icon grid: a rounded square inset by about a tenth on every side.
    const float inset = size * 0.098f, corner = size * 0.18f;
    const float lo = inset, hi = size - inset;
    const float horizon = size * 0.60f;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            // qx and qy measure how far the pixel's centre lies outside the square spanned by the
            // corner circles' centres; both are 0 within it.
            const float qx = std::max({lo + corner - (x + 0.5f), (x + 0.5f) - (hi - corner), 0.0f});
            const float qy = std::max({lo + corner - (y + 0.5f), (y + 0.5f) - (hi - corner), 0.0f});
            const float outside = std::hypot(qx, qy) - corner;
            // A one-pixel soft edge. For edge = 512, pixel x = 100 in a middle row gives outside
            // of about -0.15 and alpha of about 0.65.
            image.alpha(x, y) = std::clamp(0.5f - outside, 0.0f, 1.0f);
            // t covers the inset square, not the canvas, so it is negative above it. The clamp
            // below keeps std::pow from a negative base, which would give NaN.
            const float t = (y - lo) / (hi - lo);
            Colour c = y < horizon ? mix(Colour{24, 24, 70}, Colour{236, 120, 92}, std::pow(std::clamp(t / 0.6f, 0.0f, 1.0f), 1.5f))
                                   : mix(Colour{28, 46, 92}, Colour{8, 16, 36}, (y - horizon) / (hi - horizon));
            const float d = std::hypot(x - size * 0.5f, y - horizon) / size;
            if (y < horizon) c = mix(c, Colour{255, 190, 120}, std::exp(-d * 7) * 0.8f);
            image.at(x, y) = c;
        }
    // The whole disc is drawn on the horizon, and the loop below paints the sea over its lower
    // half.
    image.disc(size * 0.5f, horizon, size * 0.17f, {255, 222, 160});
    for (int y = static_cast<int>(horizon); y < static_cast<int>(hi); ++y)
        for (int x = static_cast<int>(lo); x < static_cast<int>(hi); ++x) {
            const float t = (y - horizon) / (hi - horizon);
            Colour sea = mix(Colour{28, 46, 92}, Colour{8, 16, 36}, t);
            const float across = std::exp(-std::pow((x - size * 0.5f) / (size * (0.05f + 0.12f * t)), 2.0f));
            const float ripple = smoothstep(0.5f, 0.8f, noise.value(x * 0.02f, y * 0.3f));
            // Writes the colour directly but leaves alpha as it is, so the corners stay
            // transparent.
            image.at(x, y) = mix(sea, {255, 190, 120}, ripple * across * 0.9f);
        }
    // Rolling waves in front, then the pine that names the place.
    for (int wave = 0; wave < 3; ++wave) {
        // The bases are 0.76, 0.83 and 0.90 of the size. Each band fills down to the bottom, so a
        // later, darker one covers the lower part of those before it.
        const float base = size * (0.76f + 0.07f * wave);
        const Colour colour = mix(Colour{40, 70, 120}, Colour{10, 22, 46}, wave / 2.0f);
        for (int x = 0; x < size; ++x) {
            const float top = base + size * 0.018f * std::sin(x / size * 6.2832f * 2.5f + wave * 1.7f);
            for (int y = std::max(0, static_cast<int>(top)); y < size; ++y) image.blend(x, y, colour, std::clamp(y + 1 - top, 0.0f, 1.0f));
        }
    }
    // pine() reaches 1.095 times the given height, so the tip is at 0.80 - 0.62 * 1.095 = 0.121 of
    // the size, just inside the inset of 0.098.
    image.pine(size * 0.5f, size * 0.80f, size * 0.62f, size * 0.40f, {10, 14, 26});
    return image.reduced(factor);
}

}  // namespace bwd::assets
