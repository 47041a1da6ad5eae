// Several relay processes on one shared database, each on its own loopback port: any instance
// answers any request, every envelope reaches its mailbox's reader exactly once and in order, the
// mailbox cap holds across instances, and killing one instance loses nothing it acknowledged.
// Plain HTTP on loopback keeps the load on the relays and the database rather than on handshakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "credentials.hpp"
#include "support.hpp"

namespace korvane::relay::test {
namespace {

class ClusterTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test_postgres()) GTEST_SKIP() << "several instances share a PostgreSQL database";
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        dir_ = temp_dir(name);
        db_ = test_database(dir_, name);
    }
    void TearDown() override {
        relays_.clear();
        if (!HasFailure()) fs::remove_all(dir_);
    }

    Grant provision() {
        const auto out = dir_ / ("grant-" + std::to_string(grants_++) + ".json");
        const auto ran =
            run_relay({"provision", "--db", db_, "--origin", "https://relay.example.org", "--grant-out", out.string()});
        if (ran.status != 0) throw std::runtime_error(ran.out);
        const auto j = Json::parse(read_file(out));
        Grant g{j.at("code"), j.at("pair"), j.at("credential"), j.at("relayOrigin"), ""};
        g.phone = phone_credential(g.code);
        return g;
    }

    void start(int instances, const std::string& cap = "100000") {
        for (int i = 0; i < instances; ++i) {
            relays_.push_back(std::make_unique<RelayProcess>(
                std::vector<std::string>{"--listen-plain", "--listen", "127.0.0.1:0", "--db", db_, "--rate", "1000000",
                                         "--mailbox-cap", cap},
                dir_ / ("relay-" + std::to_string(i) + ".log")));
            ASSERT_GT(relays_.back()->port(), 0) << relays_.back()->first_line();
            clients_.push_back(Client{"http://127.0.0.1:" + std::to_string(relays_.back()->port()), {}, {}});
        }
    }

    fs::path dir_;
    std::string db_;
    std::vector<std::unique_ptr<RelayProcess>> relays_;
    std::vector<Client> clients_;
    int grants_ = 0;
};

// Built by appending: GCC 12 misreads the concatenation as an overlapping copy in Release.
std::string tag(std::size_t pair, std::size_t n) {
    std::string text = "p";
    text += std::to_string(pair);
    text += 'n';
    text += std::to_string(n);
    return text;
}

