// A command context on a real protection.db in a temporary folder, with the main thread's task
// queue simulated by a plain queue that the test drains.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "shell/dispatch.hpp"
#include "store/store.hpp"

namespace korvane::shell::testing {

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvane-shell-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        auto store = Store::open(dir_ / "protection.db");
        ASSERT_TRUE(store) << store.error();
        app_.store = std::make_shared<Guarded<Store>>(std::move(*store));
    }
    void TearDown() override {
        runtime_.stop();
        std::filesystem::remove_all(dir_);
    }

    // A main-thread command's answer, which must arrive before dispatch returns.
    Answer call(const std::string& message, const std::vector<Command>& table = command_table()) {
        std::optional<Answer> answer;
        dispatch(table, context_, message, [&](Answer a) { answer.emplace(std::move(a)); });
        EXPECT_TRUE(answer.has_value()) << "no synchronous answer to " << message;
        return answer ? *answer : Answer(fail("no answer"));
    }

    Json ok_json(const std::string& message) {
        auto answer = call(message);
        EXPECT_TRUE(answer) << message << " -> " << answer.error();
        if (!answer) return Json();
        return *parse_json(*answer);
    }

    // An asynchronous command's answer, once the main thread runs the task it was handed to.
    Answer call_async(const std::string& message, const std::vector<Command>& table = command_table()) {
        std::optional<Answer> answer;
        dispatch(table, context_, message, [&](Answer a) { answer.emplace(std::move(a)); });
        for (int i = 0; i < 1000 && !answer; ++i) {
            std::function<void()> task;
            {
                std::lock_guard lock(main_mutex_);
                if (!main_queue_.empty()) {
                    task = std::move(main_queue_.front());
                    main_queue_.pop_front();
                }
            }
            if (task)
                task();
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(answer.has_value()) << "no answer to " << message;
        return answer ? *answer : Answer(fail("no answer"));
    }

    std::string refusal(const std::string& message) {
        auto answer = call(message);
        EXPECT_FALSE(answer) << message << " was accepted: " << *answer;
        return answer ? "" : answer.error();
    }

    std::filesystem::path dir_;
    Runtime runtime_;  // outlives the live state, whose service runs on it
    AppState app_;
    LiveState live_{runtime_.io()};
    RemoteTestState remote_;
    std::mutex main_mutex_;
    std::deque<std::function<void()>> main_queue_;
    CommandContext context_{app_, live_, remote_, runtime_, [this](std::function<void()> task) {
                                std::lock_guard lock(main_mutex_);
                                main_queue_.push_back(std::move(task));
                            }};
};

}  // namespace korvane::shell::testing
