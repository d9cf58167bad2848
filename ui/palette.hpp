#pragma once

// The window's colours. Internal to ui/.

#include <SDL.h>

namespace bwd::palette {

inline constexpr SDL_Color face{192, 192, 192, 255};
inline constexpr SDL_Color panel{232, 232, 232, 255};
inline constexpr SDL_Color field{244, 244, 244, 255};
inline constexpr SDL_Color selection{194, 213, 232, 255};
// The focus frame: the window's accent, a deep blue that stands out from the grey
// faces and the artwork alike, so keyboard and controller players see where they are.
inline constexpr SDL_Color focusFrame{0, 84, 166, 255};
inline constexpr SDL_Color text{0, 0, 0, 255};
inline constexpr SDL_Color disabledText{112, 112, 112, 255};
inline constexpr SDL_Color placeholder{96, 96, 96, 255};
inline constexpr SDL_Color verdictValid{26, 83, 35, 255};
inline constexpr SDL_Color verdictInvalid{64, 64, 64, 255};
inline constexpr SDL_Color badgeOuter{128, 0, 0, 255};
inline constexpr SDL_Color badgeInner{230, 32, 32, 255};
inline constexpr Uint8 bevelLight = 255;
inline constexpr Uint8 bevelDark = 64;

}  // namespace bwd::palette
