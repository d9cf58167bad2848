// Sounds through SDL's disk audio driver, whose output file shows what was played.

#include <chrono>
#include <fstream>
#include <iterator>

#include "app/start_game.hpp"
#include "core/locations.hpp"
#include "window_fixture.hpp"

namespace bwd::testing {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

void put16(std::string& out, unsigned v) { out += static_cast<char>(v & 0xFF), out += static_cast<char>((v >> 8) & 0xFF); }
void put32(std::string& out, unsigned v) { put16(out, v & 0xFFFF), put16(out, v >> 16); }

// A PCM WAV file of a ramp, in the given format.
void writeWav(const fs::path& file, unsigned rate, unsigned channels, unsigned bits, unsigned dataBytes) {
    std::string out = "RIFF";
    put32(out, 36 + dataBytes);
    out += "WAVEfmt ";
    put32(out, 16);
    put16(out, 1);
    put16(out, channels);
    put32(out, rate);
    put32(out, rate * channels * bits / 8);
    put16(out, channels * bits / 8);
    put16(out, bits);
    out += "data";
    put32(out, dataBytes);
    for (unsigned i = 0; i < dataBytes; ++i) out += static_cast<char>(i * 7 + 1);
    writeFile(file, out);
}

std::uintmax_t sizeOf(const fs::path& file) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    return error ? 0 : size;
}

// Waits until the disk driver wrote at least that much, or the limit passed.
bool played(const fs::path& output, std::chrono::milliseconds limit, std::uintmax_t bytes = 1) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (sizeOf(output) >= bytes) return true;
        SDL_Delay(10);
    }
    return sizeOf(output) >= bytes;
}

// The bytes of samples a WAV file holds, as SDL loads it: what the disk driver
// writes for the whole of it.
Uint32 sampleBytes(const fs::path& wav) {
    SDL_AudioSpec format{};
    Uint8* samples = nullptr;
    Uint32 length = 0;
    if (!SDL_LoadWAV(wav.c_str(), &format, &samples, &length)) return 0;
    SDL_FreeWAV(samples);
    return length;
}

class SoundTest : public WindowTest {};

}  // namespace

TEST_F(SoundTest, OnlyTheAcceptedFormatIsPlayed) {
    struct Case {
        std::string name;
        unsigned rate, channels, bits, bytes;
        bool plays;
    };
    const Case cases[] = {
        {"48 kHz stereo 16-bit", 48000, 2, 16, 19200, true},
        {"exactly five seconds", 48000, 2, 16, 960000, true},
        {"one frame over five seconds", 48000, 2, 16, 960004, false},
        {"one byte over five seconds", 48000, 2, 16, 960001, false},
        {"44.1 kHz", 44100, 2, 16, 17640, false},
        {"mono", 48000, 1, 16, 9600, false},
        {"8-bit", 48000, 2, 8, 9600, false},
    };
    for (const Case& c : cases) {
        const fs::path wav = temp / (c.name + ".wav");
        const fs::path output = temp / (c.name + ".raw");
        writeWav(wav, c.rate, c.channels, c.bits, c.bytes);
        setenv("SDL_DISKAUDIOFILE", output.c_str(), 1);
        {
            Sound sound(wav);
            if (c.plays) {
                EXPECT_TRUE(played(output, std::chrono::milliseconds(3000), std::min<std::uintmax_t>(c.bytes, 32768)))
                    << c.name;
            } else {
                // A refused file ends the sound's thread without opening the device.
                sound.wait();
                EXPECT_EQ(sizeOf(output), 0u) << c.name;
            }
        }
        if (c.plays) {
            // The device may start with silence; the file's own ramp must follow.
            std::ifstream in(output, std::ios::binary);
            const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::string ramp;
            for (unsigned i = 0; i < 64; ++i) ramp += static_cast<char>(i * 7 + 1);
            EXPECT_NE(written.find(ramp), std::string::npos) << c.name << ": the file's own samples";
        }
    }
}

