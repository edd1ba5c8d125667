// The runtime's assertion call: its exact output line and its abort.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace ndk {
// Declares the assertion function by hand and checks it through death tests, where a child process
// must write the expected text to standard error and end by SIGABRT.
[[noreturn]] void __assert(const char* file, int line, const char* message);
}

namespace {

TEST(AssertCallDeathTest, WritesOneLineThenAborts) {
    // This style runs the test binary afresh for the child, instead of continuing from a bare
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        const char* file;
        int line;
        const char* message;
        const char* output;  // the whole of standard error, as a regular expression
    };
    // INT_MIN is written as -2147483647 - 1 because 2147483648 does not fit an int.
    const Case cases[] = {
            {"plain", "src/a.cpp", 93, "Race detected.", "^src/a\\.cpp:93: Race detected\\.\n$"},
            {"a file without suffix", "some/path", 12, "a broken rule", "^some/path:12: a broken rule\n$"},
            {"negative line", "f", -2147483647 - 1, "m", "^f:-2147483648: m\n$"},
            {"null file and message", nullptr, 0, nullptr, "^:0: \n$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(ndk::__assert(c.file, c.line, c.message), ::testing::KilledBySignal(SIGABRT), c.output);
    }
}

TEST(AssertCallDeathTest, AVeryLongMessageIsCutButKeepsItsNewline) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Far longer than the 4095 characters the pattern accepts, so the message must be cut.
    const std::string message(10000, 'x');
    EXPECT_EXIT(ndk::__assert("f", 1, message.c_str()), ::testing::KilledBySignal(SIGABRT), "^f:1: x{4000,4095}\n$");
}

}  // namespace
