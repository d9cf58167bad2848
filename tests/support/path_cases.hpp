#pragma once

// Update paths with the verdict of `relative` on each: the path tests check
// `relative` against them, and the manifest tests check that validation, which
// spares the common path the full check, reaches the same verdict on every one.

#include <string>
#include <vector>

namespace bwd::testing {

struct PathCase {
    std::string path;
    const char* error;  // nullptr: accepted unchanged
};

inline constexpr const char* unsafePathError = "Unsafe update path.";
inline constexpr const char* absolutePathError = "Absolute or empty update path.";
inline constexpr const char* componentError = "Unsafe update component.";
inline constexpr const char* reservedPathError = "Reserved update path.";

// One of each kind of path, ordinary and unsafe.
inline const std::vector<PathCase> pathKinds = {
    {"a/b.txt", nullptr},
    {"", unsafePathError},
    {"C:x", unsafePathError},
    {"a\\b", unsafePathError},
    {"name\twith tab", unsafePathError},
    {"/a", absolutePathError},
    {"a/", absolutePathError},
    {"a//b", componentError},
    {"./a", componentError},
    {"a/../b", componentError},
    {"a/b.", componentError},
    {"a/b ", componentError},
    {"con", reservedPathError},
    {"Con.txt", reservedPathError},
    {"dir/lpt1.log", reservedPathError},
    {"COM0", nullptr},
    {"CONSOLE", nullptr},
    {"nul_x", nullptr},
    {"a./con", componentError},
    {"Caf\xc3\xa9/\xc3\xbc.txt", nullptr},
    {"Contents/MacOS/BWDGame", nullptr},
    {".hidden", nullptr},
    {"a/.b/c", nullptr},
};

// Paths made to climb out, hide a traversal or smuggle another system's syntax.
inline const std::vector<PathCase> hostilePaths = {
    // Traversal in every position.
    {"..", componentError},
    {"../x", componentError},
    {"x/..", componentError},
    {"x/../../y", componentError},
    {".", componentError},
    {"x/./y", componentError},
    {"/", absolutePathError},
    {"//x", absolutePathError},
    {"/etc/passwd", absolutePathError},
    // Encoded dots are plain names here: nothing decodes them, so they cannot climb.
    {"%2e%2e/x", nullptr},
    {"..%2f..%2fx", nullptr},
    // Dots and spaces some file systems strip, turning the name into a traversal.
    {"...", componentError},
    {".. ", componentError},
    {"x/.. /y", componentError},
    {"x/y...", componentError},
    // Unicode look-alikes are ordinary bytes (U+2024 ONE DOT LEADER).
    {"\xe2\x80\xa4\xe2\x80\xa4/x", nullptr},
    // Control bytes anywhere, including NUL, DEL passes by design.
    {std::string("a\0b", 3), unsafePathError},
    {"a\nb", unsafePathError},
    {"a\rb", unsafePathError},
    {"\x1f", unsafePathError},
    {"a\x7f" "b", nullptr},
    // Separators and stream syntax of other systems.
    {"..\\x", unsafePathError},
    {"x:stream", unsafePathError},
    {"C:/x", unsafePathError},
    {"\\\\server\\share", unsafePathError},
};

}  // namespace bwd::testing
