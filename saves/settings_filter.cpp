/*
 * Cuts an engine settings text down to a fixed list of player preferences. carriedSettings walks
 * the text once, and the only state it keeps between lines is whether the last section header was
 * a carried one. Lines that pass are copied whole, so their order and any duplicates survive.
 */
#include "saves/settings_filter.hpp"

#include <set>

namespace bwd {

namespace {

std::set<std::string_view> carriedKeys() {
    return {
        // audio
        "subtitles", "speech_mute", "music_volume", "sfx_volume", "speech_volume", "mute",
        // display
        "fullscreen", "vsync",
        // remaster presentation
        "hd_language", "hd_font_size", "hd_aspect_ratio", "hd_cinematics_aspect", "hd_output_width",
        "hd_output_height",
        // film effect
        "hd_film_strength", "hd_film_grain", "hd_film_dust", "hd_film_scratches", "hd_film_flicker",
        "hd_film_wobble", "hd_film_chromatic",
        // watercolour effect
        "hd_cinematic_watercolor_enabled", "hd_watercolor_strength", "hd_watercolor_wash", "hd_watercolor_bleed",
        "hd_watercolor_pigment", "hd_watercolor_paper", "hd_watercolor_edges",
    };
}

}  // namespace

std::string carriedSettings(std::string_view ini) {
    const std::set<std::string_view> keys = carriedKeys();
    std::string output;
    bool inCarriedSection = false;
    while (!ini.empty()) {
        // Without a further line feed, end is npos: the rest becomes the last line and ini turns
        // empty, which ends the loop.
        const std::size_t end = ini.find('\n');
        std::string_view line = ini.substr(0, end);
        ini = end == std::string_view::npos ? std::string_view() : ini.substr(end + 1);
        // A carriage return left in place would keep "[brin]\r" from matching its header.
        if (line.ends_with('\r')) line.remove_suffix(1);

        if (line == "[scummvm]" || line == "[brin]") {
            inCarriedSection = true;
        } else if (line.starts_with('[')) {
            // Any other header ends the carried section, even "[brin] " with a trailing space.
            inCarriedSection = false;
            continue;
        } else {
            const std::size_t equals = line.find('=');
            // Keys are matched exactly, untrimmed: "music_volume = 1" is not carried.
            if (!inCarriedSection || equals == std::string_view::npos || !keys.contains(line.substr(0, equals)))
                continue;
        }
        output.append(line);
        output.push_back('\n');
    }
    return output;
}

}  // namespace bwd
