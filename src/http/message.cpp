// JSON error bodies, safety headers, bearer parsing and the serialisation of an answer.
#include "http/message.hpp"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http.hpp>

#include "core/json.hpp"

namespace korvane::http {

namespace beast_http = boost::beast::http;
using boost::system::error_code;

Response response(int status, std::string content_type, std::string body) {
    Response r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.body = std::move(body);
    return r;
}

Response json_response(int status, std::string body) { return response(status, "application/json", std::move(body)); }

// The message goes in through OJson, so quotes or control characters in it are escaped before dump
// turns the object into text.
Response error(int status, std::string_view message) {
    OJson body = OJson::object();
    body["error"] = std::string(message);
    return json_response(status, dump(body));
}

// Each call appends, so a second call adds duplicates; wire_response's set then keeps only the
// last of each name.
void add_safety_headers(Response& response) {
    response.headers.emplace_back("Cache-Control", "no-store");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
}

std::string bearer_token(const std::optional<std::string>& authorization) {
    if (!authorization) return "";
    // Any byte below 0x20 other than tab, DEL, or any byte from 0x80 up makes the whole value
    // count as absent.
    for (char c : *authorization) {
        const auto u = static_cast<unsigned char>(c);
        if (!(u == '\t' || (u >= 0x20 && u < 0x7F))) return "";
    }
    constexpr std::string_view scheme = "Bearer ";
    // "Bearer abc" yields "abc", "Bearer " alone yields "", and "bearer abc" yields "".
    if (!authorization->starts_with(scheme)) return "";
    return authorization->substr(scheme.size());
}

std::string wire_response(Response&& answer, unsigned version, bool keep_alive) {
    beast_http::response<beast_http::string_body> res{static_cast<beast_http::status>(answer.status), version};
    if (!answer.content_type.empty()) res.set(beast_http::field::content_type, answer.content_type);
    // set replaces earlier fields of the same name, so a Content-Type entry here overrides the one
    // set from content_type.
    for (const auto& [name, value] : answer.headers) res.set(name, value);
    res.body() = std::move(answer.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    beast_http::response_serializer<beast_http::string_body> serializer{res};
    std::string out;
    error_code ec;
    // Each step copies the serializer's buffers, then consumes them. On an error the loop stops
    // and whatever was copied so far is returned.
    while (!ec && !serializer.is_done()) {
        serializer.next(ec, [&](error_code&, const auto& buffers) {
            for (auto piece : boost::beast::buffers_range_ref(buffers))
                out.append(static_cast<const char*>(piece.data()), piece.size());
            serializer.consume(boost::beast::buffer_bytes(buffers));
        });
    }
    return out;
}

}  // namespace korvane::http
