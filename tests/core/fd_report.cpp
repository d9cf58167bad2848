// Started by the descriptor tests: writes the numbers of its own open descriptors,
// one per line, to the file named by its first argument (through a rename, so a
// waiting test never reads half of it).

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    DIR* listing = ::opendir("/proc/self/fd");
    if (!listing) return 3;
    std::string report;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || std::atoi(name.c_str()) == ::dirfd(listing)) continue;
        report += name + "\n";
    }
    ::closedir(listing);
    const std::string partial = std::string(argv[1]) + ".partial";
    std::FILE* out = std::fopen(partial.c_str(), "w");
    if (!out) return 4;
    std::fputs(report.c_str(), out);
    if (std::fclose(out) != 0) return 5;
    return std::rename(partial.c_str(), argv[1]) == 0 ? 0 : 6;
}
