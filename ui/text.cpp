// The four primitives every screen is drawn from. Text is cropped to its ink and
// centred on the ink's weighted centre so that labels of different glyph sets look
// centred to the eye; it is never drawn above half its rendered size because the
// fonts are opened at twice their nominal size.

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/palette.hpp"
#include "ui/sdl_handles.hpp"
#include "ui/ui.hpp"

namespace bwd {
namespace {

// The length of text without its last UTF-8 character: up to that character's lead byte.
std::size_t withoutLastCharacter(std::string_view text) {
    if (text.empty()) return 0;
    std::size_t end = text.size() - 1;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return end;
}

// Where a rendered text has ink: its bounds (right < 0 when it has none) and its
// alpha sums, from which its weighted centre follows.
struct Ink {
    int left, top, right, bottom;
    double sum, sumX, sumY;
};

Ink inkOf(SDL_Surface* rgba) {
    Ink ink{rgba->w, rgba->h, -1, -1, 0, 0, 0};
    sdl::SurfaceLock lock(rgba);
    for (int y = 0; y < rgba->h; ++y) {
        for (int x = 0; x < rgba->w; ++x) {
            const Uint8 alpha = sdl::alphaAt(rgba, x, y);
            if (alpha == 0) continue;
            ink.left = std::min(ink.left, x);
            ink.right = std::max(ink.right, x);
            ink.top = std::min(ink.top, y);
            ink.bottom = std::max(ink.bottom, y);
            ink.sum += alpha;
            ink.sumX += (x + 0.5) * alpha;
            ink.sumY += (y + 0.5) * alpha;
        }
    }
    return ink;
}

}  // namespace

bool sdl::advancesByNothing(TTF_Font* font, const std::string& text) {
    int width = 0, height = 0;
    return TTF_SizeUTF8(font, text.c_str(), &width, &height) == 0 && width == 0;
}

void UI::bevel(SDL_Rect r, bool sunken) {
    Uint8 light = palette::bevelLight;
    Uint8 dark = palette::bevelDark;
    if (sunken) std::swap(light, dark);
    auto line = [this](Uint8 grey, int x1, int y1, int x2, int y2) {
        SDL_SetRenderDrawColor(renderer, grey, grey, grey, 255);
        SDL_RenderDrawLine(renderer, x1, y1, x2, y2);
    };
    const int x = r.x, y = r.y, w = r.w, h = r.h;
    line(light, x, y, x + w - 1, y);
    line(light, x, y, x, y + h - 1);
    line(dark, x, y + h - 1, x + w - 1, y + h - 1);
    line(dark, x + w - 1, y, x + w - 1, y + h - 1);
    line(light, x + 1, y + 1, x + w - 2, y + 1);
    line(light, x + 1, y + 1, x + 1, y + h - 2);
    line(dark, x + 1, y + h - 2, x + w - 2, y + h - 2);
    line(dark, x + w - 2, y + 1, x + w - 2, y + h - 2);
}

SDL_FRect UI::alignedText(TTF_Font* font, const std::string& text, SDL_Rect box, bool centred, int offset,
                          SDL_Color colour, bool inkCentre) {
    if (text.empty()) return {0, 0, 0, 0};
    sdl::Surface rgba;
    {
        sdl::Surface rendered(TTF_RenderUTF8_Blended(font, text.c_str(), colour));
        if (!rendered && sdl::advancesByNothing(font, text)) return {0, 0, 0, 0};
        if (!rendered) throw sdl::error();
        rgba.reset(SDL_ConvertSurfaceFormat(rendered.get(), SDL_PIXELFORMAT_ABGR8888, 0));
        if (!rgba) throw sdl::error();
    }

    const Ink measured = inkOf(rgba.get());
    if (measured.right < 0) return {0, 0, 0, 0};
    const int left = measured.left, top = measured.top, right = measured.right, bottom = measured.bottom;
    const double sum = measured.sum, sumX = measured.sumX, sumY = measured.sumY;

    const int inkWidth = right - left + 1;
    const int inkHeight = bottom - top + 1;
    const double scale = std::min({static_cast<double>(box.h) / inkHeight, static_cast<double>(box.w) / inkWidth, 0.5});
    const int width = static_cast<int>(std::floor(inkWidth * scale + 0.5));
    const int height = static_cast<int>(std::floor(inkHeight * scale + 0.5));

    int x = box.x;
    if (centred && inkCentre)
        x = static_cast<int>(std::lround(box.x + box.w / 2.0 - (sumX / sum - left) * width / inkWidth));
    else if (centred)
        x = box.x + box.w / 2 - width / 2;
    x = std::clamp(x, box.x, std::max(box.x, box.x + box.w - width)) + offset;

    int y = inkCentre ? static_cast<int>(std::lround(box.y + box.h / 2.0 - (sumY / sum - top) * height / inkHeight))
                      : box.y + box.h / 2 - height / 2;
    y = std::clamp(y, box.y, std::max(box.y, box.y + box.h - height)) + offset;

    SDL_Texture* texture = frameTexture(rgba.get());
    const SDL_Rect ink{left, top, inkWidth, inkHeight};
    const SDL_FRect target{static_cast<float>(x), static_cast<float>(y), static_cast<float>(width),
                           static_cast<float>(height)};
    SDL_RenderCopyF(renderer, texture, &ink, &target);
    return target;
}

int UI::text(TTF_Font* font, const std::string& text, int x, int y, int wrapWidth, SDL_Color colour) {
    if (text.empty()) return 0;
    sdl::Surface rendered(TTF_RenderUTF8_Blended_Wrapped(font, text.c_str(), colour, static_cast<Uint32>(2 * wrapWidth)));
    if (!rendered && sdl::advancesByNothing(font, text)) return 0;
    if (!rendered) throw sdl::error();
    SDL_Texture* texture = frameTexture(rendered.get());
    const SDL_Rect target{x, y, rendered->w / 2, rendered->h / 2};
    SDL_RenderCopy(renderer, texture, nullptr, &target);
    return target.h;
}

std::string UI::shortened(TTF_Font* font, const std::string& text, int maxWidth) {
    auto fits = [&](const std::string& candidate) {
        int width = 0, height = 0;
        return TTF_SizeUTF8(font, candidate.c_str(), &width, &height) == 0 && width <= 2 * maxWidth;
    };
    if (fits(text)) return text;

    // The last path element is what tells folders apart, so it is kept whole for as
    // long as the folder part can give up bytes (down to 12). The candidates, one
    // character shorter each, are listed as lengths of folder part and last element;
    // they only get narrower, so the first that fits is found by halving. A pasted
    // text can be many kilobytes long and this runs on every frame.
    const std::size_t separator = text.find_last_of("/\\");
    const std::size_t headSize = separator == std::string::npos ? text.size() : separator;
    const std::string_view head(text.data(), headSize);
    const std::string_view tail(text.data() + headSize, text.size() - headSize);
    struct Lengths {
        std::size_t head, tail;
    };
    std::vector<Lengths> candidates;
    for (Lengths at{head.size(), tail.size()}; at.head > 0 || at.tail > 0;) {
        candidates.push_back(at);
        if (at.head < 13 && at.tail > 0) at.tail = withoutLastCharacter(tail.substr(0, at.tail));
        else at.head = withoutLastCharacter(head.substr(0, at.head));
    }
    auto candidate = [&](Lengths at) {
        return std::string(head.substr(0, at.head)) + "..." + std::string(tail.substr(0, at.tail));
    };
    std::size_t low = 0, high = candidates.size();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (fits(candidate(candidates[middle]))) high = middle;
        else low = middle + 1;
    }
    return low < candidates.size() ? candidate(candidates[low]) : "...";
}

}  // namespace bwd
