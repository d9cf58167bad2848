#pragma once

#include <SDL.h>

namespace bwd::testing {

// Empties SDL's event queue, so that a test's own events are the next ones read.
inline void drain() {
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
    }
}

}  // namespace bwd::testing
