// The waiting queue turned into notifications and counts, on a real database: one notification
// per request, a flood collapsed into one, withdrawal once decided, and notification actions that
// decide only the request they were shown for, under the card's rules.
#include "shell/attention.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "broker/lifecycle.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/visible_text.hpp"
#include "shell/dispatch_fixture.hpp"

using namespace korvane;
using namespace korvane::shell;
using korvane::shell::testing::Dispatch;

namespace {

// What the desktop would show: the notifications currently up, and every count it was told.
struct Shown {
    std::map<std::string, platform::Notification> up;
    std::vector<std::string> sent;  // ids in the order they were sent
    std::vector<std::size_t> counts;

    AttentionSink sink() {
        return AttentionSink{
            [this](const std::string& id, const platform::Notification& n) {
                up[id] = n;
                sent.push_back(id);
            },
            [this](const std::string& id) { up.erase(id); },
            [this](std::size_t waiting, const std::optional<std::string>&) { counts.push_back(waiting); }, nullptr};
    }
};

class AttentionTest : public Dispatch {
protected:
    void SetUp() override {
        Dispatch::SetUp();
        auto guard = app_.store->lock();
        auto enrolled = broker::enroll(**guard, "Agent \u202Egnp.exe <b>");
        ASSERT_TRUE(enrolled) << enrolled.error();
        client_ = enrolled->client;
    }

    // A secret file: the policy asks the user.
    std::string submit(const std::string& folder) {
        const std::string resource = folder + "/.env";
        auto guard = app_.store->lock();
        auto request = broker::submit_permission(
            **guard, client_, broker::PermissionInput{*new_uuid(), ActionKind::DeleteFiles, resource, 5}, now_ms());
        EXPECT_TRUE(request) << request.error();
        EXPECT_EQ(request->state, broker::RequestState::Pending);
        return request ? request->id : "";
    }

    broker::RequestState state_of(const std::string& id) {
        auto guard = app_.store->lock();
        return broker::decode_request(**guard, id)->state;
    }

    // The "decide" target of a request's notification button.
    static std::string target(const platform::Notification& n, const std::string& label) {
        for (const auto& b : n.buttons)
            if (b.label == label) return b.target;
        return "";
    }

