/*
 * Gives tests folders and a HOME of their own, and small helpers to write, read and wait for
 * files. The two classes do their work in constructors and undo it in destructors, so nesting them
 * in scopes sets the order of clean-up. Destructors ignore errors, while the constructor of
 * TempDir and the file helpers throw.
 */
#include "support/temp_dir.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace bwd::testing {

TempDir::TempDir() {
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string and
    // holds the real name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "bwd-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("Cannot create a temporary folder.");
    path_ = pattern;
}

TempDir::~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ignored;  // a test that left a read-only mount behind must not abort the run
    // Release trees hold read-only folders, which only root could empty as they are.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    // The iterator opens a folder when it is advanced past it, so the permissions added in the
    // body come in time for the descent.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ignored);
         !ignored && it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        std::error_code unchanged;  // a folder on a read-only mount stays as it is
        // is_directory follows links; without the second test the permissions of a link's target,
        // perhaps outside this tree, would change.
        if (it->is_directory(unchanged) && !it->is_symlink(unchanged))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, unchanged);
    }
    fs::remove_all(path_, ignored);
}

ScopedHome::ScopedHome(const std::filesystem::path& home) {
    if (const char* old = std::getenv("HOME")) {
        // Copied, because the setenv below may invalidate the pointer from getenv.
        old_ = old;
        hadOld_ = true;
    }
    setenv("HOME", home.c_str(), 1);
}

ScopedHome::~ScopedHome() {
    if (hadOld_) setenv("HOME", old_.c_str(), 1);
    else unsetenv("HOME");
}

void writeFile(const std::filesystem::path& file, std::string_view text) {
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw std::runtime_error("Cannot write " + file.string());
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + file.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string awaitFile(const std::filesystem::path& file) {
    // 3000 waits of 10 ms make up the 30 s.
    for (int i = 0; i < 3000 && !std::filesystem::exists(file); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::filesystem::exists(file) ? readFile(file) : "";
}

}  // namespace bwd::testing
