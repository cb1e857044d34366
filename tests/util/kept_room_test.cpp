// The room a large buffer leaves for the next call: kept only when large,
// taken only by a text that needs a good part of it, empty when taken.
#include "util/kept_room.hpp"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

std::string filled(size_t n) { return std::string(n, 'k'); }

TEST(KeptRoom, KeepsOnlyLargeRoomsAndHandsThemBackEmpty) {
    KeptRoom room;
    room.keep(filled(KeptRoom::kFrom - 1));
    EXPECT_EQ(room.kept(), 0u) << "a room the allocator reuses on its own is not kept";

    std::string large = filled(40 * kMiB);
    const char* where = large.data();
    room.keep(std::move(large));
    EXPECT_TRUE(large.empty());
    ASSERT_GE(room.kept(), 40 * kMiB);

    std::string again = room.take(30 * kMiB);
    EXPECT_EQ(again.data(), where) << "the same room serves a text of about its size";
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(again.c_str()[0], '\0');
    EXPECT_EQ(room.kept(), 0u) << "taken, it is no longer kept";
}

TEST(KeptRoom, ACallThatNeedsFarLessLetsTheRoomGo) {
    struct Case {
        const char* what;
        size_t want;
        bool taken;
    };
    const Case cases[] = {
        {"size not known yet", 0, true},
        {"a quarter of the room", 10 * kMiB + 1, true},
        {"less than a quarter", 10 * kMiB - 1, false},
        {"a small call", 1000, false},
        {"more than the room holds", 41 * kMiB, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeptRoom room;
        room.keep(filled(40 * kMiB));
        const std::string got = room.take(c.want);
        EXPECT_EQ(got.capacity() >= 40 * kMiB, c.taken);
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(room.kept(), 0u) << "nothing stays kept after a take";
    }
    EXPECT_FALSE(KeptRoom::tooLarge(KeptRoom::kFrom - 1, 1)) << "small rooms are never too large";
    EXPECT_TRUE(KeptRoom::tooLarge(KeptRoom::kFrom, KeptRoom::kFrom / 4 - 1));
}

TEST(KeptRoom, AKeptRoomIsWrittenAgainAsNew) {
    // Its pages may have been reclaimed by the system meanwhile: what a
    // later text holds is only what it wrote.
    KeptRoom room;
    room.keep(filled(48 * kMiB));
    std::string s = room.take(40 * kMiB);
    s.append(40 * kMiB, 'n');
    EXPECT_EQ(s.find('k'), std::string::npos);
    EXPECT_EQ(s.size(), 40 * kMiB);
    room.keep(std::move(s));
    room.release();
    EXPECT_EQ(room.kept(), 0u);
}

}  // namespace
}  // namespace tarvik
