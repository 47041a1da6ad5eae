// Request framings that every Korvane HTTP server refuses with 400 and closes, so that no byte of
// one request can be read as the start of another. Shared by the broker's tests and the relay's.
#pragma once

#include <string>
#include <vector>

namespace korvane::http::testing {

struct FramingRow {
    std::string name, raw;
};

// `head` is a POST's request line and header lines (each ending in CRLF) without any framing
// field and without the blank line; `body` is a body its route would accept.
inline std::vector<FramingRow> loose_framing(const std::string& head, const std::string& body) {
    auto with = [&](const std::string& fields) { return head + fields + "\r\n"; };
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return {
        {"xchunked", with("Transfer-Encoding: xchunked\r\n") + body},
        {"chunked, gzip", with("Transfer-Encoding: chunked, gzip\r\n") + "0\r\n\r\n"},
        {"gzip, chunked", with("Transfer-Encoding: gzip, chunked\r\n") + "0\r\n\r\n"},
        {"two codings", with("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n"},
        {"coding and length", with("Transfer-Encoding: chunked\r\n" + length) + body},
        {"second Host", with("Host: localhost\r\n" + length) + body},
    };
}

}  // namespace korvane::http::testing
