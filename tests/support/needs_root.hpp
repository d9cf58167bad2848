#pragma once

// Tests that mount file systems, change owners or run processes as another user
// need root, which CI has. Run as an ordinary user they skip with the reason instead
// of failing with an error about the mount or the owner.

#include <unistd.h>

#include <gtest/gtest.h>

// Skips the running test (or, in SetUp, the fixture's tests) unless the process is root.
#define SKIP_UNLESS_ROOT(why)                       \
    do {                                            \
        if (::geteuid() != 0) GTEST_SKIP() << (why); \
    } while (false)
