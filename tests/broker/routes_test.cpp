// The guard's steps and the routes as plain functions, without sockets: authority checks, the
// non-waiting permits, the sliding rate window, the token, and each route's status mapping.
#include "broker/routes.hpp"

#include <gtest/gtest.h>

#include "broker/fixture.hpp"
#include "core/clock.hpp"

using namespace korvane;
using namespace korvane::broker;
using korvane::broker::testing::input;
using Clock = std::chrono::steady_clock;

namespace {

// The one authority the guard accepts; the host header must match it exactly, port included.
const std::string kAddress = "127.0.0.1:4711";
const std::string kForeign = R"({"error":"Browser origins and nonlocal authorities are not accepted."})";

// The fixture builds HttpState over the store set up by BrokerStoreTest and enrolls two clients,
// so a request submitted by one can be probed by the other.
class Routes : public korvane::broker::testing::BrokerStoreTest {
protected:
    void SetUp() override {
        BrokerStoreTest::SetUp();
        // The flag is shared with HttpState, so storing false here stops the handlers without
        // rebuilding the state.
        active_ = std::make_shared<std::atomic<bool>>(true);
        state_ = std::make_unique<HttpState>(shared_, kAddress, active_);
        agent_ = enrolled("Agent");
        other_ = enrolled("Other");
    }
    // A head with no Origin, the given Host (kAddress by default) and agent_'s bearer token.
    RequestHead head(std::optional<std::string> host = kAddress) {
        return RequestHead{std::nullopt, std::move(host), "Bearer " + agent_.token};
    }
    // The number of arrivals the rate window holds, read under its lock.
    std::size_t window() { return (*state_->arrivals.lock())->size(); }
    // Expects the guard to refuse. If it admits instead, a default response is returned so the
    // caller's comparison also fails.
    HttpResponse refusal(const RequestHead& h, Clock::time_point now = Clock::now()) {
        auto r = guard_head(*state_, h, now);
        EXPECT_TRUE(std::holds_alternative<HttpResponse>(r));
        return std::holds_alternative<HttpResponse>(r) ? std::get<HttpResponse>(r) : HttpResponse{};
    }
    // The Admission is a temporary that is dropped at the end of the expression, so any permit it
    // held is free again before the next call.
    bool admitted(const RequestHead& h, Clock::time_point now = Clock::now()) {
        return std::holds_alternative<Admission>(guard_head(*state_, h, now));
    }
    // Skips the guard and calls route directly as agent_, or as who when given; type is the
    // Content-Type, and nullopt leaves it out.
    HttpResponse call(const std::string& method, const std::string& target, std::string body = "",
                      std::optional<std::string> type = "application/json", const Enrollment* who = nullptr) {
        HttpRequest r;
        r.method = method;
        r.target = target;
        r.content_type = std::move(type);
        r.body = std::move(body);
        return route(*state_, (who ? *who : agent_).client, r);
    }
    std::string submit_body(const std::string& resource = "/Users/demo/readme.md") {
        return dump(input(ActionKind::ReadFile, resource, 1).to_json());
    }
    std::string id_of(const HttpResponse& r) { return Json::parse(r.body).at("id").get<std::string>(); }

