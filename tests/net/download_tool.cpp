// Downloads one file with downloadURL, as the updater does: the process the resume
// test kills in the middle of a transfer.
#include <curl/curl.h>

#include <cstdio>
#include <exception>
#include <string>

#include "net/download.hpp"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s URL DIGEST SIZE PATH\n", argv[0]);
        return 2;
    }
    curl_global_init(CURL_GLOBAL_ALL);
    try {
        bwd::downloadURL(argv[1], argv[2], std::stoull(argv[3]), argv[4], {}, {});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
