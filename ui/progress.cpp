// The progress display inside the button that started an operation. Download texts
// get a layout with fixed digit cells so that changing numbers do not jitter; any
// other text gets an animated ellipsis.

#include <algorithm>
#include <cmath>
#include <regex>
#include <stdexcept>

#include "core/failure.hpp"
#include "ui/palette.hpp"
#include "ui/sdl_handles.hpp"
#include "ui/ui.hpp"

namespace bwd {
namespace {

constexpr const char* cancelled = "Update cancelled. Your current game is ready to play.";
constexpr const char* escHint = "  (Esc to cancel)";

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

int widthOf(TTF_Font* font, const std::string& text) {
    int width = 0, height = 0;
    if (text.empty() || TTF_SizeUTF8(font, text.c_str(), &width, &height) != 0) return 0;
    return width;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Width of a number whose digits sit in cells of the widest digit's width.
int fixedWidth(TTF_Font* font, const std::string& number, int cell) {
    int width = 0;
    for (char c : number) width += isDigit(c) ? cell : widthOf(font, std::string(1, c));
    return width;
}

}  // namespace

void UI::progress(const std::string& text) {
    const bool wasShowing = progressMode;
    dialogMode = launcherMode = chooserMode = false;
    progressMode = true;
    if (startsWith(text, "Preparing ")) message = bootstrap ? "Installing game files..." : "Installing changed files...";
    else if (startsWith(text, "Verifying ")) message = "Verifying installation...";
    else if (startsWith(text, "Checking ")) message = "Checking game files...";
    else message = text;
    setLabels();
    focus = progressItem();

    // A flood of reports costs at most one frame per 100 ms; the newest text is kept
    // and painted by a later call.
    if (!wasShowing || SDL_GetTicks() - lastProgressDraw > 99) {
        draw(true);
        lastProgressDraw = SDL_GetTicks();
    }
    if (!wasShowing) {
        // Input given before the display was on screen belongs to the gesture that
        // started the operation (the second half of a double click, a held Return);
        // only what the user does while seeing the display may cancel it.
        pressed = -1;
        SDL_PumpEvents();
        for (Uint32 type : {SDL_KEYDOWN, SDL_KEYUP, SDL_TEXTINPUT, SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP,
                            SDL_CONTROLLERBUTTONDOWN, SDL_CONTROLLERBUTTONUP})
            SDL_FlushEvent(type);
    }
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        const int code = event(e);
        if (code == -1 || code == progressItem() + 1) cancelRequested = true;
    }
    if (cancelRequested) throw Failure(FailureKind::Cancelled, cancelled);
}

void UI::drawPiece(TTF_Font* font, const std::string& piece, double x, double y, double scale) {
    if (piece.empty()) return;
    sdl::Surface rendered(TTF_RenderUTF8_Blended(font, piece.c_str(), palette::text));
    if (!rendered && sdl::advancesByNothing(font, piece)) return;
    if (!rendered) throw sdl::error();
    SDL_Texture* texture = SDL_CreateTextureFromSurface(renderer, rendered.get());
    if (!texture) throw sdl::error();
    frameTextures.push_back(texture);
    const SDL_FRect target{static_cast<float>(x), static_cast<float>(y), static_cast<float>(rendered->w * scale),
                           static_cast<float>(rendered->h * scale)};
    SDL_RenderCopyF(renderer, texture, nullptr, &target);
}

void UI::progressText(SDL_Rect area) {
    static const std::regex downloading(
        R"(Downloading (<?[0-9]+\.[0-9]+) MiB / (<?[0-9]+\.[0-9]+) MiB \((<?[0-9]+\.[0-9]+) MiB remaining\))",
        std::regex::ECMAScript);
    static double inkCenter = -1;

    std::smatch match;
    if (!std::regex_match(message, match, downloading)) {
        busyProgressText(area);
        return;
    }
    const std::string done = match[1].str();
    const std::string total = match[2].str();

    int cell = 0;
    for (char digit = '0'; digit <= '9'; ++digit) cell = std::max(cell, widthOf(font20, std::string(1, digit)));
    const int prefix = widthOf(font20, "Downloading ");
    const int slash = widthOf(font20, " / ");
    const int unit = widthOf(font20, " MiB");
    const int totalWidth = fixedWidth(font20, total, cell);
    const int field = std::max(widthOf(font20, "<") + cell + widthOf(font20, ".") + cell, totalWidth);
    const double natural = field + prefix + slash + unit + totalWidth;
    const double available = area.w - 166;
    const double scale = std::min(available / natural, 0.5);

    if (inkCenter < 0) {
        sdl::Surface rendered(TTF_RenderUTF8_Blended(font20, "Downloading 0123456789 / MiB", palette::text));
        if (!rendered) throw sdl::error();
        sdl::Surface rgba(SDL_ConvertSurfaceFormat(rendered.get(), SDL_PIXELFORMAT_ABGR8888, 0));
        if (!rgba) throw sdl::error();
        double sum = 0, weighted = 0;
        sdl::SurfaceLock lock(rgba.get());
        for (int y = 0; y < rgba->h; ++y)
            for (int x = 0; x < rgba->w; ++x) {
                const Uint8 alpha = sdl::alphaAt(rgba.get(), x, y);
                sum += alpha;
                weighted += (y + 0.5) * alpha;
            }
        inkCenter = sum > 0 ? weighted / sum : rgba->h / 2.0;
    }

    double x = std::round(area.x + 12 + (available - natural * scale) / 2);
    const double y = std::round(area.y + 8 + (area.h - 16) / 2.0 - inkCenter * scale);
    auto number = [&](const std::string& digits, double start) {
        double at = start;
        for (char c : digits) {
            const std::string piece(1, c);
            const int width = widthOf(font20, piece);
            if (isDigit(c)) {
                drawPiece(font20, piece, at + (cell - width) / 2.0 * scale, y, scale);
                at += cell * scale;
            } else {
                drawPiece(font20, piece, at, y, scale);
                at += width * scale;
            }
        }
    };

    drawPiece(font20, "Downloading ", x, y, scale);
    x += prefix * scale;
    number(done, x + (field - fixedWidth(font20, done, cell)) * scale);
    x += field * scale;
    drawPiece(font20, " / ", x, y, scale);
    x += slash * scale;
    number(total, x);
    x += totalWidth * scale;
    drawPiece(font20, " MiB", x, y, scale);
    alignedText(font18, "Esc to cancel", {area.x + area.w - 138, area.y + 8, 126, area.h - 16}, true, 0, palette::text,
                true);
}

void UI::busyProgressText(SDL_Rect area) {
    const std::string dots = "...";
    if (message.size() < dots.size() || message.compare(message.size() - dots.size(), dots.size(), dots) != 0) {
        alignedText(font22, message + escHint, area, true, 0, palette::text, true);
        return;
    }
    const std::string base = message.substr(0, message.size() - dots.size());
    const int baseWidth = widthOf(font22, base);
    const int dotWidth = widthOf(font22, ".");
    const int hintWidth = widthOf(font22, escHint);
    const double total = baseWidth + 3.0 * dotWidth + hintWidth;
    const double scale = std::min((area.w - 24) / total, 0.5);
    const double y = area.y + (area.h - TTF_FontHeight(font22) * scale) / 2;
    const double x0 = area.x + (area.w - total * scale) / 2;

    drawPiece(font22, base, x0, y, scale);
    // The hint keeps its place while one, two and three dots take turns.
    const int count = static_cast<int>(SDL_GetTicks() / 450 % 3) + 1;
    for (int j = 0; j < count; ++j) drawPiece(font22, ".", x0 + (baseWidth + j * dotWidth) * scale, y, scale);
    drawPiece(font22, escHint, x0 + (baseWidth + 3.0 * dotWidth) * scale, y, scale);
}

}  // namespace bwd
