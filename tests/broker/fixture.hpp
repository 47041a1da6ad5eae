// Helpers for the broker suites: a real protection.db in a private temporary folder behind the
// shared store lock, enrolment, and direct SQL for preparing or inspecting rows.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "broker/lifecycle.hpp"
#include "core/ids.hpp"
#include "store/settings.hpp"
#include "store/store.hpp"

namespace korvane::broker::testing {

class BrokerStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("korvane-broker-" + *new_uuid());
        std::filesystem::create_directories(dir_);
        auto opened = Store::open(dir_ / "protection.db");
        ASSERT_TRUE(opened) << opened.error();
        shared_ = std::make_shared<Guarded<Store>>(std::move(*opened));
    }
    void TearDown() override {
        shared_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // The store, for a test running on one thread (no other user of the lock at that moment).
    Store& store() { return *guard(); }
    Guarded<Store>::Guard guard() {
        auto g = shared_->lock();
        EXPECT_TRUE(g);
        return std::move(*g);
    }

    Enrollment enrolled(const std::string& name) {
        auto guard_ = guard();
        auto e = enroll(*guard_, name);
        EXPECT_TRUE(e) << (e ? "" : e.error());
        return e ? *e : Enrollment{};
    }

    // Runs SQL directly on the connection.
    void sql(const std::string& text) {
        auto g = guard();
        auto r = g->exec(text);
        ASSERT_TRUE(r) << text << ": " << r.error();
    }
    std::int64_t scalar(const std::string& text) {
        auto g = guard();
        auto stmt = g->prepare(text);
        EXPECT_TRUE(stmt);
        auto v = stmt->scalar_int64();
        EXPECT_TRUE(v);
        return v ? *v : -1;
    }
    std::string text(const std::string& query) {
        auto g = guard();
        auto stmt = g->prepare(query);
        EXPECT_TRUE(stmt);
        auto v = stmt->scalar_text();
        EXPECT_TRUE(v);
        return v ? *v : "";
    }

    void save(const Settings& s) {
        auto g = guard();
        auto r = write_settings(*g, s, broker::expire_all_permissions);
        ASSERT_TRUE(r) << r.error();
    }

    std::filesystem::path dir_;
    SharedStore shared_;
};

inline PermissionInput input(ActionKind kind, std::string resource, std::uint32_t count,
                             std::string request_id = *new_uuid()) {
    PermissionInput in;
    in.request_id = std::move(request_id);
    in.kind = kind;
    in.resource = std::move(resource);
    in.file_count = count;
    return in;
}

}  // namespace korvane::broker::testing
