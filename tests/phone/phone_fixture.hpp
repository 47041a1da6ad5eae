// Helpers for the phone suites: the phone's signer (signer.hpp) and a real protection.db holding
// one pending request to decide.
#pragma once

#include <string>

#include "broker/fixture.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "phone/digest.hpp"
#include "phone/pairing.hpp"
#include "phone/signer.hpp"

namespace korvane::phone::testing {

// A real database with one pairing and one pending request; `now` is a fixed instant.
class PhoneStoreTest : public korvane::broker::testing::BrokerStoreTest {
protected:
    static constexpr std::int64_t kNow = 1'800'000'000'123;  // ms
    static constexpr std::int64_t kNowS = kNow / 1000;

    void SetUp() override {
        BrokerStoreTest::SetUp();
        pair_ = *new_uuid();
        desktop_ = *new_uuid();
        phone_ = *new_uuid();
        auto enrolled_ok = enroll_verified_phone(store(), pair_, desktop_, phone_, signer_.point());
        ASSERT_TRUE(enrolled_ok) << enrolled_ok.error();
        agent_ = enrolled("Agent");
        request_ = submit_pending(kNow - 1000);
    }

    broker::PermissionRequest submit_pending(std::int64_t at, std::string resource = "/home/demo/.env") {
        auto r = broker::submit_permission(
            store(), agent_.client, korvane::broker::testing::input(ActionKind::ReadFile, std::move(resource), 1), at);
        EXPECT_TRUE(r) << r.error();
        EXPECT_EQ(r->state, broker::RequestState::Pending);
        return *r;
    }

    // Claims that the pairing would sign for `request`, valid at kNow.
    ClaimsSpec claims(const broker::PermissionRequest& request, std::string choice = "allow_once") const {
        ClaimsSpec c;
        c.pairing_id = pair_;
        c.request_id = request.id;
        c.digest = action_digest(request);
        c.choice = std::move(choice);
        c.iss = phone_;
        c.aud = desktop_;
        c.iat = kNowS - 5;
        c.exp = kNowS + 55;
        return c;
    }
    std::string signed_text(const ClaimsSpec& c) const { return signer_.sign(kHeader, dump(c.json())); }

    broker::RequestState state_of(const std::string& id) {
        auto r = broker::decode_request(store(), id);
        EXPECT_TRUE(r) << r.error();
        return r ? r->state : broker::RequestState::Pending;
    }

    Signer signer_;
    std::string pair_, desktop_, phone_;
    broker::Enrollment agent_;
    broker::PermissionRequest request_;
};

}  // namespace korvane::phone::testing
