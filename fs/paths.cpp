#include "fs/paths.hpp"

#include <regex>
#include <stdexcept>
#include <system_error>

namespace bwd {
namespace fs = std::filesystem;

namespace {

// Device names that some file systems the same metadata may serve refuse as names.
const std::regex& reservedName() {
    static const std::regex pattern("(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])(\\..*)?",
                                    std::regex::ECMAScript | std::regex::icase);
    return pattern;
}

void checkComponent(std::string_view component) {
    if (component.empty() || component == "." || component == ".." || component.back() == '.' ||
        component.back() == ' ')
        throw std::runtime_error("Unsafe update component.");
    if (std::regex_match(component.begin(), component.end(), reservedName()))
        throw std::runtime_error("Reserved update path.");
}

}  // namespace

std::string relative(std::string_view text) {
    if (text.empty() || text.find_first_of(":\\") != std::string_view::npos)
        throw std::runtime_error("Unsafe update path.");
    for (unsigned char byte : text) {
        if (byte < 0x20) throw std::runtime_error("Unsafe update path.");
    }
    if (text.front() == '/' || text.back() == '/') throw std::runtime_error("Absolute or empty update path.");
    std::size_t start = 0;
    while (true) {
        std::size_t slash = text.find('/', start);
        checkComponent(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::string(text);
}

bool inside(const fs::path& candidate, const fs::path& container) {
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

}  // namespace bwd
