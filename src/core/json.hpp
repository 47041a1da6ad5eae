// Strict JSON reading and compact ordered writing for every record of the system.
// Readers refuse unknown members (when asked), missing members, wrong types and
// out-of-range integers; their messages are sentences the interface can show as they are.
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/result.hpp"

namespace korvane {

using Json = nlohmann::json;           // for reading
using OJson = nlohmann::ordered_json;  // for writing: members stay in declaration order

// Compact text of a JSON value; invalid UTF-8 in strings is replaced, never thrown.
std::string dump(const OJson& value);
std::string dump(const Json& value);

// Parses JSON text; the failure is "The JSON text is malformed." (with the parser's position).
// An object that names one member twice is refused too ("The JSON text names the member … twice."):
// two readers could otherwise disagree about which of the values was meant.
Result<Json> parse_json(std::string_view text);

// Enumerations: specialise EnumNames<E> with `static constexpr std::array<std::string_view, N> names`
// in declaration order; the enum's underlying values must be 0..N-1.
template <class E>
struct EnumNames;

template <class E>
std::string_view enum_text(E value) {
    return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

template <class E>
std::optional<E> enum_from_text(std::string_view text) {
    const auto& names = EnumNames<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

// The JSON text of an enumeration value, double quotes included (how it is stored as a key).
template <class E>
std::string enum_json(E value) {
    // Appended piece by piece: `"\"" + std::string(...)` trips GCC 12's false -Wrestrict at -O2.
    const std::string_view text = enum_text(value);
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    out += text;
    out += '"';
    return out;
}

namespace json_detail {
// What parse_json does, telling a repeated member apart: on success `duplicate` is empty, or the
// first member named twice (and the value is then not to be used).
Result<Json> parse_reporting_duplicates(std::string_view text, std::string& duplicate);
std::string type_name(const Json& j);
std::string quoted(std::string_view s);
}  // namespace json_detail

// Reading one value of type T from JSON. Records provide `static Result<T> from_json(const Json&)`.
template <class T, class = void>
struct JsonReader {
    static Result<T> read(const Json& j) { return T::from_json(j); }
};

template <>
struct JsonReader<std::string> {
    static Result<std::string> read(const Json& j) {
        if (!j.is_string()) return fail("expected a string but found " + json_detail::type_name(j) + ".");
        return j.get<std::string>();
    }
};

template <>
struct JsonReader<bool> {
    static Result<bool> read(const Json& j) {
        if (!j.is_boolean()) return fail("expected a boolean but found " + json_detail::type_name(j) + ".");
        return j.get<bool>();
    }
};

template <class T>
struct JsonReader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static Result<T> read(const Json& j) {
        if (j.is_number_unsigned()) {
            auto v = j.get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return fail("the number " + std::to_string(v) + " is out of range.");
            return static_cast<T>(v);
        }
        if (j.is_number_integer()) {
            auto v = j.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                return fail("the number " + std::to_string(v) + " is out of range.");
            } else {
                if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                    v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                    return fail("the number " + std::to_string(v) + " is out of range.");
                return static_cast<T>(v);
            }
        }
        return fail("expected an integer but found " + json_detail::type_name(j) + ".");
    }
};

template <class E>
struct JsonReader<E, std::enable_if_t<std::is_enum_v<E>>> {
    static Result<E> read(const Json& j) {
        if (!j.is_string()) return fail("expected a string but found " + json_detail::type_name(j) + ".");
        const auto& text = j.get_ref<const std::string&>();
        if (auto v = enum_from_text<E>(text)) return *v;
        return fail(json_detail::quoted(text) + " is not an allowed value.");
    }
};

template <class T>
struct JsonReader<std::vector<T>> {
    static Result<std::vector<T>> read(const Json& j) {
        if (!j.is_array()) return fail("expected an array but found " + json_detail::type_name(j) + ".");
        std::vector<T> out;
        out.reserve(j.size());
        for (std::size_t i = 0; i < j.size(); ++i) {
            auto item = JsonReader<T>::read(j[i]);
            if (!item) return fail("item " + std::to_string(i) + ": " + item.error());
            out.push_back(std::move(*item));
        }
        return out;
    }
};

template <class T>
struct JsonReader<std::optional<T>> {
    static Result<std::optional<T>> read(const Json& j) {
        if (j.is_null()) return std::optional<T>{};
        auto v = JsonReader<T>::read(j);
        if (!v) return v.failure();
        return std::optional<T>(std::move(*v));
    }
};

template <class T>
Result<T> read_json(const Json& j) {
    return JsonReader<T>::read(j);
}

// Reads a record's members one by one. `done()` refuses members that were not read,
// for records whose JSON form admits no others.
class ObjectReader {
public:
    // Fails unless `j` is an object.
    static Result<ObjectReader> open(const Json& j);

    template <class T>
    Result<T> get(const char* name) {
        seen_.insert(name);
        auto it = object_->find(name);
        if (it == object_->end()) return fail("member " + json_detail::quoted(name) + " is missing.");
        auto v = JsonReader<T>::read(*it);
        if (!v) return fail("member " + json_detail::quoted(name) + ": " + v.error());
        return v;
    }

    // Refuses any member that no get() asked for.
    Result<void> done() const;

private:
    explicit ObjectReader(const Json& j) : object_(&j) {}
    const Json* object_;
    std::set<std::string, std::less<>> seen_;
};

// Parses text and reads a T from it.
template <class T>
Result<T> from_json_text(std::string_view text) {
    auto j = parse_json(text);
    if (!j) return j.failure();
    return JsonReader<T>::read(*j);
}

// Writing helpers for the common member types.
template <class T>
OJson to_ojson(const T& value) {
    if constexpr (std::is_enum_v<T>) {
        return OJson(std::string(enum_text(value)));
    } else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
        return OJson(value);
    } else {
        return value.to_json();
    }
}

template <class T>
OJson to_ojson(const std::vector<T>& values) {
    OJson out = OJson::array();
    for (const auto& v : values) out.push_back(to_ojson(v));
    return out;
}

template <class T>
OJson to_ojson(const std::optional<T>& value) {
    return value ? to_ojson(*value) : OJson(nullptr);
}

}  // namespace korvane
