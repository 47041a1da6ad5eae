// Fixture for the monitor suites: a real database in a temporary folder, shared as the
// application shares it, with helpers to set the policy and candidate names and to wait for
// observations.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "monitor/storage.hpp"
#include "platform/test_support.hpp"
#include "store/settings.hpp"
#include "store/store.hpp"

namespace korvane::monitor {

class MonitorFixture : public ::testing::Test {
protected:
    void SetUp() override { open_store(dir.path() / "data" / "protection.db"); }

    void open_store(const std::filesystem::path& file) {
        std::filesystem::create_directories(file.parent_path());
        auto opened = Store::open(file);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        store = std::make_shared<Guarded<Store>>(std::move(*opened));
    }

    void set_folders(const std::vector<std::string>& folders) {
        Settings s;
        s.protected_folders = folders;
        auto locked = store->lock();
        ASSERT_TRUE(locked.has_value());
        auto saved = write_settings(**locked, s, [](Store&) { return ok(); });  // no requests here
        ASSERT_TRUE(saved.has_value()) << saved.error();
    }

    void set_names(const std::vector<std::string>& names) {
        auto locked = store->lock();
        ASSERT_TRUE(locked.has_value());
        auto saved = save_monitoring_config(**locked, MonitoringConfig{names});
        ASSERT_TRUE(saved.has_value()) << saved.error();
    }

    std::vector<Observation> stored() {
        auto locked = store->lock();
        if (!locked) return {};
        auto list = observations(**locked);
        return list ? *list : std::vector<Observation>{};
    }

    // The stored observation matching `pred`, waiting up to `timeout` for it.
    std::optional<Observation> wait_for(const std::function<bool(const Observation&)>& pred,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(6)) {
        std::optional<Observation> found;
        korvane::testing::eventually(
            [&] {
                for (const auto& o : stored())
                    if (pred(o)) {
                        found = o;
                        return true;
                    }
                return false;
            },
            timeout);
        return found;
    }

    korvane::testing::TempDir dir;
    SharedStore store;
};

inline bool contains(const std::vector<std::string>& list, const std::string& text) {
    return std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.find(text) != std::string::npos; });
}

}  // namespace korvane::monitor
