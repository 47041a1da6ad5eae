// Strict JSON reading and compact writing.
#include "core/json.hpp"

namespace korvane {

std::string dump(const OJson& value) { return value.dump(-1, ' ', false, OJson::error_handler_t::replace); }
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Result<Json> parse_json(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error& e) {
        return fail("The JSON text is malformed at byte " + std::to_string(e.byte) + ".");
    } catch (const Json::exception&) {
        // e.g. a number too large for a double ("1e999"): refused like any other bad text.
        return fail("The JSON text holds a value that cannot be read.");
    }
}

namespace json_detail {
std::string type_name(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::string: return "a string";
        case Json::value_t::array: return "an array";
        case Json::value_t::object: return "an object";
        case Json::value_t::number_float: return "a fractional number";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "an integer";
        default: return "an unsupported value";
    }
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    out += s;
    out += "\"";
    return out;
}
}  // namespace json_detail

Result<ObjectReader> ObjectReader::open(const Json& j) {
    if (!j.is_object()) return fail("expected an object but found " + json_detail::type_name(j) + ".");
    return ObjectReader(j);
}

Result<void> ObjectReader::done() const {
    for (const auto& item : object_->items())
        if (!seen_.count(item.key())) return fail("member " + json_detail::quoted(item.key()) + " is not allowed.");
    return ok();
}

}  // namespace korvane
