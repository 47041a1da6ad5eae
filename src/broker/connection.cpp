// The connection state machine over Beast's request parser. Framing is strict: a body is either
// a Content-Length or exactly "chunked" (RFC 9112); anything else, and a repeated Host, is 400
// and close, so that no byte of one request can be read as the start of another.
#include "broker/connection.hpp"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <limits>

#include "core/clock.hpp"

namespace korvane::broker {

namespace net = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::string_view kTimedOut = "Request timed out; no permission granted.";
constexpr std::string_view kTooLarge = "Request exceeds 8 KiB.";
constexpr std::string_view kInternal = "The request could not be handled; no permission granted.";
constexpr std::uint64_t kNoLimitYet = std::numeric_limits<std::uint64_t>::max();

using Parser = http::request_parser<http::string_body>;
using Head = http::request<http::string_body>;

std::optional<std::string> field(const Head& head, http::field name) {
    auto it = head.find(name);
    if (it == head.end()) return std::nullopt;
    return std::string(it->value());
}

std::size_t field_count(const Head& head, http::field name) {
    auto range = head.equal_range(name);
    return static_cast<std::size_t>(std::distance(range.first, range.second));
}

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// One Host; a body framed by one Transfer-Encoding of exactly "chunked" and no Content-Length,
// or by Content-Length alone, or not at all.
bool framing_is_sound(const Head& head) {
    if (field_count(head, http::field::host) > 1) return false;
    const std::size_t codings = field_count(head, http::field::transfer_encoding);
    if (codings == 0) return true;
    if (codings > 1 || field_count(head, http::field::content_length) != 0) return false;
    const auto coding = head[http::field::transfer_encoding];
    const std::string_view trimmed = trim_ows(std::string_view(coding.data(), coding.size()));
    return boost::beast::iequals(boost::beast::string_view(trimmed.data(), trimmed.size()), "chunked");
}

RequestHead head_of(const Head& head) {
    return RequestHead{field(head, http::field::origin), field(head, http::field::host),
                       field(head, http::field::authorization)};
}

HttpRequest request_of(const Head& message) {
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.content_type = field(message, http::field::content_type);
    request.body = message.body();
    return request;
}

HttpResponse with_safety_headers(HttpResponse r) {
    add_safety_headers(r);
    return r;
}

HttpResponse bad_request() {
    HttpResponse r;
    r.status = 400;
    return with_safety_headers(std::move(r));
}

HttpResponse too_large() { return with_safety_headers(error(413, kTooLarge)); }

// The whole answer as bytes on the wire: status line, header and body.
std::string wire_response(HttpResponse&& answer, unsigned version, bool keep_alive) {
    http::response<http::string_body> res{static_cast<http::status>(answer.status), version};
    if (!answer.content_type.empty()) res.set(http::field::content_type, answer.content_type);
    for (const auto& [name, value] : answer.headers) res.set(name, value);
    res.body() = std::move(answer.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    http::response_serializer<http::string_body> serializer{res};
    std::string out;
    error_code ec;
    while (!ec && !serializer.is_done()) {
        serializer.next(ec, [&](error_code&, const auto& buffers) {
            for (auto piece : boost::beast::buffers_range_ref(buffers))
                out.append(static_cast<const char*>(piece.data()), piece.size());
            serializer.consume(boost::beast::buffer_bytes(buffers));
        });
    }
    return out;
}

}  // namespace

struct HttpConnection::Request {
    Parser parser;
    std::optional<Admission> admission;
};

HttpConnection::HttpConnection(std::shared_ptr<HttpState> state) : state_(std::move(state)) {}
HttpConnection::~HttpConnection() = default;

HttpConnection::Output HttpConnection::receive(std::string_view bytes) {
    if (phase_ == Phase::done) return {{}, true};
    pending_.append(bytes);
    Output out;
    if (phase_ == Phase::idle) {
        if (pending_.empty()) return {};
        phase_ = Phase::head;
        ++epoch_;
        request_ = std::make_unique<Request>();
        request_->parser.header_limit(kMaxHeaderBytes);
        // The guard decides on the body after the header. (An empty limit would refuse every
        // declared length in this Beast version, so the largest value stands for "none yet".)
        request_->parser.body_limit(kNoLimitYet);
        request_->parser.eager(false);
        continue_sent_ = false;
        body_wire_bytes_ = 0;
    }
    if (phase_ == Phase::head)
        out = read_head();
    else if (phase_ == Phase::body)
        out = read_body();
    // Whatever is still buffered is a chunk line, a trailer or a pipelined request that did not
    // parse: past the cap it can only be an attempt to make the process hold it.
    if (phase_ != Phase::done && out.bytes.empty() && pending_.size() > kMaxBufferedBytes)
        return answer(too_large(), false);
    return out;
}

HttpConnection::Output HttpConnection::read_head() {
    error_code ec;
    const std::size_t used = request_->parser.put(net::buffer(pending_.data(), pending_.size()), ec);
    pending_.erase(0, used);
    if (ec == http::error::need_more) return {};
    if (ec) return answer(bad_request(), false);
    if (!request_->parser.is_header_done()) return {};
    return admit();
}

HttpConnection::Output HttpConnection::admit() {
    ++epoch_;
    Parser& parser = request_->parser;
    if (!framing_is_sound(parser.get())) return answer(bad_request(), false);
    auto admitted = guard_head(*state_, head_of(parser.get()));
    // A refused request without a body leaves the connection usable; an unread body does not.
    if (auto* refusal = std::get_if<HttpResponse>(&admitted))
        return answer(with_safety_headers(std::move(*refusal)), parser.is_done() && parser.get().keep_alive());
    request_->admission.emplace(std::move(std::get<Admission>(admitted)));
    // A declared length over the limit is refused at once; a chunked body is limited as it is read.
    if (auto length = parser.content_length(); length && *length > kMaxBodyBytes) return answer(too_large(), false);
    parser.body_limit(kMaxBodyBytes);
    parser.eager(true);
    phase_ = Phase::body;
    return read_body();
}

HttpConnection::Output HttpConnection::read_body() {
    Parser& parser = request_->parser;
    while (!parser.is_done() && !pending_.empty()) {
        error_code ec;
        const std::size_t used = parser.put(net::buffer(pending_.data(), pending_.size()), ec);
        pending_.erase(0, used);
        body_wire_bytes_ += used;
        if (body_wire_bytes_ > kMaxBodyWireBytes) return answer(too_large(), false);
        if (ec == http::error::need_more) break;
        if (ec) return answer(too_large(), false);
        if (used == 0) break;
    }
    if (!parser.is_done()) {
        if (!continue_sent_ && boost::beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            continue_sent_ = true;
            return {"HTTP/1.1 100 Continue\r\n\r\n", false};
        }
        return {};
    }
    HttpResponse response;
    try {
        response = route(*state_, request_->admission->client, request_of(parser.get()));
    } catch (const std::exception&) {
        return fail();
    }
    request_->admission.reset();  // the permit is held until the response is produced
    add_safety_headers(response);
    return answer(std::move(response), parser.get().keep_alive());
}

HttpConnection::Output HttpConnection::answer(HttpResponse response, bool keep_alive) {
    const unsigned version = request_ && request_->parser.is_header_done() ? request_->parser.get().version() : 11;
    Output out{wire_response(std::move(response), version, keep_alive), !keep_alive};
    request_.reset();  // releases a permit still held
    ++answered_;
    if (keep_alive) {
        phase_ = Phase::idle;
    } else {
        phase_ = Phase::done;
        pending_.clear();
        pending_.shrink_to_fit();
    }
    return out;
}

HttpConnection::Output HttpConnection::expire() {
    if (phase_ == Phase::idle || phase_ == Phase::done) {
        phase_ = Phase::done;
        return {{}, true};
    }
    // This one answer carries only the error.
    return answer(error(408, kTimedOut), false);
}

HttpConnection::Output HttpConnection::end_of_input() {
    if (phase_ == Phase::body) return answer(too_large(), false);
    phase_ = Phase::done;
    request_.reset();
    return {{}, true};
}

HttpConnection::Output HttpConnection::fail() {
    if (phase_ == Phase::idle || phase_ == Phase::done) {
        phase_ = Phase::done;
        request_.reset();
        return {{}, true};
    }
    return answer(with_safety_headers(error(500, kInternal)), false);
}

}  // namespace korvane::broker
