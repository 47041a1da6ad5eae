// The phone commands over the phone library. VAULT_LOCK and the relay origin are process-wide:
// one credential store for the whole application.
#include "shell/remote_commands.hpp"

#include <boost/asio/post.hpp>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "phone/pairing.hpp"
#include "phone/relay.hpp"
#include "phone/remote_test.hpp"
#include "phone/vault.hpp"
#include "platform/data_dir.hpp"

#ifndef KORVANE_RELAY_ORIGIN
#error "KORVANE_RELAY_ORIGIN must name the relay's HTTPS origin"
#endif
#ifndef KORVANE_RELAY_CA_FILE
#define KORVANE_RELAY_CA_FILE ""
#endif

namespace korvane::shell {

namespace {

// A function-local static is built on first use, thread-safely under C++ rules, from the system
// credential store under kVaultService; the same instance then serves every phone command in the
// process.
phone::Vault& vault() {
    static phone::Vault instance(platform::system_credential_store(phone::kVaultService));
    return instance;
}

// The stored grant's relay (read from the credential store on the first call of the process), so
// no credential ever goes to the build default while the grant names another relay.
Result<phone::RelayTarget> relay_target() {
    // Fails when the vault cannot give an origin; each caller turns that failure into its own
    // sentence while keeping the cause.
    KORVANE_ASSIGN(auto origin, phone::relay_origin(vault()));
    return phone::RelayTarget{std::move(origin), KORVANE_RELAY_CA_FILE};
}

// Runs blocking work on the blocking pool; a task that breaks down answers `broken`.
template <class Work>
void on_pool(CommandContext& c, Respond respond, Work work, const char* broken = kCommandAborted) {
    // respond and work are moved into the posted task, so the handler returns at once and the task
    // alone owns them; respond is called exactly once, after work finishes or throws.
    boost::asio::post(c.runtime.blocking(), [respond = std::move(respond), work = std::move(work), broken] {
        // Preset to the broken sentence with FailureCode::unavailable so that an exception from
        // work still produces an answer.
        Answer answer = fail(FailureCode::unavailable, broken);
        try {
            answer = detail::to_answer(work());
        } catch (...) {
            // answered with the sentence above
        }
        respond(std::move(answer));
    });
}

// Credential-store work: a worker that fails to deliver answers "Storage unavailable.".
template <class Work>
void on_blocking_pool(CommandContext& c, Respond respond, Work work) {
    // Same as on_pool, except that a throwing task answers phone::kStorageUnavailable.
    on_pool(c, std::move(respond), std::move(work), phone::kStorageUnavailable);
}

// Runs operation under the store lock and answers phone::kStorageUnavailable when the lock is
// poisoned; its return type is whatever the operation returns for a Store&.
template <class Operation>
auto with_phone_store(CommandContext& c, Operation operation) -> decltype(operation(std::declval<Store&>())) {
    return with_store(c.app, operation, phone::kStorageUnavailable);
}

}  // namespace

// Each argument reader follows one pattern: open requires an object, every get returns early on
// failure, and reader.done() must succeed before the arguments are returned.
Result<SaveValueArgs> SaveValueArgs::read(const Json& json) {
    KORVANE_ASSIGN(auto reader, ObjectReader::open(json));
    SaveValueArgs args;
    KORVANE_ASSIGN(args.value, reader.get<std::optional<std::string>>("value"));
    KORVANE_TRY(reader.done());
    return args;
}

Result<ExchangeArgs> ExchangeArgs::read(const Json& json) {
    KORVANE_ASSIGN(auto reader, ObjectReader::open(json));
    ExchangeArgs args;
    KORVANE_ASSIGN(args.credential, reader.get<std::string>("credential"));
    // Only the credential is read as plain text; the envelope is an optional string.
    KORVANE_ASSIGN(args.envelope, reader.get<std::optional<std::string>>("envelope"));
    KORVANE_TRY(reader.done());
    return args;
}

Result<NotifyArgs> NotifyArgs::read(const Json& json) {
    KORVANE_ASSIGN(auto reader, ObjectReader::open(json));
    NotifyArgs args;
    KORVANE_ASSIGN(args.credential, reader.get<std::string>("credential"));
    KORVANE_ASSIGN(args.request_id, reader.get<std::string>("requestId"));
    // The JSON key expiresAt is read as a signed 64-bit integer and passed to the relay as it is.
    KORVANE_ASSIGN(args.expires_at, reader.get<std::int64_t>("expiresAt"));
    KORVANE_TRY(reader.done());
    return args;
}

Result<EnrollPhoneArgs> EnrollPhoneArgs::read(const Json& json) {
    KORVANE_ASSIGN(auto reader, ObjectReader::open(json));
    EnrollPhoneArgs args;
    KORVANE_ASSIGN(args.pair, reader.get<std::string>("pair"));
    KORVANE_ASSIGN(args.desktop, reader.get<std::string>("desktop"));
    KORVANE_ASSIGN(args.phone, reader.get<std::string>("phone"));
    // The key stays as the encoded text here; it is decoded only inside remote_enroll.
    KORVANE_ASSIGN(args.key, reader.get<std::string>("key"));
    KORVANE_TRY(reader.done());
    return args;
}

Result<SignedArgs> SignedArgs::read(const Json& json) {
    KORVANE_ASSIGN(auto reader, ObjectReader::open(json));
    SignedArgs args;
    // The JSON key is "signed", stored in signed_text.
    KORVANE_ASSIGN(args.signed_text, reader.get<std::string>("signed"));
    KORVANE_TRY(reader.done());
    return args;
}

Result<PairArgs> PairArgs::read(const Json& json) {
    KORVANE_ASSIGN(auto reader, ObjectReader::open(json));
    PairArgs args;
    KORVANE_ASSIGN(args.pair, reader.get<std::string>("pair"));
    KORVANE_TRY(reader.done());
    return args;
}

std::vector<Command> remote_commands() {
    // Sets the vault's default relay origin to the build's KORVANE_RELAY_ORIGIN before the command
    // list exists, so the default is in place before any relay command can read its origin.
    vault().relay.set_default(KORVANE_RELAY_ORIGIN);
    return {
        async_command<NoArgs>("remote_load",
                              [](CommandContext& c, NoArgs, Respond respond) {
                                  // The credential-store commands go through on_blocking_pool, so
                                  // a task that throws answers the storage sentence.
                                  on_blocking_pool(c, std::move(respond), [] { return phone::remote_load(vault()); });
                              }),
        async_command<SaveValueArgs>("remote_save",
                                     [](CommandContext& c, SaveValueArgs args, Respond respond) {
                                         // The value is moved into the task; nothing from args is
                                         // used after the handler returns.
                                         on_blocking_pool(c, std::move(respond), [value = std::move(args.value)] {
                                             return phone::remote_save(vault(), value);
                                         });
                                     }),
        async_command<NoArgs>("remote_grant",
                              [](CommandContext& c, NoArgs, Respond respond) {
                                  // dir holds the Result of local_data_dir(), taken on the calling
                                  // thread when the handler runs, and is passed to remote_grant
                                  // unchanged.
                                  on_blocking_pool(c, std::move(respond), [dir = platform::local_data_dir()] {
                                      return phone::remote_grant(vault(), dir);
                                  });
                              }),
        // The relay calls block for up to their time limits, so they run on the blocking pool
        // rather than on the two threads that also serve the local integration service.
        async_command<ExchangeArgs>(
            "remote_exchange",
            [](CommandContext& c, ExchangeArgs args, Respond respond) {
                on_pool(c, std::move(respond), [args = std::move(args)]() -> Result<phone::RelayReply> {
                    // The arguments are checked before the vault is asked for the relay origin, so
                    // malformed input fails without reaching the credential store.
                    KORVANE_TRY(phone::check_exchange(args.credential, args.envelope));
                    auto target = relay_target();
                    if (!target)
                        return fail(FailureCode::unavailable, "Transport unavailable.", target.failure().cause);
                    return phone::remote_exchange(*target, args.credential, args.envelope);
                });
            }),
        async_command<NotifyArgs>(
            "remote_notify",
            [](CommandContext& c, NotifyArgs args, Respond respond) {
                on_pool(c, std::move(respond), [args = std::move(args)]() -> Result<void> {
                    // A credential or request id that fails the check is refused before any relay
                    // origin is read.
                    KORVANE_TRY(phone::check_notify(args.credential, args.request_id));
                    auto target = relay_target();
                    if (!target)
                        return fail(FailureCode::unavailable, "Notification unavailable.", target.failure().cause);
                    return phone::remote_notify(*target, args.credential, args.request_id, args.expires_at);
                });
            }),
        main_command<EnrollPhoneArgs>("remote_enroll",
                                      [](CommandContext& c, const EnrollPhoneArgs& args) -> Result<void> {
                                          // A key that is not valid base64url is refused with
                                          // invalid_input before the store lock is taken.
                                          auto key = base64url_decode(args.key);
                                          if (!key) return fail(FailureCode::invalid_input, "Invalid phone key.");
                                          return with_phone_store(c, [&](Store& store) {
                                              return phone::enroll_verified_phone(store, args.pair, args.desktop,
                                                                                  args.phone, *key);
                                          });
                                      }),
        main_command<SignedArgs>("remote_decide",
                                 [](CommandContext& c, const SignedArgs& args) {
                                     return with_phone_store(c, [&](Store& store) {
                                         // The signed decision is accepted against the current
                                         // time in milliseconds.
                                         return phone::accept_phone_decision(store, args.signed_text, now_ms());
                                     });
                                 }),
        main_command<PairArgs>("remote_revoke",
                               [](CommandContext& c, const PairArgs& args) {
                                   return with_phone_store(
                                       c, [&](Store& store) { return phone::revoke_pairing(store, args.pair); });
                               }),
        main_command<NoArgs>("remote_test_start",
                             [](CommandContext& c, const NoArgs&) {
                                 // Takes the Guarded store itself rather than going through
                                 // with_phone_store, along with the probe, the data directory
                                 // Result and the current time.
                                 return phone::remote_test_start(c.remote_test.probe, *c.app.store,
                                                                 platform::local_data_dir(), now_ms());
                             }),
        main_command<NoArgs>("remote_test_status",
                             [](CommandContext& c, const NoArgs&) {
                                 // Reads the probe's progress against the same store at the
                                 // current time.
                                 return phone::remote_test_status(c.remote_test.probe, *c.app.store, now_ms());
                             }),
    };
}

}  // namespace korvane::shell
