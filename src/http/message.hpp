// What an HTTP server of Korvane reads and answers, as plain values, and the small pieces every
// service needs around them: JSON error bodies, the safety headers, bearer parsing. No sockets.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::http {

// A parsed request as a service's routes see it.
struct Request {
    std::string method;  // "GET", "POST", …
    std::string target;  // origin-form: path with optional query
    std::optional<std::string> content_type;
    std::string body;
    std::optional<std::string> authorization;
    std::string peer;  // the client's address as text, for the service's own use (never logged raw)
};

// What a service answers. `body` is sent with `content_type` (none for an empty body).
struct Response {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // further headers, e.g. Allow

    bool operator==(const Response&) const = default;
};

// The header fields a service may decide on before the body is read (absent when missing).
struct Head {
    std::string method;
    std::string target;
    std::optional<std::string> origin;
    std::optional<std::string> host;
    std::optional<std::string> authorization;
    std::string peer;
};

// `body` of the media type `content_type` with the status.
Response response(int status, std::string content_type, std::string body);

// The JSON text `body`, already serialised, with the status.
Response json_response(int status, std::string body);

// A JSON error body {"error": message} with the status.
Response error(int status, std::string_view message);

// "Cache-Control: no-store" and "X-Content-Type-Options: nosniff".
void add_safety_headers(Response& response);

// The token after "Bearer " (case-sensitive, one space), or "" when absent, of another scheme,
// or not plain ASCII text.
std::string bearer_token(const std::optional<std::string>& authorization);

// The answer as bytes on the wire: status line, header and body.
std::string wire_response(Response&& answer, unsigned version, bool keep_alive);

}  // namespace korvane::http
