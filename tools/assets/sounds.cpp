// The launcher's two sounds, synthesised: bell-like partials, a soft pad, a wash of
// surf, and a small stereo reverb, normalised to just below full scale.

#include "sounds.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace bwd::assets {
namespace {

constexpr float pi = 3.14159265f;

struct Stereo {
    // right takes its length from left, so left must stay declared first: members are initialised
    // in declaration order.
    std::vector<float> left, right;
    explicit Stereo(float seconds) : left(static_cast<std::size_t>(seconds * sampleRate)), right(left.size()) {}
    std::size_t size() const { return left.size(); }
    // Mixes one value in at constant power, with pan from -1 (left) to 1 (right). At pan 0 both
    // sides get about 0.707, whose squares add up to 1. Values past the end are dropped, so a
    // voice may ring longer than the buffer.
    void put(std::size_t i, float value, float pan) {
        if (i >= size()) return;
        left[i] += value * std::cos((pan + 1) * pi / 4);
        right[i] += value * std::sin((pan + 1) * pi / 4);
    }
};

// Note 69 is 440 Hz and twelve steps double the frequency, so note 81 gives 880 Hz.
float midiHz(float note) { return 440.0f * std::pow(2.0f, (note - 69) / 12); }

// A struck bell: inharmonic partials with their own decays.
void bell(Stereo& out, float start, float note, float gain, float pan, float decay) {
    static constexpr float ratios[] = {1.0f, 2.0f, 2.76f, 4.07f, 5.43f};
    static constexpr float levels[] = {1.0f, 0.45f, 0.22f, 0.12f, 0.06f};
    const float hz = midiHz(note);
    const auto first = static_cast<std::size_t>(start * sampleRate);
    // After six decay times the fundamental is down to e^-6, about 0.25 percent, so stopping there
    // is hardly audible.
    const auto length = static_cast<std::size_t>(decay * 6 * sampleRate);
    for (std::size_t n = 0; n < length; ++n) {
        const float t = static_cast<float>(n) / sampleRate;
        // The level climbs from 0 to 1 over 4 ms, 192 samples, which softens the onset of the
        // strike.
        const float attack = std::min(1.0f, t / 0.004f);
        float value = 0;
        // Higher partials die sooner: the divisor grows from 1 to 4.2, so with a decay of 0.55 s
        // the fifth partial fades with a time constant of about 0.13 s. The loop bound must match
        // the length of both tables.
        for (int p = 0; p < 5; ++p)
            value += levels[p] * std::exp(-t / (decay / (1 + p * 0.8f))) * std::sin(2 * pi * hz * ratios[p] * t);
        out.put(first + n, value * gain * attack, pan);
    }
}

// Slowly breathing sine chord under the bells.
void pad(Stereo& out, float start, float length, std::initializer_list<float> notes, float gain) {
    const auto first = static_cast<std::size_t>(start * sampleRate);
    const auto count = static_cast<std::size_t>(length * sampleRate);
    for (std::size_t n = 0; n < count; ++n) {
        const float t = static_cast<float>(n) / sampleRate;
        // Half a sine wave: silent at both ends, full in the middle. It is squared below, which
        // makes the rise and fall gentler still.
        const float envelope = std::sin(pi * std::min(1.0f, t / length));
        int i = 0;
        for (float note : notes) {
            const float hz = midiHz(note);
            // Only the octave overtone is detuned, by 0.15 percent down for even notes and up for
            // odd ones, which also sit on opposite sides. For note 57, second in a chord, the
            // overtone is 440.66 Hz instead of 440.
            const float detune = 1 + 0.0015f * (i % 2 ? 1 : -1);
            const float value = std::sin(2 * pi * hz * t) + 0.3f * std::sin(2 * pi * hz * 2 * detune * t);
            out.put(first + n, value * envelope * envelope * gain, i % 2 ? 0.35f : -0.35f);
            ++i;
        }
    }
}

// Surf: noise through a low-pass filter whose cutoff follows the swell.
void surf(Stereo& out, float start, float length, float peak, float gain, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> noise(-1, 1);
    const auto first = static_cast<std::size_t>(start * sampleRate);
    const auto count = static_cast<std::size_t>(length * sampleRate);
    float lowLeft = 0, lowRight = 0;
    for (std::size_t n = 0; n < count; ++n) {
        // Time runs from 0 to 1 over the whole length, so peak is a fraction of it: 0.35 of 1.6 s
        // puts the crest at 0.56 s.
        const float t = static_cast<float>(n) / sampleRate / length;
        // A squared rise meets an exponential fall at 1, so the level does not jump at the crest.
        // peak must be above 0 for the rise to be used.
        const float envelope = t < peak ? std::pow(t / peak, 2.0f) : std::exp(-(t - peak) * 5);
        const float cutoff = 300 + 5000 * envelope;
        // Coefficient of a one-pole low-pass filter. It runs from about 0.04 at the 300 Hz floor
        // to about 0.5 at the 5300 Hz crest, so louder surf is also brighter.
        const float k = 1 - std::exp(-2 * pi * cutoff / sampleRate);
        // Each channel draws its own noise, which makes the surf wide. The fixed seed gives the
        // same surf on each run of a build.
        lowLeft += k * (noise(random) - lowLeft);
        lowRight += k * (noise(random) - lowRight);
        // These writes bypass put, so they need their own bounds check.
        if (first + n < out.size()) {
            out.left[first + n] += lowLeft * envelope * gain;
            out.right[first + n] += lowRight * envelope * gain;
        }
    }
}

// A small Schroeder reverb per channel, with different delays left and right.
void reverb(Stereo& signal, float wet) {
    auto process = [wet](std::vector<float>& channel, std::initializer_list<int> combs, std::initializer_list<int> allpasses) {
        std::vector<float> out(channel.size(), 0.0f);
        // The combs run in parallel on the dry input and their outputs are averaged. Each line is
        // a ring buffer read before it is overwritten, so a delay of 1557 samples returns the
        // sound about 32 ms later. Delays must be positive, or the modulo would divide by zero.
        for (int delay : combs) {
            std::vector<float> line(delay, 0.0f);
            std::size_t at = 0;
            float damped = 0;
            for (std::size_t i = 0; i < channel.size(); ++i) {
                const float delayed = line[at];
                // A low-pass filter inside the loop makes high frequencies fade faster. Its gain
                // is at most 1, so the feedback of 0.78 keeps the echoes dying away.
                damped = delayed * 0.7f + damped * 0.3f;
                line[at] = channel[i] + damped * 0.78f;
                out[i] += delayed / combs.size();
                at = (at + 1) % line.size();
            }
        }
        // These stages run in series, each rewriting out in place, and thicken the separate comb
        // echoes into a smoother tail.
        for (int delay : allpasses) {
            std::vector<float> line(delay, 0.0f);
            std::size_t at = 0;
            for (float& sample : out) {
                const float delayed = line[at];
                const float input = sample;
                line[at] = input + delayed * 0.5f;
                sample = delayed - input * 0.5f;
                at = (at + 1) % line.size();
            }
        }
        for (std::size_t i = 0; i < channel.size(); ++i) channel[i] = channel[i] * (1 - wet) + out[i] * wet * 2.2f;
    };
    process(signal.left, {1557, 1617, 1491, 1422}, {225, 556});
    // Each delay is 23 samples longer than its counterpart on the left, so the two tails differ
    // and the reverb sounds wide.
    process(signal.right, {1580, 1640, 1514, 1445}, {248, 579});
}

Samples finish(Stereo& signal) {
    // Fade the last 150 ms so the tail never clicks, then normalise to -1 dBFS.
    const std::size_t fade = sampleRate * 15 / 100;
    // Walks backwards from the end: the last sample is multiplied by 0, the one 3600 samples
    // earlier by 0.5. The size check covers signals shorter than the fade.
    for (std::size_t i = 0; i < fade && i < signal.size(); ++i) {
        const float gain = static_cast<float>(i) / fade;
        signal.left[signal.size() - 1 - i] *= gain;
        signal.right[signal.size() - 1 - i] *= gain;
    }
    // The small floor keeps a silent signal from dividing by zero.
    float peak = 1e-6f;
    for (std::size_t i = 0; i < signal.size(); ++i) peak = std::max({peak, std::abs(signal.left[i]), std::abs(signal.right[i])});
    // Measured after the fade, the loudest sample lands at about 29163 of 32767, so no value
    // overflows 16 bits.
    const float scale = 0.89f / peak;
    Samples out;
    out.reserve(signal.size() * 2);
    for (std::size_t i = 0; i < signal.size(); ++i) {
        out.push_back(static_cast<std::int16_t>(std::lround(signal.left[i] * scale * 32767)));
        out.push_back(static_cast<std::int16_t>(std::lround(signal.right[i] * scale * 32767)));
    }
    return out;
}

}  // namespace

