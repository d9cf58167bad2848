/*
 * Decides whether a path or text is acceptable before other code acts on it. Some checks look at
 * the characters alone, either throwing on bad update metadata or giving a yes or no. The others
 * ask the file system through an error_code, so a failed lookup becomes an answer and not an
 * exception.
 */
#include "fs/paths.hpp"

#include <stdexcept>
#include <system_error>

namespace bwd {
namespace fs = std::filesystem;

namespace {

// Whether a component is a device name that some file systems the same metadata may
// serve refuse as a name: CON, PRN, AUX, NUL, COM1-9 or LPT1-9 in any case, alone or
// followed by a dot and anything. Matched by hand: a backtracking regular expression
// recurses once per character and overflows the stack on a long hostile name.
bool isReservedName(std::string_view component) {
    // The stem ends at the first dot: "nul.tar.gz" gives "nul" and is refused, while "console" is
    // too long to match.
    const std::string_view stem = component.substr(0, component.find('.'));
    if (stem.size() != 3 && stem.size() != 4) return false;
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    std::string name;
    for (char c : stem) name += upper(c);
    if (name == "CON" || name == "PRN" || name == "AUX" || name == "NUL") return true;
    // Only the digits 1 to 9 count, so "com1.txt" is reserved but "com0" is not.
    return name.size() == 4 && (name.starts_with("COM") || name.starts_with("LPT")) && name[3] >= '1' &&
           name[3] <= '9';
}

void checkComponent(std::string_view component) {
    // Windows drops a trailing dot or space, so "a." and "a" could name one file there.
    if (component.empty() || component == "." || component == ".." || component.back() == '.' ||
        component.back() == ' ')
        throw std::runtime_error("Unsafe update component.");
    if (isReservedName(component))
        throw std::runtime_error("Reserved update path.");
}

}  // namespace

std::string relative(std::string_view text) {
    // On Windows a backslash separates folders and a colon marks a drive or a stream, so neither
    // may appear anywhere.
    if (text.empty() || text.find_first_of(":\\") != std::string_view::npos)
        throw std::runtime_error("Unsafe update path.");
    // Read as unsigned, so that UTF-8 bytes from 0x80 up are not negative and mistaken for control
    // characters.
    for (unsigned char byte : text) {
        if (byte < 0x20) throw std::runtime_error("Unsafe update path.");
    }
    if (text.front() == '/' || text.back() == '/') throw std::runtime_error("Absolute or empty update path.");
    std::size_t start = 0;
    while (true) {
        std::size_t slash = text.find('/', start);
        // "a//b" yields an empty middle component, which is refused here.
        checkComponent(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::string(text);
}

bool inside(const fs::path& candidate, const fs::path& container) {
    // Normalising first resolves "..", so "/x/../y" is not inside "/x". Whole components are then
    // compared, so "/xy" is not either.
    const fs::path a = candidate.lexically_normal();
    const fs::path b = container.lexically_normal();
    auto ia = a.begin();
    for (auto ib = b.begin(); ib != b.end(); ++ib, ++ia) {
        // "/x/" normalises with an empty last component; it names the folder "/x".
        if (ib->empty() && std::next(ib) == b.end()) return true;
        if (ia == a.end() || *ia != *ib) return false;
    }
    return true;
}

// Extends the path one component at a time and gives up at the first link: for root /g and rel a/b
// it examines /g/a, then /g/a/b. Root itself is not examined.
bool localFile(const fs::path& root, const fs::path& rel) {
    fs::path path = root;
    for (const auto& component : rel) {
        if (component.has_root_directory()) path = component;
        else path = path.string() + "/" + component.string();
        std::error_code error;
        auto status = fs::symlink_status(path, error);
        if (error) return false;
        if (fs::is_symlink(status)) return false;
    }
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool present(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

bool isLink(const fs::path& path) {
    std::error_code error;
    return fs::is_symlink(fs::symlink_status(path, error));
}

bool isRealFolder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(fs::symlink_status(path, error));
}

bool isRegular(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool isUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
        const unsigned lead = byte(i);
        std::size_t length = 0;
        // Only the second byte's range depends on the lead byte; later ones are always 0x80 to
        // 0xBF.
        unsigned low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;   // overlong
            if (lead == 0xED) high = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;   // overlong
            if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
        } else {
            // Continuation bytes, 0xC0 and 0xC1 (overlong) and 0xF5 upwards cannot start a
            // character.
            return false;
        }
        // The length test must come first, as it keeps byte(i + 1) within the text: E2 82 at the
        // end has 2 bytes of 3 and is refused.
        if (text.size() - i < length || byte(i + 1) < low || byte(i + 1) > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return false;
        }
        i += length;
    }
    return true;
}

}  // namespace bwd
