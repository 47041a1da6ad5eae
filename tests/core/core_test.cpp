// Core helpers: results, poisonable lock, strict JSON reading, clock text, identifiers.
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "result_check.hpp"

using namespace korvane;

namespace {
enum class Color { Red, Green };
struct Pair {
    std::string name;
    std::uint32_t count;
    static Result<Pair> from_json(const Json& j) {
        KORVANE_ASSIGN(auto r, ObjectReader::open(j));
        KORVANE_ASSIGN(auto name, r.get<std::string>("name"));
        KORVANE_ASSIGN(auto count, r.get<std::uint32_t>("count"));
        KORVANE_TRY(r.done());
        return Pair{name, count};
    }
};
}  // namespace

template <>
struct korvane::EnumNames<Color> {
    static constexpr std::array<std::string_view, 2> names{"red", "green"};
};

TEST(Guarded, PoisonedForGoodAfterAnExceptionUnwindsAHolder) {
    Guarded<int> g(1);
    {
        auto lock = g.lock();
        ASSERT_TRUE(lock);
        **lock = 2;
    }
    EXPECT_THROW(
        {
            auto lock = g.lock();
            throw std::runtime_error("boom");
        },
        std::runtime_error);
    auto again = g.lock();
    ASSERT_FALSE(again);
    EXPECT_EQ(error_of(again), "poisoned");
}

TEST(StrictJson, ReadsRecordsAndRefusesWhatTheyDoNotDeclare) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {R"({"name":"a","count":4294967295})", true},
        {R"({"name":"a","count":4294967296})", false},
        {R"({"name":"a","count":-1})", false},
        {R"({"name":"a","count":1.0})", false},
        {R"({"name":"a"})", false},
        {R"({"name":"a","count":1,"extra":0})", false},
        {R"({"name":1,"count":1})", false},
        {R"([1])", false},
        {R"({"name":"a",)", false},
        {R"({"name":"a","count":1e999})", false},
        // A repeated member is refused wherever it is, even with the same value; the same name
        // in two different objects is not a repetition.
        {R"({"name":"a","count":1,"count":2})", false},
        {R"({"name":"a","name":"a","count":1})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(from_json_text<Pair>(c.text)), c.ok) << c.text;
    auto twice = parse_json(R"({"protectionLevel":"strict","protectionLevel":"balanced"})");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "The JSON text names the member \"protectionLevel\" twice.");
    EXPECT_FALSE(parse_json(R"({"a":[{"k":1,"k":2}]})"));
    EXPECT_TRUE(parse_json(R"({"a":{"k":1},"b":{"k":1},"k":[{"k":0}]})"));
    EXPECT_EQ(*from_json_text<Color>("\"green\""), Color::Green);
    auto wrong_case = from_json_text<Color>("\"Green\"");
    ASSERT_FALSE(wrong_case);
    EXPECT_EQ(error_of(wrong_case), "\"Green\" is not an allowed value.");
    EXPECT_EQ(enum_json(Color::Red), "\"red\"");
}

TEST(StrictJson, WritesCompactOrderedAndSurvivesInvalidUtf8) {
    OJson j;
    j["z"] = 1;
    j["a"] = std::string("x\xff");
    EXPECT_EQ(dump(j), "{\"z\":1,\"a\":\"x\xEF\xBF\xBD\"}");
}

TEST(Clock, Rfc3339UsesTheShortestExactFraction) {
    using namespace std::chrono;
    system_clock::time_point base{seconds{1781600400}};
    EXPECT_EQ(rfc3339(base), "2026-06-16T09:00:00+00:00");
    EXPECT_EQ(rfc3339(base + milliseconds{120}), "2026-06-16T09:00:00.120+00:00");
    EXPECT_EQ(rfc3339(base + microseconds{1}), "2026-06-16T09:00:00.000001+00:00");
    EXPECT_EQ(rfc3339(base + nanoseconds{5}), "2026-06-16T09:00:00.000000005+00:00");
    EXPECT_EQ(*parse_rfc3339_ms("2026-06-16T09:00:00.120+00:00"), 1781600400120);
    EXPECT_EQ(*parse_rfc3339_ms("2026-06-16T10:00:00Z"), 1781604000000);
    EXPECT_FALSE(parse_rfc3339_ms("2026-06-16 10:00:00"));
}

TEST(Ids, UuidFormsBase64urlAndDigest) {
    const char* forms[] = {"3F2504E0-4F89-41D3-9A0C-0305E82C3301", "3f2504e04f8941d39a0c0305e82c3301",
                           "{3f2504e0-4f89-41d3-9a0c-0305e82c3301}", "URN:UUID:3f2504e0-4f89-41d3-9a0c-0305e82c3301"};
    for (auto f : forms) EXPECT_EQ(parse_uuid(f).value_or(""), "3f2504e0-4f89-41d3-9a0c-0305e82c3301") << f;
    EXPECT_FALSE(parse_uuid("3f2504e0-4f89-41d3-9a0c-0305e82c330"));
    EXPECT_FALSE(parse_uuid("3f2504e0+4f89-41d3-9a0c-0305e82c3301"));
    const std::string id = *new_uuid();
    EXPECT_EQ(parse_uuid(id).value_or(""), id);
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
    EXPECT_EQ(base64url_decode("-_8").value(), (std::vector<std::uint8_t>{0xfb, 0xff}));
    EXPECT_FALSE(base64url_decode("-_9"));
    EXPECT_FALSE(base64url_decode("ab=="));
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
