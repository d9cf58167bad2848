#pragma once

// Owners and small helpers for SDL objects: every window, renderer, texture, font,
// surface and controller the launcher opens is held by one of these. The window's
// header uses the owners; the helpers are internal to ui/.

#include <SDL.h>
#include <SDL_ttf.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace bwd::sdl {

// A unique_ptr that also hands out its pointer wherever SDL takes one, as the bare
// pointers it replaced did: code that draws into the window (benchmarks, tests)
// passes the window's renderer unchanged.
template <class T, class Deleter>
class Owner : public std::unique_ptr<T, Deleter> {
public:
    using std::unique_ptr<T, Deleter>::unique_ptr;
    operator T*() const { return this->get(); }
};

struct SurfaceDeleter {
    void operator()(SDL_Surface* surface) const { SDL_FreeSurface(surface); }
};
using Surface = Owner<SDL_Surface, SurfaceDeleter>;

struct WindowDeleter {
    void operator()(SDL_Window* window) const { SDL_DestroyWindow(window); }
};
using Window = Owner<SDL_Window, WindowDeleter>;

struct RendererDeleter {
    void operator()(SDL_Renderer* renderer) const { SDL_DestroyRenderer(renderer); }
};
using Renderer = Owner<SDL_Renderer, RendererDeleter>;

struct TextureDeleter {
    void operator()(SDL_Texture* texture) const { SDL_DestroyTexture(texture); }
};
using Texture = Owner<SDL_Texture, TextureDeleter>;

struct FontDeleter {
    void operator()(TTF_Font* font) const { TTF_CloseFont(font); }
};
using Font = Owner<TTF_Font, FontDeleter>;

struct ControllerDeleter {
    void operator()(SDL_GameController* controller) const { SDL_GameControllerClose(controller); }
};
using Controller = Owner<SDL_GameController, ControllerDeleter>;

// Ends SDL and SDL_ttf when it goes away. Declared before the objects made with
// them, so it outlives every one of them.
class Library {
public:
    Library() = default;
    ~Library() {
        if (TTF_WasInit()) TTF_Quit();
        SDL_Quit();
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
};

// Whether SDL_ttf measures text as advancing by nothing ("\u200B", "\uFEFF"): it
// then refuses to render it, and there is nothing to draw.
bool advancesByNothing(TTF_Font* font, const std::string& text);

// SDL's current error as the exception the window throws.
inline std::runtime_error error() { return std::runtime_error(SDL_GetError()); }

// Locks a surface for reading its pixels while in scope.
class SurfaceLock {
public:
    explicit SurfaceLock(SDL_Surface* surface) : surface_(surface) {
        if (SDL_MUSTLOCK(surface_) && SDL_LockSurface(surface_) != 0) throw error();
    }
    ~SurfaceLock() {
        if (SDL_MUSTLOCK(surface_)) SDL_UnlockSurface(surface_);
    }
    SurfaceLock(const SurfaceLock&) = delete;
    SurfaceLock& operator=(const SurfaceLock&) = delete;

private:
    SDL_Surface* surface_;
};

// Limits drawing to a rectangle while in scope; the clip goes again however the
// scope is left, so a drawing error never leaves the next screen clipped.
class ClipScope {
public:
    ClipScope(SDL_Renderer* renderer, const SDL_Rect& clip) : renderer_(renderer) {
        SDL_RenderSetClipRect(renderer_, &clip);
    }
    ~ClipScope() { SDL_RenderSetClipRect(renderer_, nullptr); }
    ClipScope(const ClipScope&) = delete;
    ClipScope& operator=(const ClipScope&) = delete;

private:
    SDL_Renderer* renderer_;
};

// Alpha of one pixel of a 32-bit RGBA surface (SDL's ABGR8888 layout).
inline Uint8 alphaAt(const SDL_Surface* surface, int x, int y) {
    const auto* row = static_cast<const Uint8*>(surface->pixels) + y * surface->pitch;
    Uint32 pixel;
    SDL_memcpy(&pixel, row + x * 4, 4);
    return static_cast<Uint8>(pixel >> 24);
}

}  // namespace bwd::sdl
