// Strict JSON reading and compact writing.
#include "core/json.hpp"

#include <algorithm>

namespace korvane {

// Indent -1 gives compact text, and the replace handler puts U+FFFD in place of invalid UTF-8
// instead of throwing.
std::string dump(const OJson& value) { return value.dump(-1, ' ', false, OJson::error_handler_t::replace); }
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Result<Json> json_detail::parse_reporting_duplicates(std::string_view text, std::string& duplicate) {
    // The member names seen so far in each object being read, innermost last.
    std::vector<std::vector<std::string>> open;
    // `open` holds one name list per object still being read, so the same name in sibling or
    // nested objects is not a repeat; returning true keeps every value, so parsing goes on past a
    // duplicate.
    auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                open.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                if (!open.empty()) open.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!open.empty()) {
                    auto& names = open.back();
                    const auto& name = parsed.get_ref<const std::string&>();
                    if (std::find(names.begin(), names.end(), name) != names.end()) {
                        // Only the first repeat is kept, so the message names the earliest one.
                        if (duplicate.empty()) duplicate = name;
                    } else {
                        names.push_back(name);
                    }
                }
                break;
            default:
                break;
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), callback);
    } catch (const Json::parse_error& e) {
        // The parser throws on bad text; e.byte is its position in the input.
        return fail("The JSON text is malformed at byte " + std::to_string(e.byte) + ".");
    } catch (const Json::exception&) {
        // e.g. a number too large for a double ("1e999"): refused like any other bad text.
        return fail("The JSON text holds a value that cannot be read.");
    }
}

Result<Json> parse_json(std::string_view text) {
    std::string duplicate;
    KORVANE_ASSIGN(Json parsed, json_detail::parse_reporting_duplicates(text, duplicate));
    // Malformed text is reported first; a duplicate is reported only for text that is otherwise
    // well-formed.
    if (!duplicate.empty())
        return fail(FailureCode::invalid_input,
                    "The JSON text names the member " + json_detail::quoted(duplicate) + " twice.");
    return parsed;
}

namespace json_detail {
std::string type_name(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "a boolean";
        case Json::value_t::string:
            return "a string";
        case Json::value_t::array:
            return "an array";
        case Json::value_t::object:
            return "an object";
        case Json::value_t::number_float:
            return "a fractional number";
        // Non-negative integers are stored as number_unsigned, so both kinds read as "an integer".
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "an integer";
        default:
            return "an unsupported value";
    }
}

// No escaping is done; the text is placed between double quotes as it is.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    out += s;
    out += "\"";
    return out;
}
}  // namespace json_detail

// The reader keeps a pointer to `j`, so `j` must outlive it.
Result<ObjectReader> ObjectReader::open(const Json& j) {
    if (!j.is_object()) return fail("expected an object but found " + json_detail::type_name(j) + ".");
    return ObjectReader(j);
}

Result<void> ObjectReader::done() const {
    // Members are checked in the object's key order, so for {"a":1,"b":2} with only get("a")
    // called, the failure names "b".
    for (const auto& item : object_->items())
        if (!seen_.count(item.key())) return fail("member " + json_detail::quoted(item.key()) + " is not allowed.");
    return ok();
}

}  // namespace korvane
