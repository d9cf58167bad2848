#pragma once

#include <atomic>
#include <filesystem>
#include <thread>

namespace bwd {

// Plays one WAV file once on a thread of its own, so that painting and starting
// the game never wait for audio. Only 48 kHz stereo signed 16-bit files of up to
// five seconds are played; anything else, and every failure, is silence.
class Sound {
public:
    explicit Sound(const std::filesystem::path& file);
    // Stops playback (noticed within 10 ms) and waits for the thread.
    ~Sound();
    // Waits until the sound has ended by itself: at once for a file that is not played.
    void wait();
    Sound(const Sound&) = delete;
    Sound& operator=(const Sound&) = delete;

private:
    void play(const std::filesystem::path& file);

    std::atomic<bool> stop{false};
    std::thread worker;
};

}  // namespace bwd
