// korvane-relay: serve the mailbox relay, provision pairs, revoke them, list them.
#include <curl/curl.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <iostream>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "log.hpp"
#include "provision.hpp"
#include "server.hpp"
#include "settings.hpp"

using namespace korvane;
using namespace korvane::relay;

namespace {

// Prints the user-facing message on standard error. Only when the failure carries a non-empty
// cause does it also log a structured "failed" event. It always returns exit status 1, so each
// command can simply `return report(...)`.
int report(const Failure& failure) {
    std::fprintf(stderr, "korvane-relay: %s\n", failure.message.c_str());
    if (!failure.cause.empty()) log_event(Level::error, "failed", {{"cause", failure.cause}});
    return 1;
}

// The database path and origin of a command: flags over the settings file over defaults.
struct Common {
    // Each field is empty when its option was not given. settings_of loads a file and overrides a
    // setting only for non-empty values.
    std::string config;
    std::string db;
    std::string origin;
};

// Starts from a default Settings, loads the file over it, then applies --db and --origin. So a
// --db flag beats a database named in the file, which beats the default. A file that fails to load
// returns through KORVANE_TRY before any flag is applied.
Result<Settings> settings_of(const Common& common) {
    Settings s;
    if (!common.config.empty()) KORVANE_TRY(load_settings_file(common.config, s));
    if (!common.db.empty()) s.db = common.db;
    if (!common.origin.empty()) s.origin = common.origin;
    return s;
}

// Gives three outcomes. `none` alone or an empty webhook gives a default AlertTarget, which
// callers print as "none". A webhook accepted by is_webhook_url gives a webhook target. Any other
// non-empty webhook gives nullopt, which callers report as a bad URL. When `none` is true the
// webhook is ignored here; the alert command relies on CLI11's excludes to forbid giving both.
std::optional<AlertTarget> alert_of(const std::string& webhook, bool none) {
    if (none) return AlertTarget{};
    if (!webhook.empty()) {
        if (!is_webhook_url(webhook)) return std::nullopt;
        return AlertTarget{AlertTarget::Kind::webhook, webhook};
    }
    return AlertTarget{};
}

// Declares five subcommands and requires exactly one of them. After parsing, exactly one of the
// `parsed()` branches below runs; each loads its settings first and reports any failure through
// report().
int run(int argc, char** argv) {
    CLI::App app{"korvane-relay: the mailbox relay between a Korvane desktop and its paired phone"};
    app.require_subcommand(1);

    // serve
    auto* serve_cmd = app.add_subcommand("serve", "Serve the relay over HTTPS");
    Common serve_common;
    // Serve's options are parsed into this scratch Settings rather than the real one, because the
    // settings file is read only after parsing. Each value is copied over later only if its option
    // was actually given, so a flag left unset never overwrites the file's value with a default.
    Settings flags;
    // These are parsed as plain integer seconds and turned into std::chrono::seconds during the
    // merge. The Range checks have already bounded them at parse time.
    std::int64_t ttl = 0, client_timeout = 0;
    serve_cmd->add_option("--config", serve_common.config, "TOML settings file")->check(CLI::ExistingFile);
    auto* o_listen = serve_cmd->add_option("--listen", flags.listen, "ADDR:PORT to listen on (port 0: any free)");
    auto* o_plain = serve_cmd->add_flag("--listen-plain", flags.listen_plain,
                                        "Plain HTTP behind a reverse proxy (loopback addresses only)");
    auto* o_cert = serve_cmd->add_option("--cert", flags.cert, "PEM certificate chain");
    auto* o_key = serve_cmd->add_option("--key", flags.key, "PEM private key");
    serve_cmd->add_option("--db", serve_common.db, "database: a SQLite file or a postgresql:// URL");
    serve_cmd->add_option("--origin", serve_common.origin, "Public https origin written into grants");
    auto* o_ttl =
        serve_cmd->add_option("--ttl", ttl, "Seconds an envelope waits before it expires")->check(CLI::Range(1, 86400));
    auto* o_cap = serve_cmd->add_option("--mailbox-cap", flags.mailbox_cap, "Envelopes one mailbox holds")
                      ->check(CLI::Range(1, 100000));
    auto* o_rate =
        serve_cmd->add_option("--rate", flags.rate, "Requests a minute per credential")->check(CLI::Range(1, 1000000));
    auto* o_phone =
        serve_cmd->add_option("--phone-dir", flags.phone_dir, "Serve the phone web app from DIR under /phone/")
            ->check(CLI::ExistingDirectory);
    auto* o_timeout = serve_cmd
                          ->add_option("--client-timeout", client_timeout,
                                       "Seconds a client has for its handshake, a request or an answer")
                          ->check(CLI::Range(1, 300));
    auto* o_conn = serve_cmd->add_option("--max-connections", flags.max_connections, "Open connections at most")
                       ->check(CLI::Range(1, 100000));
    std::int64_t handshake_timeout = 0;
    auto* o_handshake =
        serve_cmd
            ->add_option("--handshake-timeout", handshake_timeout, "Seconds a new connection has for its TLS handshake")
            ->check(CLI::Range(1, 60));
    auto* o_per_address = serve_cmd
                              ->add_option("--max-connections-per-address", flags.max_connections_per_address,
                                           "Open connections from one client address at most")
                              ->check(CLI::Range(1, 100000));
    auto* o_handshakes = serve_cmd
                             ->add_option("--max-handshakes-per-address", flags.max_handshakes_per_address,
                                          "Connections from one client address still in the TLS handshake at most")
                             ->check(CLI::Range(1, 100000));
    auto* o_threads =
        serve_cmd
            ->add_option("--threads", flags.threads, "Threads for TLS and HTTP (the store takes one request at a time)")
            ->check(CLI::Range(1, 64));
    auto* o_vapid = serve_cmd->add_option("--vapid-subject", flags.vapid_subject,
                                          "Contact for push services (mailto: or https:); turns Web Push on");
    auto* o_push_origin = serve_cmd->add_option("--push-test-origin", flags.push_test_origin,
                                                "Tests only: one loopback https push service to allow");
    auto* o_push_ca =
        serve_cmd->add_option("--push-test-ca", flags.push_test_ca, "Tests only: CA file of that push service")
            ->check(CLI::ExistingFile);

    // provision
    auto* provision_cmd = app.add_subcommand("provision", "Create a pair and write its grant file for the desktop");
    Common provision_common;
    std::string grant_out, webhook;
    provision_cmd->add_option("--config", provision_common.config, "TOML settings file")->check(CLI::ExistingFile);
    provision_cmd->add_option("--db", provision_common.db, "database: a SQLite file or a postgresql:// URL");
    provision_cmd->add_option("--origin", provision_common.origin, "Public https origin of this relay");
    provision_cmd->add_option("--grant-out", grant_out,
                              "Where to write the grant (default: the desktop's data directory)");
    provision_cmd->add_option("--webhook", webhook, "Alert the phone by POSTing a short text to this URL");

    // revoke
    auto* revoke_cmd = app.add_subcommand("revoke", "Revoke a pair: its credentials stop working");
    Common revoke_common;
    std::string revoke_pair;
    revoke_cmd->add_option("--config", revoke_common.config, "TOML settings file")->check(CLI::ExistingFile);
    revoke_cmd->add_option("--db", revoke_common.db, "database: a SQLite file or a postgresql:// URL");
    revoke_cmd->add_option("PAIR", revoke_pair, "Pair id")->required();

    // alert
    auto* alert_cmd = app.add_subcommand("alert", "Choose how a pair's phone is alerted");
    Common alert_common;
    std::string alert_pair, alert_webhook;
    bool alert_none = false;
    alert_cmd->add_option("--config", alert_common.config, "TOML settings file")->check(CLI::ExistingFile);
    alert_cmd->add_option("--db", alert_common.db, "database: a SQLite file or a postgresql:// URL");
    alert_cmd->add_option("PAIR", alert_pair, "Pair id")->required();
    auto* o_hook = alert_cmd->add_option("--webhook", alert_webhook, "POST a short text to this URL");
    auto* o_none = alert_cmd->add_flag("--none", alert_none, "No alerts");
    // CLI11 rejects --webhook together with --none at parse time. Giving neither is caught later,
    // in the alert branch.
    o_hook->excludes(o_none);

    // pairs
    auto* pairs_cmd = app.add_subcommand("pairs", "List pairs (no secrets)");
    Common pairs_common;
    pairs_cmd->add_option("--config", pairs_common.config, "TOML settings file")->check(CLI::ExistingFile);
    pairs_cmd->add_option("--db", pairs_common.db, "database: a SQLite file or a postgresql:// URL");

    // On --help or a parse error this macro returns from run with CLI11's exit code, so nothing
    // below runs.
    CLI11_PARSE(app, argc, argv);
    // Sets up libcurl's global state once, before any subcommand can start a transfer.
    curl_global_init(CURL_GLOBAL_DEFAULT);

    if (serve_cmd->parsed()) {
        auto settings = settings_of(serve_common);
        if (!settings) return report(settings.failure());
        // Works on a copy of the loaded settings. Each `*o_x` below is true only when that option
        // appeared on the command line, which makes the precedence flag over file over default.
        Settings s = *settings;
        if (*o_listen) s.listen = flags.listen;
        if (*o_plain) s.listen_plain = flags.listen_plain;
        if (*o_cert) s.cert = flags.cert;
        if (*o_key) s.key = flags.key;
        if (*o_ttl) s.ttl = std::chrono::seconds(ttl);
        if (*o_cap) s.mailbox_cap = flags.mailbox_cap;
        if (*o_rate) s.rate = flags.rate;
        if (*o_phone) s.phone_dir = flags.phone_dir;
        if (*o_timeout) s.client_timeout = std::chrono::seconds(client_timeout);
        if (*o_conn) s.max_connections = flags.max_connections;
        if (*o_handshake) s.handshake_timeout = std::chrono::seconds(handshake_timeout);
        if (*o_per_address) s.max_connections_per_address = flags.max_connections_per_address;
        if (*o_handshakes) s.max_handshakes_per_address = flags.max_handshakes_per_address;
        if (*o_threads) s.threads = flags.threads;
        if (*o_vapid) s.vapid_subject = flags.vapid_subject;
        if (*o_push_origin) s.push_test_origin = flags.push_test_origin;
        if (*o_push_ca) s.push_test_ca = flags.push_test_ca;
        auto served = serve(s);
        return served ? 0 : report(served.failure());
    }

    if (provision_cmd->parsed()) {
        auto settings = settings_of(provision_common);
        if (!settings) return report(settings.failure());
        // The origin may come from --origin or from the settings file. Provisioning refuses to run
        // without one, because the origin is written into the grant.
        if (settings->origin.empty())
            return report(fail("Provisioning needs --origin (the relay's public https origin)."));
        auto alert = alert_of(webhook, false);
        if (!alert) return report(fail("The webhook must be an http:// or https:// URL."));
        // An explicit --grant-out wins; otherwise the desktop's default grant location is used. A
        // failure to find that location is reported.
        std::filesystem::path out = grant_out;
        if (out.empty()) {
            auto path = default_grant_path();
            if (!path) return report(path.failure());
            out = *path;
        }
        auto done = provision(ProvisionRequest{settings->db, settings->origin, out, *alert});
        if (!done) return report(done.failure());
        std::printf("pair %s\ngrant written to %s (mode 0600)\n", done->pair.c_str(), done->grant.c_str());
        return 0;
    }

    if (revoke_cmd->parsed()) {
        auto settings = settings_of(revoke_common);
        if (!settings) return report(settings.failure());
        // parse_uuid both validates the argument and yields the form used for the store call and
        // the messages.
        auto pair = parse_uuid(revoke_pair);
        // Echoes at most 64 characters of the bad argument, so a huge value cannot flood the error
        // output.
        if (!pair) return report(fail("\"" + revoke_pair.substr(0, 64) + "\" is not a pair id."));
        auto store = open_store(settings->db);
        if (!store) return report(store.failure());
        // The result has two levels. An outer failure is a store error; an inner false means no
        // active pair matched, and that is reported as an error too.
        auto revoked = (*store)->revoke(*pair);
        if (!revoked) return report(revoked.failure());
        if (!*revoked) return report(fail("No active pair " + *pair + "."));
        std::printf("pair %s revoked\n", pair->c_str());
        return 0;
    }

    if (alert_cmd->parsed()) {
        auto settings = settings_of(alert_common);
        if (!settings) return report(settings.failure());
        auto pair = parse_uuid(alert_pair);
        if (!pair) return report(fail("\"" + alert_pair.substr(0, 64) + "\" is not a pair id."));
        // An explicit choice is required here. Otherwise alert_of would quietly treat "neither
        // flag" as --none.
        if (alert_webhook.empty() && !alert_none) return report(fail("Choose --webhook URL or --none."));
        auto alert = alert_of(alert_webhook, alert_none);
        if (!alert) return report(fail("The webhook must be an http:// or https:// URL."));
        auto store = open_store(settings->db);
        if (!store) return report(store.failure());
        auto set = (*store)->set_alert(*pair, *alert);
        if (!set) return report(set.failure());
        if (!*set) return report(fail("No active pair " + *pair + "."));
        std::printf("pair %s alerts: %s\n", pair->c_str(),
                    alert->kind == AlertTarget::Kind::webhook ? "webhook" : "none");
        return 0;
    }

    if (pairs_cmd->parsed()) {
        auto settings = settings_of(pairs_common);
        if (!settings) return report(settings.failure());
        auto store = open_store(settings->db);
        if (!store) return report(store.failure());
        // Passes the current time to the store's listing. The header row and every data row share
        // the same column widths; 36 fits a UUID in its usual hyphenated text.
        auto list = (*store)->pairs(now_ms());
        if (!list) return report(list.failure());
        std::printf("%-36s  %-25s  %-7s  %-7s  %s\n", "PAIR", "CREATED", "STATE", "ALERTS", "WAITING (desktop/phone)");
        for (const auto& p : *list)
            std::printf("%-36s  %-25s  %-7s  %-7s  %zu/%zu\n", p.pair.c_str(), rfc3339_from_ms(p.created_ms).c_str(),
                        p.revoked ? "revoked" : "active", p.alert == AlertTarget::Kind::webhook ? "webhook" : "none",
                        p.waiting_for_desktop, p.waiting_for_phone);
        return 0;
    }
    // Only reachable if no branch above matched.
    return 0;
}

}  // namespace

// Any exception escaping run is printed on standard error and turned into exit status 1, so the
// process never ends through std::terminate.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvane-relay: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "korvane-relay: stopped by an unknown exception\n");
    }
    return 1;
}
