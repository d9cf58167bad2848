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

// Frees an object with the SDL call that owns its kind.
template <auto destroy>
struct FreeWith {
    template <class T>
    void operator()(T* object) const {
        destroy(object);
    }
};

using Surface = Owner<SDL_Surface, FreeWith<SDL_FreeSurface>>;
using Window = Owner<SDL_Window, FreeWith<SDL_DestroyWindow>>;
using Renderer = Owner<SDL_Renderer, FreeWith<SDL_DestroyRenderer>>;
using Texture = Owner<SDL_Texture, FreeWith<SDL_DestroyTexture>>;
using Font = Owner<TTF_Font, FreeWith<TTF_CloseFont>>;
using Controller = Owner<SDL_GameController, FreeWith<SDL_GameControllerClose>>;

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
