// Test support: a throw-away CA with a loopback certificate, the relay as a real process, a
// real HTTPS client (libcurl) that trusts only that CA, and the fixture the suites share.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/ids.hpp"
#include "core/json.hpp"

namespace korvane::relay::test {

namespace fs = std::filesystem;

inline fs::path temp_dir(const std::string& name) {
    auto dir = fs::temp_directory_path() / ("korvane-relay-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void run_or_throw(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A CA made for this run and a certificate for 127.0.0.1 and localhost that it signed.
struct ThrowawayCa {
    fs::path dir, ca, cert, key;
    ThrowawayCa() {
        dir = temp_dir("ca");
        ca = dir / "ca.pem";
        cert = dir / "relay.pem";
        key = dir / "relay.key";
        const std::string d = dir.string();
        run_or_throw("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d +
                     "/ca.key -out " + d + "/ca.pem -days 2 -subj /CN=Throwaway-CA");
        std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
        run_or_throw("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d +
                     "/relay.key -out " + d + "/relay.csr -subj /CN=localhost");
        run_or_throw("openssl x509 -req -in " + d + "/relay.csr -CA " + d + "/ca.pem -CAkey " + d +
                     "/ca.key -CAcreateserial -out " + d + "/relay.pem -days 2 -extfile " + d + "/ext.cnf");
    }
};

struct Ran {
    int status = -1;
    std::string out;
};

// Runs korvane-relay with arguments to completion; standard error joins standard output.
inline Ran run_relay(const std::vector<std::string>& args) {
    std::string command = KORVANE_RELAY_BIN;
    for (const auto& a : args) command += " '" + a + "'";
    command += " 2>&1";
    Ran ran;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) ran.out.append(buf, n);
    const int status = ::pclose(pipe);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

// The relay serving in the background; its log goes to a file the test can read.
class RelayProcess {
public:
    // `nofile`, when given, is the open-file limit the process starts with.
    explicit RelayProcess(std::vector<std::string> args, fs::path log, std::optional<rlim_t> nofile = std::nullopt)
        : log_(std::move(log)) {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            const int err = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(err, STDERR_FILENO);
            ::close(out[0]);
            if (nofile) {
                const rlimit limit{*nofile, *nofile};
                if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
            }
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(KORVANE_RELAY_BIN));
            argv.push_back(const_cast<char*>("serve"));
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(KORVANE_RELAY_BIN, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
        // Waits for the one line that says where it listens (or for the process to end).
        std::string line;
        while (line.find('\n') == std::string::npos) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 15000) <= 0) break;
            char c[256];
            const auto n = ::read(out_, c, sizeof c);
            if (n <= 0) break;
            line.append(c, static_cast<std::size_t>(n));
        }
        first_line_ = line.substr(0, line.find('\n'));
        const auto colon = first_line_.rfind(':');
        if (first_line_.rfind("listening on ", 0) == 0 && colon != std::string::npos)
            port_ = std::stoi(first_line_.substr(colon + 1));
    }
    ~RelayProcess() {
        if (pid_ > 0) stop();
        if (out_ >= 0) ::close(out_);
    }

    int port() const { return port_; }
    // SIGKILL: the process gets no chance to finish anything.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }
    const std::string& first_line() const { return first_line_; }
    // SIGTERM, then waits; the exit status (or -1 when it did not end by itself).
    int stop() {
        if (pid_ <= 0) return exit_;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 200; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return exit_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return exit_ = -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
    int exit_ = -1;
    std::string first_line_;
    fs::path log_;
};

struct Reply {
    long status = 0;
    std::string body;
    std::string headers;
    bool failed = false;
    bool has_header(const std::string& line) const { return headers.find(line) != std::string::npos; }
};

inline size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// One HTTPS (or plain HTTP) request on a fresh connection.
struct Client {
    std::string base;  // e.g. https://127.0.0.1:1234
    fs::path ca;
    std::string interface;  // a local address to connect from, e.g. 127.0.0.3

    Reply call(const std::string& method, const std::string& path, const std::optional<std::string>& credential,
               const std::optional<std::string>& body = std::nullopt,
               const std::string& type = "application/jose") const {
        Reply r;
        CURL* c = curl_easy_init();
        curl_slist* h = nullptr;
        if (credential) h = curl_slist_append(h, ("Authorization: Bearer " + *credential).c_str());
        if (body) h = curl_slist_append(h, ("Content-Type: " + type).c_str());
        h = curl_slist_append(h, "Expect:");
        const std::string url = base + path;
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (body) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
        }
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
        if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
        if (!interface.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, interface.c_str());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
        curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
        r.failed = curl_easy_perform(c) != CURLE_OK;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
        curl_slist_free_all(h);
        curl_easy_cleanup(c);
        return r;
    }
    Reply post(const std::string& credential, const std::string& envelope) const {
        return call("POST", "/functions/v1/approval-relay", credential, envelope);
    }
    Reply fetch(const std::string& credential) const { return call("GET", "/functions/v1/approval-relay", credential); }
    // The envelopes of one fetch, in order.
    std::vector<std::string> envelopes(const std::string& credential) const {
        auto r = fetch(credential);
        if (r.status != 200) throw std::runtime_error("fetch answered " + std::to_string(r.status));
        std::vector<std::string> out;
        const auto parsed = Json::parse(r.body);
        for (const auto& m : parsed.at("messages")) out.push_back(m.at("envelope").get<std::string>());
        return out;
    }
};

// A valid-looking compact JWE with a recognisable middle.
inline std::string envelope(const std::string& tag, std::size_t pad = 0) {
    return "eyJhbGciOiJFQ0RILUVTIn0." + tag + std::string(pad, 'x') + ".iv.ciphertext.tag";
}

