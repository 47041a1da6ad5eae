// Which stored event text may be passed on as it is: exactly what the event's writer produces,
// and nothing that reading and writing again would change.
#include "practice/event_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "policy/records.hpp"
#include "policy/scenarios.hpp"

using namespace korvane;
using namespace korvane::practice;

namespace {

SecurityEvent varied() {
    SecurityEvent e;
    e.id = "6f1c1e0e-3b5a-4c55-9c1e-0d7a1f0b9a11";
    e.timestamp = "2026-03-01T08:00:00.5+00:00";
    e.attempt = Attempt{
        "Agent \"Ünï\" 🤖 \\ /", ActionKind::OutboundTransfer, "C:\\tmp\n\t\x01\x1f\x7f", 4294967295u, true, false};
    e.assessment = Assessment{Risk::Critical, 255, "\b\f\r日本"};
    e.outcome = Outcome::Blocked;
    e.decision_reason = "";
    e.user_choice = Choice::AlwaysAllow;
    e.simulated = false;
    return e;
}

TEST(WrittenEvent, WhatTheWriterProducesIsRecognised) {
    EXPECT_TRUE(is_written_event(dump(varied().to_json())));
    for (const auto& attempt : scenarios()) {
        SecurityEvent e = varied();
        e.attempt = attempt;
        e.assessment.score = 0;
        e.user_choice = std::nullopt;
        EXPECT_TRUE(is_written_event(dump(e.to_json()))) << attempt.resource;
    }
}

// Each of these reads as an event (or fails to), but writing it again would not give the same
// bytes, so it must take the slow road.
TEST(WrittenEvent, AnyOtherFormIsNot) {
    const std::string good = dump(varied().to_json());
    auto with = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    const std::string cases[] = {
        "",
        good + " ",
        good + "{}",
        good.substr(0, good.size() - 1),
        " " + good,
        with(R"("id":)", R"("id" :)"),
        with(R"("simulated":false)", R"("simulated":false,"extra":1)"),
        with(R"("userChoice":"ALWAYS_ALLOW",)", ""),
        with(R"("ALWAYS_ALLOW")", R"("always_allow")"),
        with(R"("BLOCKED")", R"("MAYBE")"),
        with(R"("CRITICAL")", R"("CRITICAL ")"),
        with(R"("score":255)", R"("score":256)"),
        with(R"("score":255)", R"("score":0255)"),
        with(R"("score":255)", R"("score":255.0)"),
        with(R"("score":255)", R"("score":-1)"),
        with(R"("fileCount":4294967295)", R"("fileCount":4294967296)"),
        with(R"("simulated":false)", R"("simulated":0)"),
        with("\\u0001", "\\u0001\\u0041"),     // an escape the writer never uses
        with("\\u001f", "\\u001F"),            // upper-case hex
        with("\\n", "\\u000a"),                // a long form where a short one exists
        with("🤖 \\\\ /", "🤖 \\\\ \\/"),  // an escaped slash
        with("\\t", "\t"),                     // a raw control character
        with("Ünï", "\xc3"),                   // a cut sequence
        with("Ünï", "\xc0\xaf"),               // an overlong form
        with("Ünï", "\xed\xa0\x80"),           // a surrogate
        with("Ünï", "\xf4\x90\x80\x80"),       // above U+10FFFF
        with("Ünï", "\xff"),
        with(R"("decisionReason":"")", R"("decisionReason":null)"),
    };
    for (const auto& text : cases) EXPECT_FALSE(is_written_event(text)) << text;
}

}  // namespace
