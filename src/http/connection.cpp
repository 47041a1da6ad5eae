// The connection state machine over Beast's request parser. Framing is strict: a body is either
// a Content-Length or exactly "chunked" (RFC 9112); anything else, and a repeated Host, is 400
// and close, so that no byte of one request can be read as the start of another.
#include "http/connection.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <limits>

namespace korvane::http {

namespace net = boost::asio;
namespace beast_http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::uint64_t kNoLimitYet = std::numeric_limits<std::uint64_t>::max();

using Parser = beast_http::request_parser<beast_http::string_body>;
using Message = beast_http::request<beast_http::string_body>;

std::optional<std::string> field(const Message& head, beast_http::field name) {
    auto it = head.find(name);
    if (it == head.end()) return std::nullopt;
    return std::string(it->value());
}

std::size_t field_count(const Message& head, beast_http::field name) {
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
bool framing_is_sound(const Message& head) {
    if (field_count(head, beast_http::field::host) > 1) return false;
    const std::size_t codings = field_count(head, beast_http::field::transfer_encoding);
    if (codings == 0) return true;
    if (codings > 1 || field_count(head, beast_http::field::content_length) != 0) return false;
    const auto coding = head[beast_http::field::transfer_encoding];
    const std::string_view trimmed = trim_ows(std::string_view(coding.data(), coding.size()));
    return boost::beast::iequals(boost::beast::string_view(trimmed.data(), trimmed.size()), "chunked");
}

Head head_of(const Message& message, const std::string& peer) {
    return Head{std::string(message.method_string()),
                std::string(message.target()),
                field(message, beast_http::field::origin),
                field(message, beast_http::field::host),
                field(message, beast_http::field::authorization),
                peer};
}

Request request_of(const Message& message, const std::string& peer) {
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.content_type = field(message, beast_http::field::content_type);
    request.body = message.body();
    request.authorization = field(message, beast_http::field::authorization);
    request.peer = peer;
    return request;
}

}  // namespace

struct HttpConnection::Request {
    Parser parser;
    std::unique_ptr<Ticket> ticket;
};

HttpConnection::HttpConnection(std::shared_ptr<Service> service, std::string peer)
    : service_(std::move(service)), limits_(service_->limits()), peer_(std::move(peer)) {}
HttpConnection::~HttpConnection() = default;

Response HttpConnection::finished(Response response) const {
    service_->finish(response);
    return response;
}

HttpConnection::Output HttpConnection::receive(std::string_view bytes) {
    if (phase_ == Phase::done) return {{}, true};
    pending_.append(bytes);
    Output out;
    if (phase_ == Phase::idle) {
        if (pending_.empty()) return {};
        phase_ = Phase::head;
        ++epoch_;
        request_ = std::make_unique<Request>();
        request_->parser.header_limit(static_cast<std::uint32_t>(limits_.header_bytes));
        // The service decides on the body after the header. (An empty limit would refuse every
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
    if (phase_ != Phase::done && out.bytes.empty() && pending_.size() > limits_.max_buffered())
        return answer(finished(service_->too_large()), false);
    return out;
}

HttpConnection::Output HttpConnection::read_head() {
    error_code ec;
    const std::size_t used = request_->parser.put(net::buffer(pending_.data(), pending_.size()), ec);
    pending_.erase(0, used);
    if (ec == beast_http::error::need_more) return {};
    if (ec) return answer(finished(service_->malformed()), false);
    if (!request_->parser.is_header_done()) return {};
    return admit();
}

HttpConnection::Output HttpConnection::admit() {
    ++epoch_;
    Parser& parser = request_->parser;
    if (!framing_is_sound(parser.get())) return answer(finished(service_->malformed()), false);
    auto admitted = service_->admit(head_of(parser.get(), peer_));
    // A refused request without a body leaves the connection usable; an unread body does not.
    if (auto* refusal = std::get_if<Response>(&admitted))
        return answer(finished(std::move(*refusal)), parser.is_done() && parser.get().keep_alive());
    request_->ticket = std::move(std::get<std::unique_ptr<Ticket>>(admitted));
    // A declared length over the limit is refused at once; a chunked body is limited as it is read.
    if (auto length = parser.content_length(); length && *length > limits_.body_bytes)
        return answer(finished(service_->too_large()), false);
    parser.body_limit(limits_.body_bytes);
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
        if (body_wire_bytes_ > limits_.max_body_wire()) return answer(finished(service_->too_large()), false);
        if (ec == beast_http::error::need_more) break;
        if (ec) return answer(finished(service_->too_large()), false);
        if (used == 0) break;
    }
    if (!parser.is_done()) {
        if (!continue_sent_ && boost::beast::iequals(parser.get()[beast_http::field::expect], "100-continue")) {
            continue_sent_ = true;
            return {"HTTP/1.1 100 Continue\r\n\r\n", false};
        }
        return {};
    }
    Response response;
    try {
        response = service_->handle(*request_->ticket, request_of(parser.get(), peer_));
    } catch (const std::exception&) {
        return fail();
    }
    request_->ticket.reset();  // what the ticket holds is held until the response is produced
    return answer(finished(std::move(response)), parser.get().keep_alive());
}

HttpConnection::Output HttpConnection::answer(Response response, bool keep_alive) {
    const unsigned version = request_ && request_->parser.is_header_done() ? request_->parser.get().version() : 11;
    keep_alive = keep_alive && service_->keep_open();
    Output out{wire_response(std::move(response), version, keep_alive), !keep_alive};
    request_.reset();  // releases what a ticket still holds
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
    auto timed_out = service_->timed_out();
    if (!timed_out) {
        phase_ = Phase::done;
        request_.reset();
        return {{}, true};
    }
    return answer(std::move(*timed_out), false);
}

HttpConnection::Output HttpConnection::end_of_input() {
    if (phase_ == Phase::body) return answer(finished(service_->too_large()), false);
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
    return answer(finished(service_->internal()), false);
}

}  // namespace korvane::http
