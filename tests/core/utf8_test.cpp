// The shared text rules: well-formed UTF-8, its repair, control characters, white space, ASCII case.
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane {
namespace {

TEST(Utf8, WellFormednessAndRepairAgree) {
    struct Case {
        std::string bytes;
        bool well_formed;
        std::string repaired;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"", true, ""},
        {"plain /path", true, "plain /path"},
        {"\xC3\xA9t\xC3\xA9", true, "\xC3\xA9t\xC3\xA9"},        // two-byte
        {"\xE2\x82\xAC", true, "\xE2\x82\xAC"},                  // three-byte
        {"\xF0\x9F\x90\xB6", true, "\xF0\x9F\x90\xB6"},          // four-byte
        {"\xC0\xAF", false, fffd + fffd},                        // overlong "/"
        {"\xED\xA0\x80", false, fffd + fffd + fffd},             // a surrogate
        {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"ab\xE2\x82", false, "ab" + fffd + fffd},               // cut short at the end
        {std::string("a\0b", 3), true, std::string("a\0b", 3)},  // controls are encoding-valid
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_utf8(c.bytes), c.well_formed) << testing::PrintToString(c.bytes);
        EXPECT_EQ(valid_utf8(c.bytes), c.repaired) << testing::PrintToString(c.bytes);
        EXPECT_TRUE(is_utf8(valid_utf8(c.bytes)));
    }
}

TEST(Utf8, ControlCharactersIncludeC1AndRefuseInvalidText) {
    EXPECT_FALSE(has_control_characters("Code assistant.exe \xE2\x80\x83"));
    EXPECT_TRUE(has_control_characters("tab\there"));
    EXPECT_TRUE(has_control_characters("del\x7F"));
    EXPECT_TRUE(has_control_characters("c1 \xC2\x85"));  // U+0085 NEXT LINE
    EXPECT_FALSE(has_control_characters("\xC2\xA0"));    // U+00A0 is white space, not a control
    EXPECT_TRUE(has_control_characters("bad \xFF"));
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnlyAtTheEnds) {
    EXPECT_EQ(trim_white_space(" \t\n a b \r\v\f"), "a b");
    EXPECT_EQ(trim_white_space("\xE3\x80\x80name\xC2\xA0\xE2\x80\xA8"), "name");      // U+3000, U+00A0, U+2028
    EXPECT_EQ(trim_white_space("\xE2\x80\x8Bzero width"), "\xE2\x80\x8Bzero width");  // U+200B is not White_Space
    EXPECT_EQ(trim_white_space(" \xFF "), "\xFF");                                    // invalid UTF-8 stays as it is
    EXPECT_EQ(trim_white_space("   "), "");
}

TEST(Utf8, AsciiLowerLeavesOtherBytesAlone) {
    EXPECT_EQ(ascii_lower("Application/JSON; Charset=UTF-8"), "application/json; charset=utf-8");
    EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");  // É is not ASCII
    EXPECT_TRUE(is_ascii("KORVANE"));
    EXPECT_FALSE(is_ascii("caf\xC3\xA9"));
}

}  // namespace
}  // namespace korvane
