// The Broker object: the slot holding the running service, and start, stop and status.
#include "broker/broker.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "broker/lifecycle.hpp"
#include "broker/listener.hpp"

namespace korvane::broker {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// The state of one running service: the URL that status() reports, the flag that is also handed to
// HttpState and cleared on stop, and the listener whose accept loop decides finished().
struct Broker::Server {
    std::string url;
    std::shared_ptr<std::atomic<bool>> active;
    std::shared_ptr<Listener> task;

    // A server whose accept loop has ended counts as not running in start() and status(), although
    // it stays in the slot.
    bool finished() const { return task->finished(); }
};

OJson BrokerStatus::to_json() const {
    OJson j = OJson::object();
    j["running"] = running;
    j["address"] = to_ojson(address);
    return j;
}

Broker::Broker(net::io_context& io, std::int64_t (*clock)()) : io_(io), clock_(clock) {}

// NOLINTNEXTLINE(bugprone-exception-escape): only stopping threads throws; ending then is right
Broker::~Broker() {
    // This runs only when the slot lock can be taken. The flag is cleared before the accept loop
    // is aborted, in the same order stop() uses, and the slot keeps holding the server.
    if (auto slot = slot_.lock()) {
        if (auto& server = **slot) {
            server->active->store(false);
            server->task->abort();
        }
    }
}

Result<BrokerStatus> Broker::start(const SharedStore& store) {
    // The slot lock is held for the whole call, so two concurrent starts cannot both pass the
    // running check at the next line. The store lock below is taken inside it.
    auto slot = slot_.lock();
    if (!slot) return fail(FailureCode::unavailable, "Integration service unavailable.");
    // A server whose loop has finished does not block a new start; it is replaced when the slot is
    // assigned further down.
    if (**slot && !(**slot)->finished()) return fail(FailureCode::conflict, "Integration service is already running.");
    {
        // The store guard lives only in this block, so it is released before any socket work. A
        // failed lock or a failed expiry returns before any socket is opened.
        auto guard = store->lock();
        if (!guard) return fail(FailureCode::unavailable, "Storage unavailable.");
        KORVANE_TRY(expire_all_permissions(**guard));
    }

    auto active = std::make_shared<std::atomic<bool>>(true);
    auto listener = std::make_shared<Listener>(io_);
    tcp::acceptor& acceptor = listener->acceptor();
    error_code ec;
    const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
    // Each step runs only while ec is still clear, so the first error is the one reported. The
    // slot is assigned only after serve(), so every early return leaves it as it was.
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec)
        return fail(FailureCode::unavailable, "Cannot bind local integration service: " + ec.message(), ec.message());
    acceptor.non_blocking(true, ec);
    if (ec) return fail(FailureCode::unavailable, "Cannot configure local listener.", ec.message());
    const tcp::endpoint bound = acceptor.local_endpoint(ec);
    if (ec) return fail(FailureCode::unavailable, "Cannot obtain listener address.", ec.message());
    const std::string address = bound.address().to_string() + ":" + std::to_string(bound.port());
    auto state = std::make_shared<HttpState>(store, address, active);
    state->clock = clock_;
    listener->serve(std::move(state));

    auto server = std::make_shared<Server>();
    server->url = "http://" + address;
    server->active = active;
    server->task = listener;
    **slot = server;
    return BrokerStatus{true, server->url};
}

Result<void> Broker::stop(const SharedStore& store) {
    {
        auto slot = slot_.lock();
        if (!slot) return fail(FailureCode::unavailable, "Integration service unavailable.");
        // The slot is emptied under its lock, so status() reports not running and a later start()
        // may bind anew. The inner block releases the slot lock before the store lock is taken, so
        // stop() never holds both.
        if (auto server = std::exchange(**slot, nullptr)) {
            server->active->store(false);
            server->task->abort();
        }
    }
    // Expiry runs whether or not a server was running.
    auto guard = store->lock();
    if (!guard) return fail(FailureCode::unavailable, "Storage unavailable.");
    return expire_all_permissions(**guard);
}

BrokerStatus Broker::status() {
    auto slot = slot_.lock();
    // Not running when the lock fails, when the slot is empty, or when the accept loop has
    // finished.
    if (!slot || !**slot || (**slot)->finished()) return BrokerStatus{false, std::nullopt};
    return BrokerStatus{true, (**slot)->url};
}

std::size_t Broker::open_connections() {
    auto slot = slot_.lock();
    // This checks only for an empty slot, so a listener whose loop has finished still reports its
    // connections until stop() empties the slot.
    if (!slot || !**slot) return 0;
    return (**slot)->task->open_connections();
}

}  // namespace korvane::broker
