#pragma once

#include <cstdint>
#include <vector>

namespace bwd::assets {

constexpr int sampleRate = 48000;

// Interleaved stereo samples, signed 16-bit.
using Samples = std::vector<std::int16_t>;

// The chime when the launcher window opens.
Samples launcherChime();
// The swell when the game starts.
Samples gameStart();

}  // namespace bwd::assets
