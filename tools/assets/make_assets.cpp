// Draws and synthesises the launcher window's resources: launcher.bmp with its
// description launcher.json, icon.bmp, and the two sounds. Run by make-assets.
//
//   bwd-make-assets OUTPUT_FOLDER TITLE_FONT SUBTITLE_FONT

#include <SDL.h>
#include <SDL_ttf.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "artwork.hpp"
#include "sounds.hpp"

namespace {
using namespace bwd::assets;
namespace fs = std::filesystem;

constexpr int artworkWidth = 1248, artworkHeight = 936;  // the artwork area at twice its size
constexpr int iconEdge = 1024;

// Clamping comes first because converting an out-of-range float to an 8-bit integer is undefined.
// Adding 0.5 makes the cast round: 127.6 becomes 128, and the top value 255.5 still truncates to
// 255.
std::uint8_t channel(float value) { return static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f) + 0.5f); }

// Colour channels arrive on a 0 to 255 scale, while alpha is a fraction that is scaled here.
// Without withAlpha the surface has no alpha bits, so the alpha passed to SDL_MapRGBA is dropped.
void saveBmp(const Image& image, const fs::path& file, bool withAlpha) {
    const Uint32 format = withAlpha ? SDL_PIXELFORMAT_ARGB8888 : SDL_PIXELFORMAT_BGR24;
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, image.width(), image.height(), withAlpha ? 32 : 24, format);
    if (!surface) throw std::runtime_error(SDL_GetError());
    for (int y = 0; y < image.height(); ++y) {
        // Rows are stepped by the surface's pitch, since SDL may pad a row beyond width times
        // bytes per pixel.
        auto* row = static_cast<std::uint8_t*>(surface->pixels) + y * surface->pitch;
        for (int x = 0; x < image.width(); ++x) {
            const Colour& c = image.at(x, y);
            const Uint32 pixel = SDL_MapRGBA(surface->format, channel(c.r), channel(c.g), channel(c.b),
                                             channel(image.alpha(x, y) * 255));
            // The mapped pixel is copied from its lowest address. On a little-endian machine its
            // first three bytes are blue, green and red, the order of the 24-bit format.
            if (withAlpha) SDL_memcpy(row + x * 4, &pixel, 4);
            else SDL_memcpy(row + x * 3, &pixel, 3);
        }
    }
    // The result is kept so that the surface is freed on both paths before a failure is thrown.
    const int saved = SDL_SaveBMP(surface, file.c_str());
    SDL_FreeSurface(surface);
    if (saved != 0) throw std::runtime_error(SDL_GetError());
}

// WAV fields are little-endian, so the low byte goes first whatever the byte order of the host.
// put32 builds on this, low half first.
void put16(std::ofstream& out, std::uint16_t v) { out.put(static_cast<char>(v & 0xFF)).put(static_cast<char>(v >> 8)); }
void put32(std::ofstream& out, std::uint32_t v) { put16(out, v & 0xFFFF); put16(out, v >> 16); }

void saveWav(const Samples& samples, const fs::path& file) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // Two bytes per sample value: 2.8 seconds of stereo is 134400 frames, 268800 values and 537600
    // bytes.
    const std::uint32_t bytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    // The RIFF size leaves out its own eight-byte prefix, so it is the 36 remaining header bytes
    // plus the data.
    put32(out, 36 + bytes);
    out.write("WAVEfmt ", 8);
    put32(out, 16);
    put16(out, 1);  // PCM
    put16(out, 2);
    put32(out, sampleRate);
    // Bytes per second: each frame holds two channels of two bytes, giving 192000 at 48000 Hz. The
    // next field is that same frame size of 4.
    put32(out, sampleRate * 4);
    put16(out, 4);
    put16(out, 16);
    out.write("data", 4);
    put32(out, bytes);
    for (std::int16_t s : samples) put16(out, static_cast<std::uint16_t>(s));
    // Stream errors persist, so this one check also catches a file that could not be opened.
    if (!out) throw std::runtime_error("Cannot write " + file.string());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER TITLE_FONT SUBTITLE_FONT\n", argv[0]);
        return 2;
    }
    try {
        const fs::path output = argv[1];
        fs::create_directories(output);
        // SDL_ttf must be initialised before a font is opened, and the fonts are closed before
        // TTF_Quit.
        if (TTF_Init() != 0) throw std::runtime_error(TTF_GetError());
        TTF_Font* titleFont = TTF_OpenFont(argv[2], 190);
        TTF_Font* subtitleFont = TTF_OpenFont(argv[3], 64);
        if (!titleFont || !subtitleFont) throw std::runtime_error(TTF_GetError());

        saveBmp(paintArtwork(artworkWidth, artworkHeight, titleFont, subtitleFont), output / "launcher.bmp", false);
        // The rectangle uses the same constants as the painted artwork, so it covers the whole
        // bitmap and follows a change of size.
        std::ofstream(output / "launcher.json", std::ios::trunc)
            << "{\n  \"source_rect\": [0, 0, " << artworkWidth << ", " << artworkHeight << "],\n"
            << "  \"description\": \"A coastal pine wood at dusk, a lighthouse on the far island, the title above.\"\n}\n";
        saveBmp(paintIcon(iconEdge), output / "icon.bmp", true);
        saveWav(launcherChime(), output / "starting-bwc-launcher.wav");
        saveWav(gameStart(), output / "starting-bwc.wav");

        TTF_CloseFont(titleFont);
        TTF_CloseFont(subtitleFont);
        TTF_Quit();
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