    std::shared_ptr<std::atomic<bool>> active_;
    std::unique_ptr<HttpState> state_;
    Enrollment agent_, other_;
};

// Any Origin is refused, even the service's own. The Host variants refused are a name instead of
// the IP, a missing port, the wrong port, a trailing space, IPv6 loopback and no Host at all.
// Nothing enters the rate window and every permit stays free, so these checks run before both.
TEST_F(Routes, AuthorityChecksComeBeforeEverythingElse) {
    RequestHead with_origin = head();
    with_origin.origin = "http://127.0.0.1:4711";
    EXPECT_EQ(refusal(with_origin), error(403, "Browser origins and nonlocal authorities are not accepted."));
    for (const std::optional<std::string>& host :
         {std::optional<std::string>("localhost:4711"), std::optional<std::string>("127.0.0.1"),
          std::optional<std::string>("127.0.0.1:4712"), std::optional<std::string>("127.0.0.1:4711 "),
          std::optional<std::string>("[::1]:4711"), std::optional<std::string>()}) {
        auto r = refusal(head(host));
        EXPECT_EQ(r.status, 403) << host.value_or("(none)");
        EXPECT_EQ(r.body, kForeign);
    }
    EXPECT_EQ(window(), 0u) << "refused authorities never reach the rate window";
    EXPECT_EQ(state_->permits.available(), kMaxConcurrentRequests);
    EXPECT_TRUE(admitted(head()));
}

// Holding 32 admissions uses every permit, and the 33rd is refused with 429 at once instead of
// waiting. After one is released a new admission succeeds. The bad token then takes the free
// permit and hands it back, which leaves exactly 1.
TEST_F(Routes, PermitsAreTakenWithoutWaitingAndReturned) {
    std::vector<Admission> held;
    for (int i = 0; i < 32; ++i) {
        auto r = guard_head(*state_, head());
        ASSERT_TRUE(std::holds_alternative<Admission>(r)) << i;
        held.push_back(std::move(std::get<Admission>(r)));
    }
    EXPECT_EQ(refusal(head()), error(429, "Local service is busy."));
    EXPECT_EQ(window(), 32u) << "a busy refusal is not recorded";
    held.pop_back();
    EXPECT_TRUE(admitted(head()));
    auto bad = head();
    bad.authorization = "Bearer nope";
    EXPECT_EQ(refusal(bad).status, 401);
    EXPECT_EQ(state_->permits.available(), 1) << "a refusal returns its permit";
}

// 600 arrivals 1 ms apart alternate between admitted and refused for a missing token. Both kinds
// fill the window, so failed authentication uses up the budget.
TEST_F(Routes, SlidingWindowOfSixHundredPerMinute) {
    const auto start = Clock::now();
    auto unauthenticated = head();
    unauthenticated.authorization.reset();
    for (int i = 0; i < 600; ++i) {
        const auto at = start + std::chrono::milliseconds(i);
        if (i % 2)
            EXPECT_TRUE(admitted(head(), at)) << i;
        else
            EXPECT_EQ(refusal(unauthenticated, at).status, 401) << i;
    }
    // The 601st arrival, 59 s in, is refused; the window still holds 600, so a rate refusal is not
    // recorded.
    EXPECT_EQ(refusal(head(), start + std::chrono::seconds(59)), error(429, "Local request rate limit reached."));
    EXPECT_EQ(window(), 600u);
    // Sixty seconds after the first accepted arrival it leaves the window.
    EXPECT_TRUE(admitted(head(), start + std::chrono::seconds(60)));
    // At start+60s only the arrival at start has expired, and the admission just made refills that
    // slot. The arrival at start+1ms is still inside the window until one millisecond later.
    EXPECT_EQ(refusal(head(), start + std::chrono::seconds(60)).status, 429);
    EXPECT_TRUE(admitted(head(), start + std::chrono::seconds(60) + std::chrono::milliseconds(1)));
}

// The scheme must be exactly "Bearer" followed by one space, and the token must match with nothing
// trailing. Every variant gets the same 401 text, so the reply never says which part was wrong.
TEST_F(Routes, TokenAndPoisonedLocks) {
    for (const std::optional<std::string>& auth :
         {std::optional<std::string>(), std::optional<std::string>("bearer " + agent_.token),
          std::optional<std::string>("Bearer  " + agent_.token), std::optional<std::string>("Basic " + agent_.token),
          std::optional<std::string>(agent_.token),
          std::optional<std::string>("Bearer " + agent_.token + "\xc3\xa9")}) {
        RequestHead h = head();
        h.authorization = auth;
        EXPECT_EQ(refusal(h), error(401, "Invalid or revoked integration token.")) << auth.value_or("(none)");
    }
    EXPECT_EQ(bearer_token("Bearer abc"), "abc");
    // A control character after the scheme yields an empty token instead of the raw byte.
    EXPECT_EQ(bearer_token("Bearer \x01"), "");

    // With only the store poisoned, the storage error comes back. Once the arrivals lock is
    // poisoned too, its error wins, so the rate limiter is checked before the store.
    shared_->poison();
    EXPECT_EQ(refusal(head()), error(503, "Local storage unavailable."));
    state_->arrivals.poison();
    EXPECT_EQ(refusal(head()), error(503, "Rate limiter unavailable."));
}

// A poll with ?wait=1 answers at once with the submitted body. Another client gets 404 on lookup
// and 409 on consume, the same replies as for an unknown id. A consume succeeds once and moves the
// state to consumed; a repeat gets 409.
TEST_F(Routes, PermissionRoundTripAndStatusMapping) {
    auto submitted = call("POST", "/v1/requests", submit_body());
    ASSERT_EQ(submitted.status, 200) << submitted.body;
    EXPECT_EQ(submitted.content_type, "application/json");
    const std::string id = id_of(submitted);

    auto polled = call("GET", "/v1/requests/" + id + "?wait=1");
    EXPECT_EQ(polled.status, 200);
    EXPECT_EQ(polled.body, submitted.body);
    EXPECT_EQ(call("GET", "/v1/requests/" + id, "", std::nullopt, &other_), error(404, "Request not found."));
    EXPECT_EQ(call("POST", "/v1/requests/" + id + "/consume", "", std::nullopt, &other_),
              error(409, "Request not found."));

    auto consumed = call("POST", "/v1/requests/" + id + "/consume", "", std::nullopt);
    ASSERT_EQ(consumed.status, 200) << consumed.body;
    auto body = Json::parse(consumed.body);
    EXPECT_EQ(consumed.body.rfind(R"({"permitted":true,"request":{"id":")", 0), 0u) << consumed.body;
    EXPECT_EQ(body.at("request").at("state"), "consumed");
    EXPECT_EQ(call("POST", "/v1/requests/" + id + "/consume"),
              error(409, "Permission is not ready, has expired, or has already been consumed."));

    auto refused = call("POST", "/v1/requests", dump(input(ActionKind::Shell, "rm -rf /", 0).to_json()));
    EXPECT_EQ(refused, error(400, "Shell resource must be the literal 'command'; do not send raw commands."));
    // A malformed escape is treated as an unknown id (404). An escape that decodes to a non-UTF-8
    // byte is a 400 instead.
    EXPECT_EQ(call("GET", "/v1/requests/%zz"), error(404, "Request not found."));
    EXPECT_EQ(call("GET", "http://127.0.0.1:4711/v1/requests/" + id).status, 200) << "absolute form";
    std::string escaped = id;
    // Swaps the id's first character for its %XX escape with uppercase hex, to show segments are
    // percent-decoded before lookup.
    escaped.replace(
        0, 1, "%" + [&] {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(id[0]));
            return std::string(hex);
        }());
    EXPECT_EQ(call("GET", "/v1/requests/" + escaped).status, 200) << "percent-decoded segment";
    EXPECT_EQ(call("GET", "/v1/requests/%FF").status, 400);
}

// Trailing slashes, empty or extra segments and other prefixes are unknown endpoints. A known path
// with the wrong method gets 405 with no body and no content type. HEAD is not refused with 405:
// it gets 404 here, and its body is empty.
TEST_F(Routes, UnknownPathsAndMethods) {
    for (const char* target : {"/", "/v1", "/v1/requests/", "/v1/requestsx", "/v1/requests/a/b",
                               "/v1/requests/a/consume/", "/v2/requests", "/v1/requests//consume"})
        EXPECT_EQ(call("GET", target), error(404, "Unknown endpoint.")) << target;

    for (const auto& [method, target] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/v1/requests"},
                                                          {"PUT", "/v1/requests"},
                                                          {"POST", "/v1/requests/x"},
                                                          {"DELETE", "/v1/requests/x"},
                                                          {"GET", "/v1/requests/x/consume"}}) {
        auto r = call(method, target);
        EXPECT_EQ(r.status, 405) << method << " " << target;
        EXPECT_TRUE(r.body.empty());
        EXPECT_TRUE(r.content_type.empty());
    }
    auto head_call = call("HEAD", "/v1/requests/x");
    EXPECT_EQ(head_call.status, 404);
    EXPECT_TRUE(head_call.body.empty());
}

