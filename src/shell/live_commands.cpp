// The integration commands and the live snapshot over the broker's and the monitor's operations.
#include "shell/live_commands.hpp"

#include "broker/lifecycle.hpp"
#include "core/clock.hpp"
#include "monitor/storage.hpp"

namespace korvane::shell {

// Each part goes under its camelCase key: the three statuses through their own to_json, the three
// lists through to_ojson, and allowRuleCount as a plain number.
OJson LiveSnapshot::to_json() const {
    OJson out = OJson::object();
    out["monitor"] = monitor.to_json();
    out["broker"] = broker.to_json();
    out["config"] = config.to_json();
    out["observations"] = to_ojson(observations);
    out["clients"] = to_ojson(clients);
    out["requests"] = to_ojson(requests);
    out["allowRuleCount"] = allow_rule_count;
    return out;
}

// The monitor and broker statuses are read before the store lock is taken, so neither status call
// ever runs while the lock is held; everything else comes from a single hold of the guard.
Result<LiveSnapshot> live_snapshot(AppState& app, LiveState& live) {
    LiveSnapshot snap;
    snap.monitor = live.monitor.status();
    snap.broker = live.broker.status();
    auto guard = app.store->lock();
    // An empty guard means the store lock is poisoned; the whole snapshot then fails with
    // kLiveStoreUnavailable instead of returning only the two statuses.
    if (!guard) return fail(kLiveStoreUnavailable);
    Store& store = **guard;
    // Each KORVANE_ASSIGN returns on the first failing read, so the caller gets either a complete
    // snapshot or one failure; the guard is released when the function returns either way.
    KORVANE_ASSIGN(snap.config, monitor::monitoring_config(store));
    KORVANE_ASSIGN(snap.observations, monitor::observations(store));
    KORVANE_ASSIGN(snap.clients, broker::clients(store));
    KORVANE_ASSIGN(snap.requests, broker::permission_requests(store));
    KORVANE_ASSIGN(snap.allow_rule_count, broker::integration_rule_count(store));
    return snap;
}

// A failed start is returned unchanged and the desktop hears nothing; only a start that reports an
// address, with a service_changed listener installed, passes that address on as the new endpoint.
Result<broker::BrokerStatus> start_integration_service(AppState& app, LiveState& live) {
    auto started = live.broker.start(app.store);
    if (started && started->address && live.desktop.service_changed) live.desktop.service_changed(started->address);
    return started;
}

// main_command handlers return a Result that becomes the answer, while the async_command handler
// must call respond itself on every path.
std::vector<Command> live_commands() {
    return {
        main_command<NoArgs>("get_live_snapshot",
                             [](CommandContext& c, const NoArgs&) { return live_snapshot(c.app, c.live); }),
        // Runs on the io_context: starting binds the listener and spawns its accept loop there.
        async_command<EnabledArgs>("set_integration_service",
                                   [](CommandContext& c, EnabledArgs args, const Respond& respond) {
                                       // A successful start answers the JSON text null rather than
                                       // the returned status; a failed start answers its failure.
                                       if (args.enabled) {
                                           auto started = start_integration_service(c.app, c.live);
                                           if (!started) return respond(started.failure());
                                           return respond(std::string("null"));
                                       }
                                       // The desktop is told there is no endpoint whether or not
                                       // stop succeeds, and the answer is then the stop's own
                                       // result.
                                       auto stopped = c.live.broker.stop(c.app.store);
                                       if (c.live.desktop.service_changed) c.live.desktop.service_changed(std::nullopt);
                                       respond(detail::to_answer(std::move(stopped)));
                                   }),
        main_command<NameArgs>("enroll_integration",
                               [](CommandContext& c, const NameArgs& args) {
                                   // with_store takes the store lock around the call and answers
                                   // kLiveStoreUnavailable when the lock is poisoned; every
                                   // store-backed command below follows this pattern.
                                   return with_store(
                                       c.app, [&](Store& store) { return broker::enroll(store, args.name); },
                                       kLiveStoreUnavailable);
                               }),
        main_command<IdArgs>("revoke_integration",
                             [](CommandContext& c, const IdArgs& args) {
                                 return with_store(
                                     c.app, [&](Store& store) { return broker::revoke_client(store, args.id); },
                                     kLiveStoreUnavailable);
                             }),
        main_command<IdChoiceArgs>("decide_permission",
                                   [](CommandContext& c, const IdChoiceArgs& args) {
                                       return with_store(
                                           c.app,
                                           [&](Store& store) {
                                               // The decision is stamped with the current time in
                                               // milliseconds from now_ms, taken while the lock is
                                               // held.
                                               return broker::decide_permission(store, args.id, args.choice, now_ms());
                                           },
                                           kLiveStoreUnavailable);
                                   }),
        main_command<NoArgs>("list_integration_rules",
                             [](CommandContext& c, const NoArgs&) {
                                 return with_store(
                                     c.app, [](Store& store) { return broker::integration_allow_rules(store); },
                                     kLiveStoreUnavailable);
                             }),
        main_command<RuleArgs>("revoke_integration_rule",
                               [](CommandContext& c, const RuleArgs& args) {
                                   return with_store(
                                       c.app,
                                       [&](Store& store) {
                                           // The rule to revoke is identified by client id, kind,
                                           // resource and file count, all taken as given from the
                                           // request.
                                           return broker::revoke_integration_rule(store, args.client_id, args.kind,
                                                                                  args.resource, args.file_count);
                                       },
                                       kLiveStoreUnavailable);
                               }),
        main_command<NoArgs>("clear_integration_rules",
                             [](CommandContext& c, const NoArgs&) {
                                 return with_store(
                                     c.app, [](Store& store) { return broker::clear_integration_rules(store); },
                                     kLiveStoreUnavailable);
                             }),
    };
}

}  // namespace korvane::shell