TEST_F(SoundTest, TheBundledSoundsAreAcceptedAndPlay) {
    for (const char* name : {"starting-bwc-launcher.wav", "starting-bwc.wav"}) {
        SDL_AudioSpec format;
        Uint8* data = nullptr;
        Uint32 length = 0;
        ASSERT_NE(SDL_LoadWAV((resourceDirectory() / name).c_str(), &format, &data, &length), nullptr) << name;
        SDL_FreeWAV(data);
        EXPECT_EQ(format.freq, 48000) << name;
        EXPECT_EQ(format.channels, 2) << name;
        EXPECT_EQ(format.format, AUDIO_S16LSB) << name;
        EXPECT_LE(length, 960000u) << name;
        EXPECT_GT(length, 96000u) << name << ": longer than half a second";
        const fs::path output = temp / (std::string(name) + ".raw");
        setenv("SDL_DISKAUDIOFILE", output.c_str(), 1);
        Sound sound(resourceDirectory() / name);
        EXPECT_TRUE(played(output, std::chrono::milliseconds(3000))) << name;
    }
}

TEST_F(SoundTest, ClosingTheWindowStopsItsOpeningSoundAtOnce) {
    const fs::path output = temp / "opening.raw";
    setenv("SDL_DISKAUDIOFILE", output.c_str(), 1);
    UI::openingSoundHandled = false;
    auto ui = open("1.2");
    ui->paintLauncher();
    EXPECT_TRUE(UI::openingSoundHandled);
    ASSERT_TRUE(played(output, std::chrono::milliseconds(3000)));
    // The disk driver writes the chime as it plays, in its own format: the whole of
    // it would be its samples' bytes, after almost three seconds.
    const Uint32 chimeBytes = sampleBytes(ui->uiDirectory / "starting-bwc-launcher.wav");
    ASSERT_GT(chimeBytes, 0u);
    ui.reset();
    const auto size = sizeOf(output);
    EXPECT_LT(size, chimeBytes) << "the window waited for its chime to end";
    SDL_Delay(150);
    EXPECT_EQ(sizeOf(output), size) << "nothing is played after the window closed";
}

TEST_F(SoundTest, TheStartSoundPlaysToItsEndWhenTheGameEndsFirst) {
    const fs::path output = temp / "start.raw";
    setenv("SDL_DISKAUDIOFILE", output.c_str(), 1);
    const fs::path root = temp / "Game.app";
    writeFile(root / launcher, "#!/bin/sh\nexit 3\n");
    fs::permissions(root / launcher, fs::perms::owner_all);
    auto ui = open("1.2");
    const Uint32 chimeBytes = sampleBytes(ui->uiDirectory / "starting-bwc.wav");
    ASSERT_GT(chimeBytes, 0u);

    // The disk driver plays faster than real time here, so that the chime's own time
    // limit cannot end it on a busy machine; a game that ends at once still ends
    // long before the chime does.
    setenv("SDL_DISKAUDIODELAY", "2", 1);
    const int status = startGame(root, std::move(ui));
    unsetenv("SDL_DISKAUDIODELAY");
    EXPECT_EQ(status, 3);
    EXPECT_GE(sizeOf(output), chimeBytes) << "the chime was cut off when the game ended";
}

TEST_F(SoundTest, TheOpeningSoundStartsOncePerProcess) {
    const fs::path output = temp / "second.raw";
    setenv("SDL_DISKAUDIOFILE", output.c_str(), 1);
    UI::openingSoundHandled = true;
    auto ui = open("1.2");
    ui->paintLauncher();
    EXPECT_FALSE(ui->sound);
    EXPECT_FALSE(played(output, std::chrono::milliseconds(300)));
}

TEST_F(SoundTest, AMissingFileOrNoAudioDeviceIsSilent) {
    { Sound sound(temp / "missing.wav"); }

    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    const fs::path wav = temp / "ok.wav";
    writeWav(wav, 48000, 2, 16, 19200);
    setenv("SDL_DISKAUDIOFILE", (temp / "none.raw").c_str(), 1);
    { Sound sound(wav); SDL_Delay(100); }
    EXPECT_EQ(sizeOf(temp / "none.raw"), 0u);
    setenv("SDL_AUDIODRIVER", "disk", 1);
}

}  // namespace bwd::testing