// The database the tests run against: SQLite unless KORVANE_TEST_POSTGRES names a PostgreSQL
// server's URL, in which case each call makes a fresh database on it. A server that cannot be
// reached fails the test.
inline const char* test_postgres() {
    const char* url = std::getenv("KORVANE_TEST_POSTGRES");
    return url && *url ? url : nullptr;
}

// Runs one statement as the test server's administrator.
inline void postgres_admin(const std::string& sql) {
    PGconn* c = PQconnectdb(test_postgres());
    if (PQstatus(c) != CONNECTION_OK) {
        const std::string why = PQerrorMessage(c);
        PQfinish(c);
        throw std::runtime_error("cannot reach the test PostgreSQL: " + why);
    }
    PGresult* r = PQexec(c, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    const std::string why = PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
    if (!ok) throw std::runtime_error(sql + ": " + why);
}

inline std::string test_database(const fs::path& dir, const std::string& name) {
    const char* server = test_postgres();
    if (!server) return (dir / "relay.db").string();
    std::string db = "t_";
    for (char c : name) db += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
    db = db.substr(0, 50) + "_" + std::to_string(::getpid());
    postgres_admin("DROP DATABASE IF EXISTS " + db);
    postgres_admin("CREATE DATABASE " + db);
    std::string url = server;
    const auto slash = url.find('/', std::string_view("postgresql://").size());
    const auto query = url.find('?');
    return url.substr(0, slash + 1) + db + (query == std::string::npos ? "" : url.substr(query));
}

// Column 0 of the first row that `sql` reads from a test database (a SQLite file or a PostgreSQL
// URL), as raw bytes; empty when there is no row or the database cannot be read.
inline std::string stored_bytes(const std::string& db, const std::string& sql) {
    std::string out;
    if (db.starts_with("postgresql://")) {
        PGconn* c = PQconnectdb(db.c_str());
        PGresult* r = PQstatus(c) == CONNECTION_OK
                          ? PQexecParams(c, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1)
                          : nullptr;
        if (r && PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0)
            out.assign(PQgetvalue(r, 0, 0), static_cast<std::size_t>(PQgetlength(r, 0, 0)));
        PQclear(r);
        PQfinish(c);
        return out;
    }
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
            out.assign(static_cast<const char*>(sqlite3_column_blob(s, 0)),
                       static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
        sqlite3_finalize(s);
    }
    sqlite3_close(h);
    return out;
}

struct Grant {
    std::string code, pair, credential, origin;
    std::string phone;  // the phone's credential derived from the code
};

// The phone's credential computed here from the protocol file, independently of the relay.
inline std::string derive_phone_credential(const std::string& code) {
    const auto labels = Json::parse(read_file(fs::path(KORVANE_SOURCE_DIR) / "protocol" / "labels.json"));
    const auto digest = sha256(labels.at("relayLabel").get<std::string>() + code);
    return base64url_encode(digest.data(), digest.size());
}

// Waits until `predicate` holds, for at most ten seconds.
template <class F>
bool eventually(F predicate) {
    for (int i = 0; i < 200; ++i) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return predicate();
}

// The relay as a real process over TLS: one CA per suite; per test a folder, a database (see
// test_database), a log file, pairs provisioned through the real command, and afterwards the
// check that no credential, code or secret the test named reached the log.
class RelayFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        ca_ = new ThrowawayCa();
    }
    static void TearDownTestSuite() {
        fs::remove_all(ca_->dir);
        delete ca_;
        ca_ = nullptr;
    }

    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        dir_ = temp_dir(name);
        db_ = test_database(dir_, name);
        log_ = dir_ / "relay.log";
    }
    void TearDown() override {
        relay_.reset();
        const std::string log = read_file(log_);
        for (const auto& secret : secrets_) EXPECT_EQ(log.find(secret), std::string::npos) << "logged: " << secret;
        if (!HasFailure()) fs::remove_all(dir_);
    }

    Grant provision(const std::vector<std::string>& extra = {}) {
        const auto out = dir_ / ("grant-" + std::to_string(grants_++) + ".json");
        std::vector<std::string> args = {
            "provision", "--db", db_.string(), "--origin", "https://relay.example.org", "--grant-out", out.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto ran = run_relay(args);
        EXPECT_EQ(ran.status, 0) << ran.out;
        const auto j = Json::parse(read_file(out));
        Grant g{j.at("code"), j.at("pair"), j.at("credential"), j.at("relayOrigin"), ""};
        g.phone = derive_phone_credential(g.code);
        secrets_.insert(secrets_.end(), {g.code, g.credential, g.phone});
        return g;
    }

    // Serves on a loopback port with the suite's certificate and the test's database.
    void start(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--listen", "127.0.0.1:0",     "--cert", ca_->cert.string(),
                                         "--key",    ca_->key.string(), "--db",   db_.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        relay_ = std::make_unique<RelayProcess>(args, log_);
        ASSERT_GT(relay_->port(), 0) << relay_->first_line() << read_file(log_);
        client_ = Client{"https://127.0.0.1:" + std::to_string(relay_->port()), ca_->ca, {}};
    }

    bool logged(const std::string& text) const { return read_file(log_).find(text) != std::string::npos; }

    static inline ThrowawayCa* ca_ = nullptr;
    fs::path dir_, db_, log_;
    std::unique_ptr<RelayProcess> relay_;
    Client client_;
    std::vector<std::string> secrets_;
    int grants_ = 0;
};

}  // namespace korvane::relay::test
