// A real integration service for client tests: opens (or creates) protection.db in the given
// folder, enrols one integration, starts the service on 127.0.0.1 and prints one JSON line
//   {"endpoint":"http://127.0.0.1:PORT","token":"<64 hex>","clientId":"<uuid>","name":"Harness …"}
// then answers one line per command read from stdin:
//   pending                  -> JSON array of the ids of pending requests
//   decide <id> <CHOICE>     -> "ok" or the error sentence (CHOICE: ALLOW_ONCE, ALWAYS_ALLOW, BLOCK)
//   settings <Settings JSON> -> "ok" or the error sentence (saving expires open requests)
//   stop                     -> "ok" or the error sentence
//   start                    -> the endpoint JSON line again (new port) or the error sentence
//   quit, or end of input    -> stops the service and exits
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker/broker.hpp"
#include "broker/lifecycle.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "store/settings.hpp"

using namespace korvane;
using namespace korvane::broker;

namespace {

void say(const std::string& line) { std::cout << line << '\n' << std::flush; }

std::string endpoint_line(const BrokerStatus& status, const Enrollment& enrollment) {
    OJson j = OJson::object();
    j["endpoint"] = status.address.value_or("");
    j["token"] = enrollment.token;
    j["clientId"] = enrollment.client.id;
    j["name"] = enrollment.client.name;
    return dump(j);
}

// Runs `work` on the store under its lock; a poisoned lock answers the fixed sentence.
template <class F>
auto with_store(const SharedStore& shared, F&& work) -> decltype(work(std::declval<Store&>())) {
    auto guard = shared->lock();
    if (!guard) return fail("Local storage unavailable.");
    return work(**guard);
}

std::string outcome(const Result<void>& r) { return r ? "ok" : r.error(); }

int run(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: korvane_broker_harness <data-dir>\n";
        return 2;
    }
    std::error_code ec;
    std::filesystem::create_directories(argv[1], ec);
    auto opened = Store::open(std::filesystem::path(argv[1]) / "protection.db");
    if (!opened) {
        std::cerr << opened.error() << '\n';
        return 1;
    }
    auto shared = std::make_shared<Guarded<Store>>(std::move(*opened));
    auto enrollment = with_store(shared, [](Store& store) -> Result<Enrollment> {
        KORVANE_TRY(expire_all_permissions(store));
        return enroll(store, "Harness " + new_uuid()->substr(0, 8));
    });
    if (!enrollment) {
        std::cerr << enrollment.error() << '\n';
        return 1;
    }

    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    threads.reserve(2);
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

    int code = 0;
    {
        Broker broker(io);
        auto started = broker.start(shared);
        if (!started) {
            std::cerr << started.error() << '\n';
            code = 1;
        } else {
            say(endpoint_line(*started, *enrollment));
            std::string line;
            while (std::getline(std::cin, line)) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                std::istringstream words(line);
                std::string command;
                words >> command;
                if (command == "quit") break;
                if (command == "pending") {
                    auto list = with_store(shared, [](Store& store) { return permission_requests(store); });
                    if (!list) {
                        say(list.error());
                        continue;
                    }
                    OJson ids = OJson::array();
                    for (const auto& r : *list)
                        if (r.state == RequestState::Pending) ids.push_back(r.id);
                    say(dump(ids));
                } else if (command == "decide") {
                    std::string id, choice_text;
                    words >> id >> choice_text;
                    auto choice = enum_from_text<Choice>(choice_text);
                    if (!choice) {
                        say("Unknown choice.");
                        continue;
                    }
                    say(outcome(with_store(
                        shared, [&](Store& store) { return decide_permission(store, id, *choice, now_ms()); })));
                } else if (command == "settings") {
                    const auto start = line.find("settings") + std::string("settings").size();
                    auto value = from_json_text<Settings>(line.substr(start));
                    if (!value) {
                        say(value.error());
                        continue;
                    }
                    say(outcome(with_store(shared, [&](Store& store) -> Result<void> {
                        KORVANE_TRY(write_settings(store, *value, expire_all_permissions));
                        return ok();
                    })));
                } else if (command == "stop") {
                    say(outcome(broker.stop(shared)));
                } else if (command == "start") {
                    auto again = broker.start(shared);
                    say(again ? endpoint_line(*again, *enrollment) : again.error());
                } else {
                    say("Unknown command.");
                }
            }
            (void)broker.stop(shared);
        }
    }
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "korvane_broker_harness: " << e.what() << '\n';
    } catch (...) {
        std::cerr << "korvane_broker_harness: stopped by an unknown exception\n";
    }
    return 1;
}
