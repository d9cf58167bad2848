// The progress display inside the button that started an operation. A status text
// gets an animated ellipsis; a step that knows its size adds a bar under it; a
// download gets its own layout: the amount in fixed digit cells so that changing
// numbers do not jitter, the time left, a bar with the percentage and the speed,
// or, while its connection is lost, the countdown to the next try.

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/failure.hpp"
#include "core/size_text.hpp"
#include "ui/palette.hpp"
#include "ui/sdl_handles.hpp"
#include "ui/ui.hpp"

namespace bwd {
namespace {

constexpr const char* cancelled = "Update cancelled. Your current game is ready to play.";
// Every input device cancels with one of these (a click on the display does too,
// as it would on any button).
constexpr const char* cancelKeys = "Esc/B: cancel";
constexpr const char* escHint = "  (Esc/B: cancel)";
constexpr SDL_Color barFill = palette::focusFrame;

// Rows of a two-row progress display inside the 42-pixel area: a line of text over
// a bar.
constexpr int textRowHeight = 22;
constexpr int barTop = 25;
constexpr int barHeight = 12;

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

int widthOf(TTF_Font* font, const std::string& text) {
    int width = 0, height = 0;
    if (text.empty() || TTF_SizeUTF8(font, text.c_str(), &width, &height) != 0) return 0;
    return width;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The width of the widest digit: every digit of a number gets a cell this wide.
int digitCell(TTF_Font* font) {
    int cell = 0;
    for (char digit = '0'; digit <= '9'; ++digit) cell = std::max(cell, widthOf(font, std::string(1, digit)));
    return cell;
}

// Width of a number whose digits sit in cells of the widest digit's width.
int fixedWidth(TTF_Font* font, const std::string& number, int cell) {
    int width = 0;
    for (char c : number) width += isDigit(c) ? cell : widthOf(font, std::string(1, c));
    return width;
}

// The busy text a reported status stands for.
std::string busyText(const std::string& text, bool bootstrap) {
    if (startsWith(text, "Preparing ")) return bootstrap ? "Installing game files..." : "Installing changed files...";
    if (startsWith(text, "Verifying ")) return "Verifying installation...";
    if (startsWith(text, "Checking ")) return "Checking game files...";
    return text;
}

// The vertical ink centre of the rows' digits and letters in detailFont, in rendered
// pixels from the top: measured once, as every window uses the same font.
double rowInkCenter(TTF_Font* font) {
    static double measured = -1;
    if (measured >= 0) return measured;
    sdl::Surface rendered(TTF_RenderUTF8_Blended(font, "Downloading 0123456789 / MiB", palette::text));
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
    measured = sum > 0 ? weighted / sum : rgba->h / 2.0;
    return measured;
}

}  // namespace

void UI::progress(const std::string& text) {
    progressValue.reset();
    downloadRate.reset();
    message = busyText(text, bootstrap);
    showProgress();
}

void UI::progress(const Progress& value) {
    const bool download = value.step != ProgressStep::Files;
    const bool sameDownload = progressValue && progressValue->step != ProgressStep::Files &&
                              progressValue->total == value.total;
    // A wait for the connection says nothing about the speed once it is back.
    if (!download || !sameDownload || value.step == ProgressStep::Reconnecting) downloadRate.reset();
    if (value.step == ProgressStep::Downloading) downloadRate.sample(SDL_GetTicks64() / 1000.0, value.done);
    message = download ? bwd::progressText(value) : busyText(value.item, bootstrap);
    progressValue = value;
    showProgress();
}

void UI::showProgress() {
    const bool wasShowing = mode == Mode::Progress;
    setMode(Mode::Progress);
    focus = progressItem();

    // A flood of reports costs at most one frame per 100 ms; the newest one is kept
    // and painted by a later call.
    if (!wasShowing || SDL_GetTicks() - lastProgressDraw > 99) {
        draw(true);
        lastProgressDraw = SDL_GetTicks();
    }
    if (!wasShowing) {
        // Input given before the display was on screen belongs to the gesture that
        // started the operation (the second half of a double click, a held Return);
        // only what the user does while seeing the display may cancel it.
        pressed = noItem;
        SDL_PumpEvents();
        for (Uint32 type : {SDL_KEYDOWN, SDL_KEYUP, SDL_TEXTINPUT, SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP,
                            SDL_CONTROLLERBUTTONDOWN, SDL_CONTROLLERBUTTONUP})
            SDL_FlushEvent(type);
    }
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        const int code = event(e);
        if (code == closeResult || code == activated(progressItem())) cancelRequested = true;
    }
    if (cancelRequested) throw Failure(FailureKind::Cancelled, cancelled);
}

void UI::drawPiece(TTF_Font* font, const std::string& piece, double x, double y, double scale) {
    if (piece.empty()) return;
    sdl::Surface rendered(TTF_RenderUTF8_Blended(font, piece.c_str(), palette::text));
    if (!rendered && sdl::advancesByNothing(font, piece)) return;
    if (!rendered) throw sdl::error();
    SDL_Texture* texture = frameTexture(rendered.get());
    const SDL_FRect target{static_cast<float>(x), static_cast<float>(y), static_cast<float>(rendered->w * scale),
                           static_cast<float>(rendered->h * scale)};
    SDL_RenderCopyF(renderer, texture, nullptr, &target);
}

double UI::drawNumber(TTF_Font* font, const std::string& number, double x, double y, double scale, int cell) {
    for (char c : number) {
        const std::string piece(1, c);
        const int width = widthOf(font, piece);
        if (isDigit(c)) {
            drawPiece(font, piece, x + (cell - width) / 2.0 * scale, y, scale);
            x += cell * scale;
        } else {
            drawPiece(font, piece, x, y, scale);
            x += width * scale;
        }
    }
    return x;
}

void UI::progressBar(SDL_Rect r, std::uint64_t done, std::uint64_t total) {
    fill(r, palette::field);
    bevel(r, true);
    const SDL_Rect inside{r.x + 2, r.y + 2, r.w - 4, r.h - 4};
    const double fraction = total == 0 ? 1.0 : static_cast<double>(std::min(done, total)) / static_cast<double>(total);
    const int filled = static_cast<int>(std::floor(inside.w * fraction));
    if (filled > 0) fill({inside.x, inside.y, filled, inside.h}, barFill);
}

void UI::progressText(SDL_Rect area) {
    if (progressValue && progressValue->step != ProgressStep::Files) {
        downloadProgressText(area);
        return;
    }
    busyProgressText(area);
}

void UI::downloadProgressText(SDL_Rect area) {
    const Progress& value = *progressValue;
    const DownloadLayout layout = downloadLayout(area, value);
    if (value.step == ProgressStep::Reconnecting) countdownRow(layout, value);
    else amountRow(layout, value);
    barRow(layout, value, area);
    alignedText(detailFont, cancelKeys, {area.x + area.w - 138, area.y + 8, 126, area.h - 16}, true, 0,
                palette::text, true);
}

UI::DownloadLayout UI::downloadLayout(SDL_Rect area, const Progress& value) {
    const double inkCenter = rowInkCenter(detailFont);
    DownloadLayout layout{};
    layout.left = area.x + 12;
    layout.right = area.x + area.w - 156;
    layout.cell = digitCell(detailFont);
    // "12.5 / 300.0 MiB": the amount right-aligned in a field at least as wide as the
    // total, so the total and the unit never move. Both are written in the unit of
    // the total, the one every size the player reads takes. No "Downloading" before
    // them: the bar says what goes on, and without the word the row's letters are as
    // large as the status line's.
    const SizeUnit unit = sizeUnit(value.total);
    const int totalWidth = fixedWidth(detailFont, sizeFigure(value.total, unit), layout.cell);
    layout.amountField =
        std::max(widthOf(detailFont, "<") + layout.cell + widthOf(detailFont, ".") + layout.cell, totalWidth);
    const int amountWidth = layout.amountField + widthOf(detailFont, " / ") + totalWidth +
                            widthOf(detailFont, std::string(" ") + unit.name);
    // The row holds the amount and the longest time left beside it; the scale then
    // depends on the total alone and stays put for the whole download.
    const double rowWidth = amountWidth + widthOf(detailFont, "about 88 minutes left") + 24.0;
    layout.scale = std::min({0.5, static_cast<double>(textRowHeight) / TTF_FontHeight(detailFont),
                             (layout.right - layout.left) / rowWidth});
    layout.textY = std::round(area.y + 2 + textRowHeight / 2.0 - inkCenter * layout.scale);
    const double barCentre = area.y + barTop + barHeight / 2.0;
    layout.barTextY = std::round(barCentre - inkCenter * layout.scale);
    return layout;
}

// The seconds sit in a cell field as wide as the longest count, so the text after
// them stays put while they count down.
void UI::countdownRow(const DownloadLayout& layout, const Progress& value) {
    const int cell = layout.cell;
    const double scale = layout.scale;
    const std::string before = "Connection lost. Retrying in ";
    const std::string seconds = std::to_string(value.secondsLeft);
    const int secondsField = std::max(fixedWidth(detailFont, seconds, cell), 2 * cell);
    drawPiece(detailFont, before, layout.left, layout.textY, scale);
    const double at = layout.left + widthOf(detailFont, before) * scale;
    drawNumber(detailFont, seconds, at + (secondsField - fixedWidth(detailFont, seconds, cell)) * scale, layout.textY,
               scale, cell);
    drawPiece(detailFont, " s\u2026", at + secondsField * scale, layout.textY, scale);
}

void UI::amountRow(const DownloadLayout& layout, const Progress& value) {
    const int cell = layout.cell;
    const double scale = layout.scale;
    const double y = layout.textY;
    const SizeUnit unit = sizeUnit(value.total);
    const std::string done = sizeFigure(std::min(value.done, value.total), unit);
    double x = layout.left;
    drawNumber(detailFont, done, x + (layout.amountField - fixedWidth(detailFont, done, cell)) * scale, y, scale, cell);
    x += layout.amountField * scale;
    drawPiece(detailFont, " / ", x, y, scale);
    x += widthOf(detailFont, " / ") * scale;
    x = drawNumber(detailFont, sizeFigure(value.total, unit), x, y, scale, cell);
    drawPiece(detailFont, std::string(" ") + unit.name, x, y, scale);
    if (const std::optional<double> seconds = downloadRate.secondsLeft(value.total)) {
        const std::string timeLeft = timeLeftText(*seconds);
        drawPiece(detailFont, timeLeft, layout.right - widthOf(detailFont, timeLeft) * scale, y, scale);
    }
}

// The bar, then the percentage and the speed, each right-aligned in a field of its
// widest form ("100%", "999.9 MiB/s"), so neither pushes the other.
void UI::barRow(const DownloadLayout& layout, const Progress& value, SDL_Rect area) {
    const int cell = layout.cell;
    const double scale = layout.scale;
    const std::string percent = std::to_string(percentDone(value.done, value.total)) + "%";
    const double percentField = fixedWidth(detailFont, "100%", cell) * scale;
    const double speedField = fixedWidth(detailFont, "999.9 MiB/s", cell) * scale;
    const double gap = 8;
    const double speedStart = layout.right - speedField;
    const double percentStart = speedStart - gap - percentField;
    const int barRight = static_cast<int>(std::floor(percentStart - gap));
    progressBar({layout.left, area.y + barTop, barRight - layout.left, barHeight}, value.done, value.total);
    drawNumber(detailFont, percent, percentStart + percentField - fixedWidth(detailFont, percent, cell) * scale,
               layout.barTextY, scale, cell);
    const std::optional<double> speed = downloadRate.bytesPerSecond();
    if (speed && value.step == ProgressStep::Downloading) {
        const std::string text = speedText(*speed);
        drawNumber(detailFont, text, layout.right - fixedWidth(detailFont, text, cell) * scale, layout.barTextY, scale,
                   cell);
    }
}

void UI::busyLine(SDL_Rect area, double largest) {
    const std::string dots = "...";
    if (message.size() < dots.size() || message.compare(message.size() - dots.size(), dots.size(), dots) != 0) {
        alignedText(bodyFont, message + escHint, area, true, 0, palette::text, true);
        return;
    }
    const std::string base = message.substr(0, message.size() - dots.size());
    const int baseWidth = widthOf(bodyFont, base);
    const int dotWidth = widthOf(bodyFont, ".");
    const int hintWidth = widthOf(bodyFont, escHint);
    const double total = baseWidth + 3.0 * dotWidth + hintWidth;
    const double scale = std::min((area.w - 24) / total, largest);
    const double y = area.y + (area.h - TTF_FontHeight(bodyFont) * scale) / 2;
    const double x0 = area.x + (area.w - total * scale) / 2;

    drawPiece(bodyFont, base, x0, y, scale);
    // The hint keeps its place while one, two and three dots take turns.
    const int count = static_cast<int>(SDL_GetTicks() / 450 % 3) + 1;
    for (int j = 0; j < count; ++j) drawPiece(bodyFont, ".", x0 + (baseWidth + j * dotWidth) * scale, y, scale);
    drawPiece(bodyFont, escHint, x0 + (baseWidth + 3.0 * dotWidth) * scale, y, scale);
}

void UI::busyProgressText(SDL_Rect area) {
    if (!progressValue || progressValue->total == 0) {
        busyLine(area, 0.5);
        return;
    }
    // A step that knows how many files it has: the text over a bar and its percentage.
    const Progress& value = *progressValue;
    busyLine({area.x, area.y + 1, area.w, textRowHeight},
             static_cast<double>(textRowHeight) / TTF_FontHeight(bodyFont));
    const double inkCenter = rowInkCenter(detailFont);
    const double scale = std::min(0.5, static_cast<double>(textRowHeight) / TTF_FontHeight(detailFont));
    const int cell = digitCell(detailFont);
    const double percentField = fixedWidth(detailFont, "100%", cell) * scale;
    const int right = area.x + area.w - 12;
    const int barRight = static_cast<int>(std::floor(right - percentField - 8));
    progressBar({area.x + 12, area.y + barTop, barRight - area.x - 12, barHeight}, value.done, value.total);
    const std::string percent = std::to_string(percentDone(value.done, value.total)) + "%";
    const double y = std::round(area.y + barTop + barHeight / 2.0 - inkCenter * scale);
    drawNumber(detailFont, percent, right - fixedWidth(detailFont, percent, cell) * scale, y, scale, cell);
}

}  // namespace bwd