    broker::IntegrationClient client_;
    Shown shown_;
};

TEST_F(AttentionTest, OneNotificationPerRequestWithdrawnOnceDecided) {
    Attention attention(app_, live_, shown_.sink());
    auto first = submit("/home/ana/Documents/taxes");
    attention.refresh(now_ms());
    attention.refresh(now_ms());  // nothing new: nothing sent again
    ASSERT_EQ(shown_.sent, std::vector<std::string>{"request-" + first});
    const auto& n = shown_.up.at("request-" + first);
    EXPECT_EQ(n.title, "Permission request: Delete files");
    // The agent's name as the cards show it: the override made visible, markup left as text for
    // the platform to escape.
    EXPECT_EQ(n.body.substr(0, n.body.find('\n')), "Agent \u27e8U+202E\u27e9gnp.exe <b> \u00b7 5 declared files");
    EXPECT_NE(n.body.find("/home/ana/Documents/taxes/.env\nRisk: "), std::string::npos);
    EXPECT_EQ(n.default_action, "show");
    EXPECT_EQ(attention.waiting(), 1u);

    auto second = submit("/home/ana/Documents/other");
    attention.refresh(now_ms());
    EXPECT_EQ(shown_.up.size(), 2u);
    {
        auto guard = app_.store->lock();
        ASSERT_TRUE(broker::decide_permission(**guard, first, Choice::Block, now_ms()));
    }
    attention.refresh(now_ms());
    EXPECT_EQ(shown_.up.size(), 1u);
    EXPECT_TRUE(shown_.up.count("request-" + second));
    EXPECT_EQ(shown_.counts, (std::vector<std::size_t>{1, 2, 1}));
}

TEST_F(AttentionTest, AFloodCollapsesIntoOneNotificationWithTheCount) {
    Attention attention(app_, live_, shown_.sink());
    submit("/home/ana/a");
    attention.refresh(now_ms());
    for (int i = 0; i < 19; ++i) submit("/home/ana/flood/" + std::to_string(i));
    attention.refresh(now_ms());
    ASSERT_EQ(shown_.up.size(), 1u);
    const auto& summary = shown_.up.at(Attention::kSummaryId);
    EXPECT_EQ(summary.title, "20 permission requests are waiting");
    EXPECT_EQ(summary.buttons.at(0).label, "Review 20 requests");
    // Deciding them all withdraws the summary.
    {
        auto guard = app_.store->lock();
        auto pending = broker::pending_requests(**guard, now_ms());
        ASSERT_TRUE(pending);
        std::vector<std::string> ids;
        for (const auto& request : pending.value()) ids.push_back(request.id);
        for (const auto& id : ids) ASSERT_TRUE(broker::decide_permission(**guard, id, Choice::Block, now_ms()));
    }
    attention.refresh(now_ms());
    EXPECT_TRUE(shown_.up.empty());
    EXPECT_EQ(attention.waiting(), 0u);
}

TEST_F(AttentionTest, ActionsDecideOnlyTheAnnouncedPendingRequestUnderTheCardsRules) {
    Attention attention(app_, live_, shown_.sink());
    auto id = submit("/home/ana/Documents/taxes");
    auto other = submit("/home/ana/Documents/other");
    attention.refresh(now_ms());
    const auto allow = target(shown_.up.at("request-" + id), "Allow once");
    const auto block = target(shown_.up.at("request-" + id), "Block");
    ASSERT_FALSE(block.empty());

    // Another program guessing the target, or another request's id with this nonce: nothing.
    const std::string nonce = block.substr(id.size() + 1, block.rfind(' ') - id.size() - 1);
    const auto joined = [](std::initializer_list<std::string_view> parts) {
        std::string text;
        for (const auto part : parts) {
            if (!text.empty()) text += ' ';
            text += part;
        }
        return text;
    };
    for (const std::string& forged : {joined({id, "guess", "BLOCK"}), joined({other, nonce, "BLOCK"}),
                                      joined({id, nonce, "ALWAYS_ALLOW"}), std::string("garbage")})
        attention.act("decide", forged, now_ms());
    EXPECT_EQ(state_of(id), broker::RequestState::Pending);
    EXPECT_EQ(state_of(other), broker::RequestState::Pending);

    // Allow once needs the running service, as on the card.
    attention.act("decide", allow, now_ms());
    EXPECT_EQ(state_of(id), broker::RequestState::Pending);

    attention.act("decide", block, now_ms());
    EXPECT_EQ(state_of(id), broker::RequestState::Denied);
    EXPECT_EQ(state_of(other), broker::RequestState::Pending);
    EXPECT_FALSE(shown_.up.count("request-" + id));

    // A request decided elsewhere after its notification was shown: its action changes nothing.
    const auto late = target(shown_.up.at("request-" + other), "Block");
    {
        auto guard = app_.store->lock();
        ASSERT_TRUE(broker::decide_permission(**guard, other, Choice::AllowOnce, now_ms()));
    }
    attention.act("decide", late, now_ms());
    EXPECT_EQ(state_of(other), broker::RequestState::Ready);
}

TEST_F(AttentionTest, SwitchedOffNotificationsStillCount) {
    live_.desktop.preferences.notifications = false;
    Attention attention(app_, live_, shown_.sink());
    submit("/home/ana/Documents/taxes");
    attention.refresh(now_ms());
    EXPECT_TRUE(shown_.sent.empty());
    EXPECT_EQ(shown_.counts, std::vector<std::size_t>{1});
}

TEST(VisibleText, FormatCharactersBecomeMarkersAndOtherTextStays) {
    EXPECT_EQ(visible_text("report\u202Efdp.exe"), "report\u27e8U+202E\u27e9fdp.exe");
    EXPECT_EQ(visible_text("a\u200Bb\uFEFF"), "a\u27e8U+200B\u27e9b\u27e8U+FEFF\u27e9");
    EXPECT_EQ(visible_text("/home/ana/<b>&amp;</b> caf\u00e9"), "/home/ana/<b>&amp;</b> caf\u00e9");
    EXPECT_EQ(visible_text(std::string("bad\xff", 4)), "bad\uFFFD");
}

}  // namespace
