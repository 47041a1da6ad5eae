// The command bridge's core side: a bridge message {"cmd": NAME, "args": {...}} is looked up in
// the command table, its arguments are decoded into typed values before any handler runs, and
// the answer is the compact JSON text of the result or the failure sentence.
// dispatch() runs on the main thread; main-thread commands answer before it returns, asynchronous
// ones run on the runtime's io_context and are answered on the main thread through post_to_main.
#pragma once

#include <boost/asio/post.hpp>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/json_text.hpp"
#include "core/result.hpp"
#include "practice/commands.hpp"
#include "shell/runtime.hpp"
#include "shell/state.hpp"

namespace korvane::shell {

// The answer to one command: the result's JSON text, or the sentence the interface shows.
using Answer = Result<std::string>;
using Respond = std::function<void(Answer)>;

// What every command may use besides its arguments.
struct CommandContext {
    AppState& app;
    LiveState& live;
    RemoteTestState& remote_test;
    Runtime& runtime;
    // Runs a task on the main thread (the window's event loop); any thread may call it.
    std::function<void(std::function<void()>)> post_to_main;
};

enum class Runs { MainThread, Async };

struct Command {
    std::string_view name;
    Runs runs;
    // Decodes the arguments (an object, possibly empty) and runs the command; `respond` is called
    // exactly once.
    std::function<void(CommandContext&, const Json& args, Respond respond)> call;
};

// The sentence a poisoned store lock gives to the dashboard commands.
inline constexpr const char* kStoreUnavailable = practice::kStoreUnavailable;
// The answer when a command ends by an unexpected internal failure instead of returning.
inline constexpr const char* kCommandAborted = "The command stopped because of an unexpected internal failure.";

// Every command the interface may call.
const std::vector<Command>& command_table();

// Dispatches one bridge message against `table` (command_table() by default).
void dispatch(CommandContext& context, std::string_view message, const Respond& respond);
void dispatch(const std::vector<Command>& table, CommandContext& context, std::string_view message,
              const Respond& respond);

// ---- building command table entries ----

// Arguments of a command that takes none (an empty object or no args at all).
struct NoArgs {
    static Result<NoArgs> read(const Json&) { return NoArgs{}; }
};

namespace detail {

std::string decoding_message(std::string_view command, const std::string& cause);

template <class T>
Answer to_answer(Result<T>&& result) {
    if (!result) return result.failure();
    if constexpr (std::is_void_v<T>) {
        return std::string("null");
    } else if constexpr (std::is_same_v<T, JsonText>) {
        return std::move(result->text);  // already the answer's text: passed on, not copied
    } else {
        return dump(to_ojson(*result));
    }
}

}  // namespace detail

// A command that runs on the main thread: `handler(CommandContext&, const Args&)` returns a
// Result<T>; T is written with to_ojson (void answers null).
template <class Args, class Handler>
Command main_command(std::string_view name, Handler handler) {
    return Command{name, Runs::MainThread,
                   [name, handler](CommandContext& context, const Json& json, const Respond& respond) {
                       auto args = Args::read(json);
                       if (!args) return respond(fail(detail::decoding_message(name, args.error())));
                       respond(detail::to_answer(handler(context, *args)));
                   }};
}

// An asynchronous command: `handler(CommandContext&, Args, Respond)` runs on the io_context and
// calls its Respond once, from any thread; the answer reaches the bridge on the main thread.
template <class Args, class Handler>
Command async_command(std::string_view name, Handler handler) {
    return Command{name, Runs::Async,
                   [name, handler](CommandContext& context, const Json& json, const Respond& respond) {
                       auto args = Args::read(json);
                       if (!args) return respond(fail(detail::decoding_message(name, args.error())));
                       Respond on_main = [post = context.post_to_main, respond](Answer answer) {
                           post([respond, answer = std::move(answer)]() mutable { respond(std::move(answer)); });
                       };
                       boost::asio::post(context.runtime.io(), [handler, &context, args = std::move(*args), on_main] {
                           try {
                               handler(context, args, on_main);
                           } catch (...) {
                               on_main(fail(kCommandAborted));
                           }
                       });
                   }};
}

// Runs `operation(Store&)` while holding the store lock; a poisoned lock gives `unavailable`.
template <class Operation>
auto with_store(AppState& app, Operation operation, const char* unavailable = kStoreUnavailable)
    -> decltype(operation(std::declval<Store&>())) {
    auto guard = app.store->lock();
    if (!guard) return fail(unavailable);
    return operation(**guard);
}

}  // namespace korvane::shell