// A missing or different media type gets 415 as plain text. The type is matched without regard to
// case and parameters are ignored, and a +json suffix type is accepted.
TEST_F(Routes, BodyReaderRejections) {
    auto no_type = call("POST", "/v1/requests", submit_body(), std::nullopt);
    EXPECT_EQ(no_type.status, 415);
    EXPECT_EQ(no_type.body, "Expected request with `Content-Type: application/json`");
    EXPECT_EQ(no_type.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(call("POST", "/v1/requests", submit_body(), "text/plain").status, 415);
    EXPECT_EQ(call("POST", "/v1/requests", submit_body(), "application/jsonx").status, 415);
    EXPECT_EQ(call("POST", "/v1/requests", submit_body(), "Application/JSON; charset=utf-8").status, 200);
    EXPECT_EQ(call("POST", "/v1/requests", submit_body(), "application/merge-patch+json").status, 200);

    // Syntax errors get 400, and so does a number too large to represent (1e999). The refusals
    // below parse as JSON but have the wrong shape, and get 422.
    for (const char* bad : {"", "{", "{\"requestId\":1", "[1,]", "{} x",
                            R"({"requestId":"x","kind":"read_file","resource":"/a","fileCount":1e999})"}) {
        auto r = call("POST", "/v1/requests", bad);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(r.body.rfind("Failed to parse the request body as JSON", 0), 0u) << r.body;
    }
    Json with_prompt = Json::parse(submit_body());
    with_prompt["prompt"] = "please";
    Json duplicated = Json::parse(submit_body());
    std::string twice = dump(duplicated);
    // Inserting just after '{' puts a second resource member ahead of the original, so the body
    // has a duplicate key.
    twice.insert(1, R"("resource":"/etc/hosts",)");
    for (const std::string& bad :
         {dump(with_prompt), std::string("[]"), std::string("{}"), twice,
          std::string(R"({"requestId":"x","kind":"read_file","resource":"/a","fileCount":"1"})")}) {
        auto r = call("POST", "/v1/requests", bad);
        EXPECT_EQ(r.status, 422) << bad;
        EXPECT_EQ(r.body.rfind("Failed to deserialize the JSON body into the target type", 0), 0u) << r.body;
    }
    // Only the two accepted posts, with charset and with the +json type, left rows; no refusal
    // writes one.
    EXPECT_EQ(scalar("SELECT count(*) FROM permission_requests"), 2);
}

// After the stop every handler returns 503 and the ready row stays ready. Poisoning the store
// afterwards changes the answer to the storage error, so the store is reached before the stopped
// flag is read.
TEST_F(Routes, HandlersRefuseOnceStopped) {
    auto submitted = call("POST", "/v1/requests", submit_body());
    const std::string id = id_of(submitted);
    active_->store(false);
    const auto stopped = error(503, "Integration service is stopped.");
    EXPECT_EQ(call("POST", "/v1/requests", submit_body()), stopped);
    EXPECT_EQ(call("GET", "/v1/requests/" + id), stopped);
    EXPECT_EQ(call("POST", "/v1/requests/" + id + "/consume"), stopped);
    EXPECT_EQ(scalar("SELECT count(*) FROM permission_requests WHERE state='ready'"), 1);
    shared_->poison();
    EXPECT_EQ(call("GET", "/v1/requests/" + id), error(503, "Local storage unavailable."));
}

// One table decides every failure's status, whichever route met it.
TEST(FailureStatus, EachCodeHasOneStatus) {
    const std::pair<FailureCode, int> table[] = {
        {FailureCode::invalid_input, 400}, {FailureCode::rejected, 401},    {FailureCode::not_found, 404},
        {FailureCode::conflict, 409},      {FailureCode::busy, 503},        {FailureCode::full, 503},
        {FailureCode::storage, 503},       {FailureCode::unavailable, 503}, {FailureCode::timeout, 503},
        {FailureCode::corrupt, 500},       {FailureCode::constraint, 500},  {FailureCode::newer_version, 500},
        {FailureCode::network, 500},       {FailureCode::unspecified, 500},
    };
    for (const auto& [code, status] : table) EXPECT_EQ(status_for(code), status) << static_cast<int>(code);
}

// Unknown fresh ids still get 404 on lookup and 409 on consume. Once the tables are dropped, every
// route's query fails and gets the same generic 503, with no not-found or validation answer.
TEST_F(Routes, OperationFailuresCarryTheirCodes) {
    const std::string id = id_of(call("POST", "/v1/requests", submit_body()));
    // Refusals keep the statuses agents know; a storage failure is no longer one of them.
    EXPECT_EQ(call("POST", "/v1/requests", dump(input(ActionKind::ReadFile, "/a", 0).to_json())).status, 400);
    EXPECT_EQ(call("GET", "/v1/requests/" + *new_uuid()), error(404, "Request not found."));
    EXPECT_EQ(call("POST", "/v1/requests/" + *new_uuid() + "/consume"), error(409, "Request not found."));
    sql("DROP TABLE phone_receipts; DROP TABLE permission_requests");
    const auto failed = error(503, "Local storage operation failed.");
    EXPECT_EQ(call("POST", "/v1/requests", submit_body("/Users/demo/other.md")), failed);
    EXPECT_EQ(call("GET", "/v1/requests/" + id), failed);
    EXPECT_EQ(call("POST", "/v1/requests/" + id + "/consume"), failed);
}

}  // namespace
