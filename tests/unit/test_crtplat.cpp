#include <gtest/gtest.h>

#include "crtplat.h"

TEST(Rand15, ValuesStayInFifteenBitsAndVary) {
    int seen_low = 0, seen_high = 0;
    for (int i = 0; i < 10000; ++i) {
        const int r = rand15();
        ASSERT_GE(r, 0);
        ASSERT_LE(r, RAND15_MAX);
        seen_low += r < RAND15_MAX / 2;
        seen_high += r >= RAND15_MAX / 2;
    }
    EXPECT_GT(seen_low, 4000);
    EXPECT_GT(seen_high, 4000);
}

TEST(Memicmp, FoldsLettersOnly) {
    EXPECT_EQ(memicmp("Hello, World", "hELLO, wORLD", 12), 0);
    // '[' and '{' differ by the case bit but are not letters.
    EXPECT_NE(memicmp("[", "{", 1), 0);
    EXPECT_LT(memicmp("abc", "ABD", 3), 0);
    EXPECT_GT(memicmp("b", "A", 1), 0);
    // Only n bytes count, and bytes above 127 compare as they are.
    EXPECT_EQ(memicmp("abX", "ABy", 2), 0);
    EXPECT_NE(memicmp("\xC4", "\xE4", 1), 0);
    EXPECT_EQ(memicmp("", "", 0), 0);
}

TEST(PortNumber, ReadsAsAtoiAndRefusesWhatLiesOutsideThePorts) {
    struct Case {
        const char* text;
        int port;
    };
    const Case cases[] = {
        {"0", 0},
        {"21", 21},
        {"65535", 65535},
        {" \t+80", 80},
        {"-0", 0},
        // What atoi makes of text that is not wholly a number.
        {"abc", 0},
        {"", 0},
        {"12abc", 12},
        {"7 8", 7},
        // Out of range, and beyond int and long: never wrapped into a port
        // (atoi would make 99999 the port 34463, 4294967303 the port 7).
        {"65536", -1},
        {"99999", -1},
        {"-1", -1},
        {"-65535", -1},
        {"4294967303", -1},
        {"99999999999999999999999", -1},
        {"-99999999999999999999999", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(port_number(c.text), c.port) << '"' << c.text << '"';
}
