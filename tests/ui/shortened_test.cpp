// What shortening a text costs and gives: every width the window measures goes
// through this program's own TTF_SizeUTF8, which counts the measurements and the
// bytes measured before asking SDL_ttf.

#include <dlfcn.h>

#include <SDL_ttf.h>

#include <cstring>

#include "window_fixture.hpp"

namespace {
// Checks the window's text shortening against a simple reference walk and limits how much
// measuring it may do. The replaced measuring function serves both the window and the reference,
// so the two counters are shared by the whole program. A count is therefore meaningful only when
// they are zeroed right before the call of interest and read before anything else measures.
long long measurements = 0;
long long bytesMeasured = 0;
}  // namespace

extern "C" int TTF_SizeUTF8(TTF_Font* font, const char* text, int* w, int* h) {
    using Fn = int (*)(TTF_Font*, const char*, int*, int*);
    // RTLD_NEXT finds the definition that follows this one in the search order; calling the
    // function by name would recurse endlessly. The static keeps the lookup to one time.
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "TTF_SizeUTF8"));
    ++measurements;
    bytesMeasured += static_cast<long long>(std::strlen(text));
    return real(font, text, w, h);
}

namespace bwd::testing {
namespace {

// The shortening walk one character at a time, as the window's look is defined:
// the result the faster search must match.
std::string shortenedOneByOne(TTF_Font* font, const std::string& text, int maxWidth) {
    // The limit is twice maxWidth because the font is measured at full size: for 366 a text may
    // measure 732. A failed measurement counts as not fitting.
    auto fits = [&](const std::string& candidate) {
        int width = 0, height = 0;
        return TTF_SizeUTF8(font, candidate.c_str(), &width, &height) == 0 && width <= 2 * maxWidth;
    };
    // Steps back over UTF-8 continuation bytes, so the three bytes of one euro sign go together
    // and no broken character remains.
    auto dropLast = [](std::string& s) {
        if (s.empty()) return;
        std::size_t end = s.size() - 1;
        while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
        s.erase(end);
    };
    if (fits(text)) return text;
    // The separator stays with the tail: "/a/b" splits into "/a" and "/b".
    const std::size_t separator = text.find_last_of("/\\");
    std::string head = separator == std::string::npos ? text : text.substr(0, separator);
    std::string tail = separator == std::string::npos ? std::string() : text.substr(separator);
    for (;;) {
        std::string candidate;
        if (!head.empty()) candidate = head + "..." + tail;
        else if (tail.empty()) return "...";
        else candidate = "..." + tail;
        if (fits(candidate)) return candidate;
        // The head shrinks first, down to 12 bytes, then the tail, then the rest of the head. Thus
        // "twelve bytes/" loses from its tail at once, while "thirteen byte/" gives up one
        // character of its head before that. Once both are empty, "..." is returned whether it
        // fits or not.
        if (head.size() < 13 && !tail.empty()) dropLast(tail);
        else if (!head.empty()) dropLast(head);
    }
}

// Appends whole pieces, so the result can run past the size: 15-byte pieces reach 8205 for 8192.
// An empty piece would never finish.
std::string repeated(const std::string& piece, std::size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += piece;
    return text;
}

}  // namespace

TEST_F(WindowTest, ShortenedGivesTheResultOfTheCharacterByCharacterWalk) {
    auto ui = open();
    const std::string texts[] = {
        "/a/b",
        "/Users/somebody/Library/Application Support/Some Long Folder Name/Brinewood Remastered.app",
        "C:\\Games\\A rather long folder name\\Brinewood",
        std::string(120, 'w'),
        repeated("\xc3\xa9", 160),
        "/" + repeated("x", 90),
        "/short/" + repeated("\xe2\x82\xac", 60),
        "twelve bytes/" + repeated("y", 70),
        "thirteen byte/" + repeated("y", 70),
    };
    for (const std::string& text : texts) {
        for (int width : {0, 5, 20, 60, 150, 366, 560}) {
            EXPECT_EQ(ui->shortened(ui->detailFont, text, width), shortenedOneByOne(ui->detailFont, text, width))
                << "'" << text << "' in " << width;
        }
    }
}

TEST_F(WindowTest, ShortenedMeasuresALongPasteOnlyLogarithmicallyOften) {
    auto ui = open();
    struct Case {
        std::string name, text;
    };
    const Case cases[] = {
        {"path", "/Users/" + repeated("LongFolderName/", 8 * 1024) + "Brinewood Remastered.app"},
        {"no separator", repeated("w", 8 * 1024)},
        {"long last element", "/Games/" + repeated("z", 8 * 1024)},
    };
    for (const Case& c : cases) {
        // Zeroed after open(), so that measuring done while the window is set up is not counted.
        measurements = bytesMeasured = 0;
        const std::string result = ui->shortened(ui->detailFont, c.text, 366);
        EXPECT_LE(result.size(), 200u) << c.name;
        // Halving over about 8,000 candidates takes 14 measurements, plus the whole text.
        EXPECT_LE(measurements, 20) << c.name;
        // Limits the volume as well, since a few calls on very long candidates could still be
        // slow.
        EXPECT_LE(bytesMeasured, 20 * static_cast<long long>(c.text.size())) << c.name;
    }
}

}  // namespace bwd::testing
