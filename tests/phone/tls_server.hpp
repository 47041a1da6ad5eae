// A real HTTPS server on loopback for the relay tests: a throw-away CA made at start, a server
// certificate for 127.0.0.1 signed by it, and Beast serving one scripted answer per request.
// Requests are recorded (method, target, headers, body) for the test to inspect.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace korvane::phone::testing {

namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using boost::asio::ip::tcp;

// headers keeps the last value for each lower-cased name, while header_order lists every name in
// arrival order, repeats included.
struct Recorded {
    std::string method, target, body;
    std::map<std::string, std::string> headers;  // lower-case names
    std::vector<std::string> header_order;
};

// A handler's answer; the defaults are an immediate 200 with body "{}".
struct Scripted {
    int status = 200;
    std::string body = "{}";
    std::map<std::string, std::string> headers;
    bool hang = false;  // read the request and never answer
};

// Builds an answer that never hangs.
inline Scripted reply(int status, std::string body, std::map<std::string, std::string> headers = {}) {
    Scripted s;
    s.status = status;
    s.body = std::move(body);
    s.headers = std::move(headers);
    return s;
}

// PEM text of a key and a certificate.
struct Pem {
    std::string key, cert;
};

// Writes the certificate to a memory BIO and copies the BIO's buffer out before freeing it,
// because data points into that buffer.
inline std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}
inline std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // Null cipher and password arguments write the key unencrypted, as the TLS context loads it
    // from memory with no password.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

// Version value 2 is X.509 v3. Validity runs from one hour before now to 24 hours after. With no
// issuer, the certificate is self-signed: its issuer name is its own subject and it is signed with
// its own key. The caller owns the result and frees it with X509_free.
inline X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The issuer is set in the extension context so that extension values that refer to the issuer
    // resolve against it, or against the certificate itself when self-signed.
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
        // X509_add_ext stores a copy, so the parsed extension is freed right after adding it.
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    };
    if (ca) {
        add(NID_basic_constraints, "critical,CA:TRUE");
        add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add(NID_basic_constraints, "CA:FALSE");
        add(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        add(NID_ext_key_usage, "serverAuth");
    }
    // Signing comes last, after every field and extension is set, since the signature covers them.
    X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256());
    return x;
}

class TlsServer {
public:
    using Handler = std::function<Scripted(const Recorded&)>;

    explicit TlsServer(Handler handler) : handler_(std::move(handler)), context_(ssl::context::tls_server) {
        // The process id plus the object's address keeps directories apart for servers running at
        // the same time.
        dir_ = std::filesystem::temp_directory_path() / ("korvane-tls-" + std::to_string(::getpid()) + "-" +
                                                         std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::create_directories(dir_);
        EVP_PKEY* ca_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        X509* ca = make_cert(ca_key, "Korvane test CA", nullptr, nullptr, true, 1);
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        X509* cert = make_cert(key, "127.0.0.1", ca, ca_key, false, 2);
        // Only the CA reaches disk, for clients to trust; the leaf certificate and key are loaded
        // into the TLS context from memory.
        std::ofstream(ca_file()) << pem_of(ca);
        std::string chain = pem_of(cert), key_pem = pem_of(key);
        context_.use_certificate_chain(boost::asio::buffer(chain));
        context_.use_private_key(boost::asio::buffer(key_pem), ssl::context::pem);
        X509_free(cert);
        X509_free(ca);
        EVP_PKEY_free(key);
        EVP_PKEY_free(ca_key);

        acceptor_.open(tcp::v4());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        // Port 0 lets the system choose a free port, which is read back into port_.
        acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        // The thread starts only after the acceptor is listening and port_ is known.
        thread_ = std::thread([this] { serve(); });
    }
    // NOLINTNEXTLINE(bugprone-exception-escape): only stopping threads throws; ending then is right
    ~TlsServer() {
        // Set before the poke, so the accept it wakes sees stopping_ and the loop ends; join still
        // waits for any connection being handled, including a hang held until its client closes.
        stopping_ = true;
        boost::system::error_code ignored;
        // Wake the accept loop with one connection of our own.
        tcp::socket poke(io_);
        poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ignored);
        thread_.join();
        std::error_code kept;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(dir_, kept);
    }

    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
    // Returns a copy under the lock, since the server thread appends while tests read.
    std::vector<Recorded> requests() {
        std::lock_guard lock(mutex_);
        return recorded_;
    }

private:
    // Connections are handled one at a time on the server thread; an accept error simply loops
    // again unless stopping.
    void serve() {
        while (!stopping_) {
            tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec || stopping_) continue;
            handle(std::move(socket));
        }
    }

    // One request per connection: handshake, read, record, answer, TLS shutdown. A failed
    // handshake or read drops the connection without recording anything.
    void handle(tcp::socket socket) {
        boost::beast::ssl_stream<tcp::socket> stream(std::move(socket), context_);
        boost::system::error_code ec;
        stream.handshake(ssl::stream_base::server, ec);
        if (ec) return;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(stream, buffer, request, ec);
        if (ec) return;
        Recorded r;
        r.method = std::string(request.method_string());
        r.target = std::string(request.target());
        r.body = request.body();
        for (const auto& field : request) {
            std::string name(field.name_string());
            // The unsigned char cast keeps tolower defined for bytes above 127.
            for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            r.headers[name] = std::string(field.value());
            r.header_order.push_back(name);
        }
        {
            std::lock_guard lock(mutex_);
            // The request is recorded before the handler runs, so a test can see it even when the
            // answer hangs.
            recorded_.push_back(r);
        }
        Scripted answer = handler_(r);
        if (answer.hang) {
            // Hold the connection open without answering until the client gives up.
            char byte;
            // Blocks until the client sends a byte or closes; meanwhile the server accepts no
            // other connection.
            stream.next_layer().read_some(boost::asio::buffer(&byte, 1), ec);
            return;
        }
        // 11 is HTTP/1.1.
        http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
        for (const auto& [name, value] : answer.headers) response.set(name, value);
        // Set after the scripted headers, so this replaces any scripted Content-Type.
        response.set(http::field::content_type, "application/json");
        // A 204 or 304 reply never carries a body.
        if (answer.status != 204 && answer.status != 304) response.body() = answer.body;
        // prepare_payload sets Content-Length from the body.
        response.prepare_payload();
        http::write(stream, response, ec);
        stream.shutdown(ec);
    }

    Handler handler_;
    // io_ must be declared before acceptor_, whose initializer uses it.
    boost::asio::io_context io_;
    ssl::context context_;
    tcp::acceptor acceptor_{io_};
    unsigned short port_ = 0;
    std::thread thread_;
    // Atomic because the destructor's thread writes it while the server thread reads it.
    std::atomic<bool> stopping_{false};
    // Guards recorded_ only.
    std::mutex mutex_;
    std::vector<Recorded> recorded_;
    std::filesystem::path dir_;
};

}  // namespace korvane::phone::testing
