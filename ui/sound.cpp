#include "ui/sound.hpp"

#include <SDL.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <system_error>

namespace bwd {
namespace {

constexpr int sampleRate = 48000;
constexpr std::uint32_t maxSampleBytes = 960000;  // five seconds of this format
constexpr int bufferFrames = 1024;
constexpr std::uint32_t bytesPerMillisecond = 192;
constexpr std::uint32_t marginMs = 500;

// Frees SDL's copy of the samples however play() leaves.
struct WavData {
    Uint8* bytes = nullptr;
    ~WavData() {
        if (bytes) SDL_FreeWAV(bytes);
    }
};

// SDL keeps per-thread data (its error text) for threads it did not start; this
// thread is ours, so it hands that data back when it ends.
struct ThreadDataRelease {
    ~ThreadDataRelease() { SDL_TLSCleanup(); }
};

// Reads a little-endian 32-bit number.
std::uint32_t le32(const unsigned char* bytes) {
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// The size a WAV file declares for its samples, or 0 when it declares none. SDL
// trims what it loads to whole sample frames, so its length alone would let a
// file of one byte too many through.
std::uint32_t declaredSampleBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    unsigned char header[12];
    if (!in.read(reinterpret_cast<char*>(header), sizeof header) || std::memcmp(header, "RIFF", 4) != 0 ||
        std::memcmp(header + 8, "WAVE", 4) != 0)
        return 0;
    for (unsigned char chunk[8]; in.read(reinterpret_cast<char*>(chunk), sizeof chunk);) {
        const std::uint32_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "data", 4) == 0) return size;
        // Chunks are padded to an even size.
        in.seekg(static_cast<std::streamoff>(size) + (size & 1), std::ios::cur);
    }
    return 0;
}

}  // namespace

Sound::Sound(const std::filesystem::path& file) {
    try {
        worker = std::thread(&Sound::play, this, file);
    } catch (const std::system_error&) {
        // A sound is decoration: without a thread the launcher simply stays silent.
    }
}

void Sound::wait() {
    if (worker.joinable()) worker.join();
}

Sound::~Sound() {
    stop = true;
    if (worker.joinable()) worker.join();
}

void Sound::play(const std::filesystem::path& file) {
    const ThreadDataRelease release;
    try {
        SDL_AudioSpec format{};
        WavData data;
        Uint32 length = 0;
        if (!SDL_LoadWAV_RW(SDL_RWFromFile(file.c_str(), "rb"), 1, &format, &data.bytes, &length)) return;
        const std::uint32_t declared = declaredSampleBytes(file);
        const bool accepted = format.freq == sampleRate && format.channels == 2 && format.format == AUDIO_S16LSB &&
                              length >= 1 && declared >= 1 && declared <= maxSampleBytes;
        if (!accepted || stop) return;
        // The audio subsystem is reference-counted, so this thread may start and end
        // it without disturbing the window's video subsystem.
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return;

        SDL_AudioSpec wanted = format;
        wanted.samples = bufferFrames;
        wanted.callback = nullptr;
        wanted.userdata = nullptr;
        const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &wanted, nullptr, 0);
        if (device == 0) {
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            return;
        }
        if (!stop && SDL_QueueAudio(device, data.bytes, length) == 0) {
            SDL_PauseAudioDevice(device, 0);
            const Uint32 started = SDL_GetTicks();
            const Uint32 limit = length / bytesPerMillisecond + marginMs;
            while (!stop && SDL_GetQueuedAudioSize(device) > 0 && SDL_GetTicks() - started < limit) SDL_Delay(10);
            // What is queued is gone; the device's own buffer still has to drain.
            const int drainMs = bufferFrames * 2000 / format.freq;
            for (int waited = 0; !stop && waited < drainMs; waited += 10) SDL_Delay(10);
        }
        SDL_CloseAudioDevice(device);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    } catch (...) {
        // Nothing may leave the thread: a failing sound is silence, never a crash.
    }
}

}  // namespace bwd
