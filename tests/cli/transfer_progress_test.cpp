// The progress line of large transfers: what it says, in place on a
// terminal, a line per tenth elsewhere, nothing for small bodies.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/transfer_progress.hpp"

using tarvik::TransferProgress;
using tarvik::cli::TransferDisplay;

TEST(TransferDisplay, SaysTheLargeDirection) {
    struct Case {
        TransferProgress p;
        const char* text;
    } cases[] = {
        {{0, 5400000, 0, 0}, "sent 0.0 of 5.4 MB (0%)"},
        {{2700000, 5400000, 0, 0}, "sent 2.7 of 5.4 MB (50%)"},
        {{5400000, 5400000, 120, 120}, "sent 5.4 of 5.4 MB (100%)"},
        {{900, 900, 1200000, 13400000}, "received 1.2 of 13.4 MB (8%)"},
        {{900, 900, 12000000, 0}, "received 12.0 MB"},  // no size announced
        // Both large: the request while it goes out, the reply after.
        {{1000000, 3000000, 0, 3000000}, "sent 1.0 of 3.0 MB (33%)"},
        {{3000000, 3000000, 1500000, 3000000}, "received 1.5 of 3.0 MB (50%)"},
        // 1 MB or less either way: nothing.
        {{1000000, 1000000, 1000000, 1000000}, ""},
        {{100, 100, 900000, 0}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(TransferDisplay::describe(c.p), c.text);
}

TEST(TransferDisplay, OnATerminalOneLineRewrittenAndEndedWithTheExchange) {
    std::ostringstream err;
    TransferDisplay d(err, true);
    d.begin("GetMessage");
    d.update({100, 100, 0, 0});  // small so far: nothing
    EXPECT_EQ(err.str(), "");
    d.update({100, 100, 2000000, 20000000});
    d.update({100, 100, 20000000, 20000000});
    d.end();
    EXPECT_EQ(err.str(),
              "\rtarvikws: GetMessage: received 2.0 of 20.0 MB (10%)"
              "\rtarvikws: GetMessage: received 20.0 of 20.0 MB (100%)\n");
    // A shorter line covers what the longer one left.
    err.str("");
    d.begin("SendMessage");
    d.update({10000000, 20000000, 0, 0});
    d.update({900, 900, 12000000, 0});
    d.end();
    d.end();  // once only
    EXPECT_EQ(err.str(),
              "\rtarvikws: SendMessage: sent 10.0 of 20.0 MB (50%)"
              "\rtarvikws: SendMessage: received 12.0 MB          \n");
    // A small exchange leaves no line to end.
    err.str("");
    d.begin("GetEscala");
    d.update({300, 300, 300, 300});
    d.end();
    EXPECT_EQ(err.str(), "");
}

TEST(TransferDisplay, ElsewhereALinePerTenth) {
    std::ostringstream err;
    TransferDisplay d(err, false);
    d.begin("SendMessage");
    for (int64_t sent = 0; sent <= 10000000; sent += 250000) d.update({sent, 10000000, 0, 0});
    d.update({10000000, 10000000, 40, 40});  // the final figures again
    d.end();
    std::istringstream lines(err.str());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        EXPECT_EQ(line.rfind("tarvikws: SendMessage: sent ", 0), 0u) << line;
        ++count;
    }
    EXPECT_EQ(count, 11);  // 0%, 10%, ... 100%
    EXPECT_NE(err.str().find("sent 10.0 of 10.0 MB (100%)\n"), std::string::npos);
    EXPECT_EQ(err.str().find('\r'), std::string::npos);
}
