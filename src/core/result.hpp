// Result<T>: a value or the one user-facing sentence that explains why there is none.
// Shaped like std::expected so that a later move to it is mechanical.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace korvane {

// What kind of failure a caller can branch on; the sentence is for people, never for code.
enum class FailureCode {
    unspecified,  // nothing to branch on: report the sentence
    invalid_input,
    not_found,
    conflict,     // the record changed under the operation
    storage,      // the database failed
    unavailable,  // a poisoned lock, a stopped service, an unreachable OS facility
    rejected,     // a signature, credential or origin check refused the input
    timeout,
    network,
    newer_version,  // the file was written by a newer version of the application
    busy,           // the database is locked by another connection: try again shortly
    constraint,     // the database refused a write that breaks one of its constraints
    corrupt,        // the database file is damaged or not a database
    full,           // the disk (or the database's size limit) is full
};

// The error side of a Result: a code, the sentence exactly as the user will read it, and the
// underlying cause (SQLite's message, errno text) kept for the log and never shown.
struct Failure {
    std::string message;
    FailureCode code = FailureCode::unspecified;
    std::string cause;
};

inline Failure fail(FailureCode code, std::string message, std::string cause = {}) {
    return Failure{std::move(message), code, std::move(cause)};
}
inline Failure fail(std::string message) { return fail(FailureCode::unspecified, std::move(message)); }

template <class T>
class [[nodiscard]] Result {
public:
    using value_type = T;

    Result(const T& value) : state_(std::in_place_index<0>, value) {}
    Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}
    // The requires-clause keeps Result and Failure away from this constructor.
    template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Failure> && !std::is_same_v<std::decay_t<U>, Result>)
        // NOLINTNEXTLINE(bugprone-forwarding-reference-overload)
        Result(U&& value)
        : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & {
        assert(has_value());
        return std::get<0>(state_);
    }
    const T& value() const& {
        assert(has_value());
        return std::get<0>(state_);
    }
    T&& value() && {
        assert(has_value());
        return std::get<0>(std::move(state_));
    }
    const std::string& error() const {
        assert(!has_value());
        return std::get<1>(state_).message;
    }
    FailureCode code() const {
        assert(!has_value());
        return std::get<1>(state_).code;
    }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // The failure, to pass on unchanged from a function returning another Result.
    const Failure& failure() const {
        assert(!has_value());
        return std::get<1>(state_);
    }

private:
    std::variant<T, Failure> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    using value_type = void;

    Result() = default;
    Result(Failure failure) : error_(std::move(failure)), failed_(true) {}

    bool has_value() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return has_value(); }
    void value() const { assert(has_value()); }
    const std::string& error() const {
        assert(failed_);
        return error_.message;
    }
    FailureCode code() const {
        assert(failed_);
        return error_.code;
    }
    const Failure& failure() const {
        assert(failed_);
        return error_;
    }

private:
    Failure error_;
    bool failed_ = false;
};

inline Result<void> ok() { return {}; }

}  // namespace korvane

// Propagates a failed Result from the enclosing function (which returns any Result).
#define KORVANE_TRY(expr)                                               \
    do {                                                                \
        auto&& korvane_try_result_ = (expr);                            \
        if (!korvane_try_result_) return korvane_try_result_.failure(); \
    } while (0)

// Declares `var` from a Result's value, or returns its failure.
#define KORVANE_CONCAT_INNER(a, b) a##b
#define KORVANE_CONCAT(a, b) KORVANE_CONCAT_INNER(a, b)
#define KORVANE_ASSIGN(var, expr) KORVANE_ASSIGN_IMPL(var, expr, KORVANE_CONCAT(korvane_assign_, __LINE__))
// `var` is a declaration and `tmp` a name, so neither can be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KORVANE_ASSIGN_IMPL(var, expr, tmp) \
    auto tmp = (expr);                      \
    if (!tmp) return tmp.failure();         \
    var = std::move(*tmp)
// NOLINTEND(bugprone-macro-parentheses)
