/*
 * Declares the two painters, which return finished pictures already reduced to size.
 */
#pragma once

#include <SDL_ttf.h>

#include "image.hpp"

namespace bwd::assets {

Image paintArtwork(int width, int height, TTF_Font* titleFont, TTF_Font* subtitleFont);
Image paintIcon(int edge);

}  // namespace bwd::assets