// Each pair's desktop posts through every instance in turn while its phone fetches through every
// instance in turn; all pairs run at once.
TEST_F(ClusterTest, TenThousandEnvelopesThroughThreeInstancesArriveExactlyOnceInOrder) {
    constexpr std::size_t kPairs = 20, kEach = 500;
    std::vector<Grant> grants;
    grants.reserve(kPairs);
    for (std::size_t p = 0; p < kPairs; ++p) grants.push_back(provision());
    start(3);
    ASSERT_FALSE(HasFailure());
    // Desktop on one instance, phone on another.
    ASSERT_EQ(clients_[0].post(grants[0].credential, envelope("hello")).status, 202);
    ASSERT_EQ(clients_[1].envelopes(grants[0].phone), std::vector<std::string>{envelope("hello")});

    std::vector<std::vector<std::string>> received(kPairs);
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (std::size_t p = 0; p < kPairs; ++p) {
        threads.emplace_back([&, p] {
            for (std::size_t n = 0; n < kEach; ++n)
                if (clients_[(p + n) % 3].post(grants[p].credential, envelope(tag(p, n))).status != 202) ++refused;
        });
        threads.emplace_back([&, p] {
            // A fetcher that stops receiving gives up in the end rather than hanging the suite.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
            for (std::size_t round = 0; received[p].size() < kEach && std::chrono::steady_clock::now() < give_up;
                 ++round) {
                const auto reply = clients_[(p + round + 1) % 3].fetch(grants[p].phone);
                if (reply.status != 200) continue;
                // Held by value: iterating a member of the temporary parse result would read freed memory.
                const auto messages = Json::parse(reply.body).at("messages");
                for (const auto& m : messages) received[p].push_back(m.at("envelope").get<std::string>());
                if (messages.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(refused.load(), 0);
    for (std::size_t p = 0; p < kPairs; ++p) {
        std::vector<std::string> expected;
        expected.reserve(kEach);
        for (std::size_t n = 0; n < kEach; ++n) expected.push_back(envelope(tag(p, n)));
        EXPECT_EQ(received[p], expected) << "pair " << p;
    }
    for (auto& c : clients_)
        for (const auto& g : grants) EXPECT_TRUE(c.envelopes(g.phone).empty());
}

// Posts race through all three instances into one mailbox of 50: every post is taken, the mailbox
// ends up holding exactly 50, and what it holds keeps each sender's order.
TEST_F(ClusterTest, TheMailboxCapHoldsUnderConcurrentPostsThroughEveryInstance) {
    const Grant a = provision();
    start(3, "50");
    ASSERT_FALSE(HasFailure());
    std::atomic<int> queued{0}, other{0};
    std::vector<std::thread> threads;
    threads.reserve(6);
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int n = 0; n < 30; ++n)
                ++(clients_[static_cast<std::size_t>(t % 3)]
                               .post(a.credential,
                                     envelope(tag(static_cast<std::size_t>(t), static_cast<std::size_t>(n))))
                               .status == 202
                       ? queued
                       : other);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(queued.load(), 180);
    EXPECT_EQ(other.load(), 0);
    auto held = clients_[2].envelopes(a.phone);
    const auto rest = clients_[0].envelopes(a.phone);
    held.insert(held.end(), rest.begin(), rest.end());
    EXPECT_EQ(held.size(), 50u);
    EXPECT_TRUE(clients_[1].envelopes(a.phone).empty());
    // The oldest are dropped, so what is left of each sender is the end of its sequence, in order.
    std::map<std::string, std::vector<int>> kept;
    for (const auto& e : held) {
        const auto middle = e.substr(24, e.find('.', 24) - 24);  // "p<sender>n<number>"
        kept[middle.substr(0, middle.find('n'))].push_back(std::stoi(middle.substr(middle.find('n') + 1)));
    }
    for (const auto& [sender, numbers] : kept)
        for (std::size_t k = 0; k < numbers.size(); ++k)
            EXPECT_EQ(numbers[k], 30 - static_cast<int>(numbers.size()) + static_cast<int>(k)) << sender;
}

// Desktops post through all three instances; one is killed with SIGKILL in the middle of the load.
// Every post that got a 202 is delivered through the two that remain. (A fetch in flight on the
// killed instance could lose its batch: delivery is at most once, and the protocol re-sends.)
TEST_F(ClusterTest, KillingOneInstanceLosesNoAcknowledgedEnvelope) {
    constexpr std::size_t kPairs = 6, kEach = 300;
    std::vector<Grant> grants;
    grants.reserve(kPairs);
    for (std::size_t p = 0; p < kPairs; ++p) grants.push_back(provision());
    start(3);
    ASSERT_FALSE(HasFailure());
    std::vector<std::set<std::string>> acknowledged(kPairs);
    std::vector<std::vector<std::string>> received(kPairs);
    std::atomic<std::size_t> posted{0};
    std::atomic<bool> posting{true};
    std::vector<std::thread> posters, fetchers;
    for (std::size_t p = 0; p < kPairs; ++p) {
        posters.emplace_back([&, p] {
            for (std::size_t n = 0; n < kEach; ++n) {
                const auto e = envelope(tag(p, n));
                if (clients_[n % 3].post(grants[p].credential, e).status == 202) acknowledged[p].insert(e);
                ++posted;
            }
        });
        fetchers.emplace_back([&, p] {
            for (std::size_t round = 0;; ++round) {
                const bool last = !posting.load();
                const auto reply = clients_[1 + round % 2].fetch(grants[p].phone);
                if (reply.status != 200) continue;
                const auto messages = Json::parse(reply.body).at("messages");
                for (const auto& m : messages) received[p].push_back(m.at("envelope").get<std::string>());
                if (messages.empty()) {
                    if (last) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
        });
    }
    while (posted.load() < kPairs * kEach / 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    relays_[0]->kill();
    for (auto& t : posters) t.join();
    posting = false;
    for (auto& t : fetchers) t.join();
    std::size_t total = 0;
    for (std::size_t p = 0; p < kPairs; ++p) {
        const std::set<std::string> got(received[p].begin(), received[p].end());
        EXPECT_EQ(got.size(), received[p].size()) << "pair " << p << ": an envelope came twice";
        // A post in flight when the instance died may have committed without its 202 arriving.
        EXPECT_TRUE(std::includes(got.begin(), got.end(), acknowledged[p].begin(), acknowledged[p].end()))
            << "pair " << p << ": an acknowledged envelope was lost";
        for (const auto& e : got) EXPECT_NE(e.find(tag(p, 0).substr(0, tag(p, 0).find('n') + 1)), std::string::npos);
        EXPECT_TRUE(std::is_sorted(received[p].begin(), received[p].end(),
                                   [&](const auto& x, const auto& y) {
                                       return std::stoi(x.substr(x.find('n', 24) + 1)) <
                                              std::stoi(y.substr(y.find('n', 24) + 1));
                                   }))
            << "pair " << p << ": out of order";
        total += acknowledged[p].size();
    }
    EXPECT_GT(total, kPairs * kEach / 2) << "the two instances that remain kept taking posts";
}

// Instances starting together on an empty database with Web Push on create the schema once and
// one VAPID key between them: every instance publishes the same key, so a phone subscribed through
// one instance can be alerted by any.
TEST_F(ClusterTest, InstancesStartingTogetherMakeOneVapidKeyForTheDeployment) {
    std::vector<std::unique_ptr<RelayProcess>> started(3);
    std::vector<std::thread> starting;
    starting.reserve(started.size());
    for (std::size_t i = 0; i < started.size(); ++i)
        starting.emplace_back([&, i] {
            started[i] = std::make_unique<RelayProcess>(
                std::vector<std::string>{"--listen-plain", "--listen", "127.0.0.1:0", "--db", db_, "--vapid-subject",
                                         "mailto:ops@relay.example.org"},
                dir_ / ("relay-" + std::to_string(i) + ".log"));
        });
    for (auto& t : starting) t.join();
    const Grant a = provision();
    std::set<std::string> keys;
    for (auto& relay : started) {
        ASSERT_GT(relay->port(), 0) << relay->first_line();
        const Client client{"http://127.0.0.1:" + std::to_string(relay->port()), {}, {}};
        const auto reply = client.call("GET", "/functions/v1/approval-push-subscription", a.phone);
        ASSERT_EQ(reply.status, 200) << reply.body;
        keys.insert(Json::parse(reply.body).at("publicKey").get<std::string>());
    }
    EXPECT_EQ(keys.size(), 1u);
    EXPECT_EQ(stored_bytes(db_, "SELECT count(*) = 1 FROM vapid_key"), std::string(1, '\1')) << "one key row";
}

// The database itself stops and starts again while a desktop keeps posting: the relay answers 503
// while it is away, reconnects by itself, and everything it acknowledged is still there.
TEST_F(ClusterTest, ADatabaseRestartAnswers503ThenRecoversWithNothingAcknowledgedLost) {
    const auto own = dir_ / "pg";
    const std::string cluster = std::string(KORVANE_SOURCE_DIR) + "/relay/tests/pg-cluster";
    run_or_throw(cluster + " start " + own.string());
    struct Removed {
        std::string command;
        ~Removed() { std::system((command + " >/dev/null 2>&1").c_str()); }
    } removed{cluster + " stop " + own.string()};
    db_ = "postgresql:///postgres?host=" + own.string() + "&user=postgres";
    const Grant a = provision();
    start(1);
    ASSERT_FALSE(HasFailure());

    std::set<std::string> acknowledged;
    std::atomic<int> unavailable{0}, other{0};
    std::atomic<bool> posting{true};
    std::thread poster([&] {
        for (int n = 0; posting.load(); ++n) {
            const auto e = envelope(tag(0, static_cast<std::size_t>(n)));
            const auto status = clients_[0].post(a.credential, e).status;
            if (status == 202)
                acknowledged.insert(e);
            else if (status == 503)
                ++unavailable;
            else
                ++other;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    run_or_throw(cluster + " down " + own.string());
    while (unavailable.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    run_or_throw(cluster + " up " + own.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    posting = false;
    poster.join();
    EXPECT_EQ(other.load(), 0);

    std::set<std::string> got;
    for (;;) {
        const auto batch = clients_[0].envelopes(a.phone);
        if (batch.empty()) break;
        got.insert(batch.begin(), batch.end());
    }
    // A commit whose answer was cut off by the shutdown may be kept without its 202.
    EXPECT_TRUE(std::includes(got.begin(), got.end(), acknowledged.begin(), acknowledged.end()))
        << "an acknowledged envelope was lost";
    EXPECT_LE(got.size(), acknowledged.size() + 1);
    EXPECT_EQ(clients_[0].post(a.credential, envelope("after")).status, 202) << "recovered by itself";
}

}  // namespace
}  // namespace korvane::relay::test
