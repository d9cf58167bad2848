#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace bwd::testing {

// A fresh folder under the system's temporary folder, removed with everything in it
// when the owner goes away. Each test works inside its own.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

// Points HOME at a folder of its own for the life of the object, and restores
// the previous value afterwards.
class ScopedHome {
public:
    explicit ScopedHome(const std::filesystem::path& home);
    ~ScopedHome();
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

private:
    std::string old_;
    bool hadOld_ = false;
};

// Writes a file with the text, creating its folders.
void writeFile(const std::filesystem::path& file, std::string_view text);
// The whole file as text.
std::string readFile(const std::filesystem::path& file);
// The text of a file that another process publishes (written aside, then renamed
// into place), once it is there; empty when it has not appeared within 30 s.
std::string awaitFile(const std::filesystem::path& file);

}  // namespace bwd::testing
