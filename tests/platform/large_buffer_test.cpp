// Reserving large buffers: the text kept, the room given, and the advised memory usable in full.
#include "platform/large_buffer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane::platform {
namespace {

TEST(LargeBuffer, KeepsTheTextAndGivesTheRoomAskedForAtAnySize) {
    for (std::size_t capacity : {std::size_t{0}, std::size_t{100}, std::size_t{5} << 20, std::size_t{33} << 20}) {
        std::string text = "{\"events\":[";
        reserve_large(text, capacity);
        EXPECT_GE(text.capacity(), capacity);
        EXPECT_EQ(text, "{\"events\":[");
        // Filling all the room, advised pages included, keeps every byte.
        const std::size_t room = text.capacity() - text.size();
        for (std::size_t i = 0; i < room; ++i) text.push_back(static_cast<char>('a' + i % 26));
        EXPECT_EQ(text.capacity(), text.size()) << "no regrowth while filling what was reserved";
        EXPECT_EQ(text.compare(0, 11, "{\"events\":["), 0);
        for (std::size_t i = 0; i < room; i += 4093) ASSERT_EQ(text[11 + i], static_cast<char>('a' + i % 26));
    }
}

TEST(LargeBuffer, AskingForLessThanTheTextHasChangesNothing) {
    std::string text(1000, 'x');
    const auto capacity = text.capacity();
    reserve_large(text, 10);
    EXPECT_EQ(text.capacity(), capacity);
    EXPECT_EQ(text, std::string(1000, 'x'));
}

}  // namespace
}  // namespace korvane::platform
