#pragma once

#include <curl/curl.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace bwd::testing {

// The program initialises libcurl once at start-up, before any thread runs; so do
// the tests.
inline const bool curlReady = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;

// Every test works in its own folder with its own HOME.
class NetTest : public ::testing::Test {
protected:
    TempDir temp;
    ScopedHome home{temp.path()};
};

}  // namespace bwd::testing