// Voices add into one buffer, so their order does not matter, but the reverb must follow them all
// and finish must come last, since it sets the level.
Samples launcherChime() {
    Stereo signal(2.8f);
    surf(signal, 0.0f, 1.6f, 0.35f, 0.10f, 11);
    pad(signal, 0.05f, 2.6f, {50, 57, 62}, 0.05f);  // D3 A3 D4
    const float notes[] = {74, 78, 81, 85, 88};       // D5 F#5 A5 C#6 E6
    // Five rising notes 90 ms apart, from 0.10 s to 0.46 s, moving from left (-0.6) to right
    // (0.6).
    for (int i = 0; i < 5; ++i) bell(signal, 0.10f + 0.09f * i, notes[i], 0.16f, -0.6f + 0.3f * i, 0.55f);
    bell(signal, 0.62f, 86, 0.10f, 0.0f, 0.9f);  // D6, the chime settling
    reverb(signal, 0.35f);
    return finish(signal);
}

Samples gameStart() {
    Stereo signal(3.8f);
    // The crest falls at 0.55 of 2.6 s, about 1.43 s. The boom and the chord start at 1.4 s to
    // meet it, so these times have to move together.
    surf(signal, 0.0f, 2.6f, 0.55f, 0.22f, 23);
    pad(signal, 0.0f, 3.6f, {38, 45, 50, 54, 57}, 0.045f);  // D2 A2 D3 F#3 A3
    // A low boom as the wave breaks.
    for (std::size_t n = 0; n < static_cast<std::size_t>(1.4f * sampleRate); ++n) {
        const float t = static_cast<float>(n) / sampleRate;
        // The pitch value drops from 90 towards 40 Hz, and is near 45 after a quarter of a second.
        const float hz = 40 + 50 * std::exp(-t * 9);
        signal.put(static_cast<std::size_t>(1.4f * sampleRate) + n, std::sin(2 * pi * hz * t) * std::exp(-t * 3.2f) * 0.35f, 0.0f);
    }
    const float chord[] = {62, 66, 69, 74, 78};  // D4 F#4 A4 D5 F#5
    // The chord is strummed, its five bells 35 ms apart, the last one at 1.54 s.
    for (int i = 0; i < 5; ++i) bell(signal, 1.40f + 0.035f * i, chord[i], 0.13f, -0.5f + 0.25f * i, 0.8f);
    bell(signal, 1.95f, 81, 0.08f, 0.4f, 0.9f);
    reverb(signal, 0.40f);
    return finish(signal);
}

}  // namespace bwd::assets
