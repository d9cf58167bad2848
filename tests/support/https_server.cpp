/*
 * Answers HTTPS requests on loopback with whatever a test's handler returns, including late, slow,
 * cut or stalled replies. The constructor loads a certificate, listens and starts an accept
 * thread, which gives each connection its own thread. That thread reads a request, logs it, calls
 * the current handler and sends the reply, until either side ends the connection. One mutex guards
 * the handler, the log and the socket and thread lists, while an atomic flag and an eventfd tell
 * sleeping threads to stop. The destructor sets both, shuts the open sockets down and joins the
 * threads before the state they use goes away.
 */
#include "support/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/unique_fd.hpp"

namespace bwd::testing {
namespace fs = std::filesystem;

namespace {

const fs::path serviceDir = BWD_SERVICE_DIR;

// The certificates of the local update service, made once per checkout; several
// test processes may ask at once, which the script's own lock serialises.
void ensureCertificates() {
    static std::once_flag once;
    // If the lambda throws, the flag stays unset, so the next server in this process tries again.
    std::call_once(once, [] {
        if (fs::exists(serviceDir / "ca.crt") && fs::exists(serviceDir / "server.crt")) return;
        const std::string command = std::string("'") + BWD_SERVICE_SCRIPT + "' certs";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot make the service certificates");
    });
}

std::string lower(std::string text) {
    // std::tolower is undefined for negative values, which a plain char above 0x7f can be, hence
    // the unsigned parameter.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 404: return "Not Found";
        case 416: return "Range Not Satisfiable";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

struct SslCtxDeleter {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

// unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileDeleter {
    void operator()(FILE* file) const { std::fclose(file); }
};

KeyPtr newKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) throw std::runtime_error("cannot make a test key");
    return key;
}

// A certificate for `key` named `name`, with `altName` ("IP:..." or "DNS:...") as
// its subject alternative name when set, signed by `issuerKey` as `issuer` (self
// signed when issuer is null).
CertPtr newCertificate(EVP_PKEY* key, const std::string& name, const std::string& altName, bool authority,
                       X509* issuer, EVP_PKEY* issuerKey) {
    CertPtr cert(X509_new());
    if (!cert) throw std::runtime_error("cannot make a test certificate");
    // The version field counts from zero: 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);
    // Shared by all calls, so certificates made in one process get different serials (1000, 1001,
    // ...) even when threads make them at once.
    static std::atomic<long> serial{1000};
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // Valid from an hour ago until a day from now, so a slightly slow clock does not find it not
    // yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                               -1, 0);
    // Without an issuer the certificate names itself here and is signed with issuerKey or, when
    // that is null, its own key below.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    std::vector<std::pair<int, std::string>> extensions = {
        {NID_basic_constraints, authority ? "critical,CA:TRUE" : "CA:FALSE"}};
    if (authority) extensions.push_back({NID_key_usage, "critical,keyCertSign,cRLSign"});
    if (!altName.empty()) extensions.push_back({NID_subject_alt_name, altName});
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
        if (!extension || X509_add_ext(cert.get(), extension, -1) != 1)
            throw std::runtime_error("cannot make a test certificate");
        // X509_add_ext stores a copy, so this one is still ours to free.
        X509_EXTENSION_free(extension);
    }
    // Signing comes last because the signature covers every field and extension set above.
    if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0)
        throw std::runtime_error("cannot sign a test certificate");
    return cert;
}

// Loads the certificate and key the server presents for `identity` into `ctx`.
void presentIdentity(SSL_CTX* ctx, ServerIdentity identity) {
    if (identity == ServerIdentity::Service) {
        if (SSL_CTX_use_certificate_chain_file(ctx, (serviceDir / "server.crt").c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, (serviceDir / "server.key").c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("cannot load the service certificate");
        return;
    }
    KeyPtr authorityKey;
    CertPtr authority;
    if (identity == ServerIdentity::OtherAuthority) {
        authorityKey = newKey();
        authority = newCertificate(authorityKey.get(), "Unknown Test Authority", "", /*authority=*/true, nullptr,
                                   nullptr);
    } else {
        std::unique_ptr<FILE, FileDeleter> keyFile(std::fopen((serviceDir / "ca.key").c_str(), "r"));
        std::unique_ptr<FILE, FileDeleter> certFile(std::fopen((serviceDir / "ca.crt").c_str(), "r"));
        if (keyFile) authorityKey.reset(PEM_read_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr));
        if (certFile) authority.reset(PEM_read_X509(certFile.get(), nullptr, nullptr, nullptr));
        if (!authorityKey || !authority) throw std::runtime_error("cannot load the service authority");
    }
    const bool otherHost = identity == ServerIdentity::OtherHost;
    const std::string name = otherHost ? "updates.example" : "127.0.0.1";
    KeyPtr key = newKey();
    CertPtr cert = newCertificate(key.get(), name, otherHost ? "DNS:updates.example" : "IP:127.0.0.1",
                                  /*authority=*/false, authority.get(), authorityKey.get());
    // The context takes its own references to the certificates and the key, so the local pointers
    // may release theirs on return.
    if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_add1_chain_cert(ctx, authority.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key.get()) != 1)
        throw std::runtime_error("cannot present the test certificate");
}

}  // namespace

// Everything the threads use. They hold it by plain pointer or reference, so it must outlive them:
// the destructor joins them before its shared pointer lets go.
struct HttpsServer::State {
    std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx;
    UniqueFd listener;
    UniqueFd wake;  // eventfd: readable once the server stops
    std::uint16_t port = 0;
    // Read without the mutex by loops and waits, and set once, by the destructor.
    std::atomic<bool> stopping{false};

    mutable std::mutex mutex;  // guards everything below
    Handler handler;
    std::vector<HttpRequest> requests;
    std::vector<int> openSockets;
    std::vector<std::thread> threads;
    // Raised as soon as a socket is accepted, before its handshake.
    int accepted = 0;

    // Sleeps up to ms; false when the server stops meanwhile.
    bool pause(int ms) {
        // Zero from poll means the whole time passed without the eventfd becoming readable.
        pollfd p{wake.get(), POLLIN, 0};
        return ::poll(&p, 1, ms) == 0 && !stopping.load();
    }

    void acceptLoop() {
        while (!stopping.load()) {
            pollfd p[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[1].revents || stopping.load()) return;
            const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard lock(mutex);
            // Checked again under the mutex. The destructor sets the flag before it takes the
            // mutex, so a new socket is either listed in time to be shut down there or closed
            // right here.
            if (stopping.load()) {
                ::close(fd);
                return;
            }
            ++accepted;
            openSockets.push_back(fd);
            // A finished thread stays in the list until the destructor joins it.
            threads.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Removal and close happen under one lock. Otherwise the destructor could shut down a
    // descriptor number that had already been closed and reused.
    void forget(int fd) {
        std::lock_guard lock(mutex);
        openSockets.erase(std::remove(openSockets.begin(), openSockets.end(), fd), openSockets.end());
        ::close(fd);
    }

    void serve(int fd) {
        std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx.get()));
        // A failed handshake, such as from a client that refuses the certificate, goes straight to
        // the cleanup and leaves no request in the log.
        if (ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1) {
            // Lives as long as the connection, because one read may bring the start of the next
            // request too.
            std::string buffer;
            while (!stopping.load() && answer(ssl.get(), fd, buffer)) {
            }
        }
        // Freed while the descriptor is still open. SSL_set_fd does not hand over ownership, so
        // forget has to close the socket.
        ssl.reset();
        forget(fd);
    }

    static bool sendAll(SSL* ssl, const char* data, std::size_t size) {
        while (size > 0) {
            // SSL_write takes an int length, so larger data goes out in pieces of at most 1 MiB.
            const int n = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads one request and answers it; false when the connection must end.
    bool answer(SSL* ssl, int fd, std::string& buffer) {
        std::size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            char chunk[4096];
            const int n = SSL_read(ssl, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        const std::string head = buffer.substr(0, end);
        // Drops the head and the four bytes that end it. Request bodies are not read: whatever
        // follows counts as the next request.
        buffer.erase(0, end + 4);

        HttpRequest request;
        std::size_t lineEnd = head.find("\r\n");
        const std::string first = head.substr(0, lineEnd);
        // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 6 - 3 - 1 = 2
        // characters from position 4.
        const auto space1 = first.find(' ');
        const auto space2 = first.find(' ', space1 + 1);
        request.method = first.substr(0, space1);
        request.path = first.substr(space1 + 1, space2 - space1 - 1);
        while (lineEnd != std::string::npos) {
            const std::size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            // The last header line has no line break of its own, since the head was cut before the
            // blank line; it runs to the end.
            const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            // A value of nothing but spaces becomes empty, because erasing npos characters clears
            // the string.
            value.erase(0, value.find_first_not_of(' '));
            // A repeated header replaces the earlier value.
            request.headers[lower(line.substr(0, colon))] = value;
        }
        if (auto range = request.headers.find("range"); range != request.headers.end()) {
            const std::string& value = range->second;
            std::uint64_t start = 0;
            if (value.rfind("bytes=", 0) == 0) {
                // Parsing stops at the first non-digit: "bytes=500-" and "bytes=500-999" both give
                // 500, the end being ignored. "bytes=-500" has no leading digit and leaves
                // rangeStart unset.
                auto [ptr, ec] = std::from_chars(value.data() + 6, value.data() + value.size(), start);
                if (ec == std::errc()) request.rangeStart = start;
            }
        }

        Handler current;
        {
            // The request is logged before the handler runs, so it shows up even when the reply
            // hangs up. The handler is copied and called outside the lock, so a slow one does not
            // block other connections and it may call back into the server.
            std::lock_guard lock(mutex);
            requests.push_back(request);
            current = handler;
        }
        const HttpReply reply = current ? current(request) : HttpReply(404);
        if (reply.hangUp) return false;
        if (reply.delayMs > 0 && !pause(reply.delayMs)) return false;

        const bool head_ = request.method == "HEAD";
        // Without a length only the end of the connection marks the end of the body, and a
        // truncated body has to end in a drop, so neither can be kept alive.
        const bool closeAfter = !reply.contentLength || reply.truncateAfter != HttpReply::all ||
                                lower(request.headers["connection"]) == "close";
        std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
        // Gives the full body size even when less will be sent: with 100 bytes and truncateAfter
        // 40 the client is told 100 and gets 40, which is how it can notice the loss.
        if (reply.contentLength) response += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        for (const auto& [name, value] : reply.headers) response += name + ": " + value + "\r\n";
        if (closeAfter) response += "Connection: close\r\n";
        response += "\r\n";
        if (!sendAll(ssl, response.data(), response.size())) return false;
        // A HEAD answer has the headers of the full reply but no body, so pacing, stalls and cuts
        // do not apply.
        if (head_) return !closeAfter;

        // An unset limit is the largest size_t and so never wins the minimum.
        const std::size_t limit = std::min({reply.body.size(), reply.truncateAfter, reply.stallAfter});
        std::size_t sent = 0;
        // Pacing sends a twentieth of the rate every 50 ms: 1000 bytes per second becomes 50 bytes
        // per step. The minimum of 1 keeps the loop moving at very low rates.
        const std::size_t step =
            reply.bytesPerSecond ? std::max<std::size_t>(1, reply.bytesPerSecond / 20) : std::size_t(1) << 20;
        while (sent < limit) {
            const std::size_t n = std::min(step, limit - sent);
            if (!sendAll(ssl, reply.body.data() + sent, n)) return false;
            sent += n;
            // No pause follows the last piece, so the end of the body is not delayed.
            if (reply.bytesPerSecond && sent < limit && !pause(50)) return false;
        }
        if (reply.stallAfter != HttpReply::all && reply.stallAfter < reply.body.size()) {
            // Hold the connection silently until the client hangs up or the server stops.
            pollfd p[2] = {{fd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
            while (::poll(p, 2, -1) < 0 && errno == EINTR) {
            }
            return false;
        }
        if (closeAfter) {
            // A truncated body ends with a dropped connection, not a TLS goodbye.
            if (reply.truncateAfter == HttpReply::all) SSL_shutdown(ssl);
            return false;
        }
        return true;
    }
};

HttpsServer::HttpsServer(Handler handler, ServerIdentity identity) : state_(std::make_shared<State>()) {
    // Has to come before presentIdentity, which reads the files this makes.
    ensureCertificates();
    // A client that goes away mid-answer must not kill the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    State& s = *state_;
    s.handler = std::move(handler);
    s.ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!s.ctx) throw std::runtime_error("cannot make a TLS context");
    presentIdentity(s.ctx.get(), identity);

    s.listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays zero, which lets the system pick a free one; getsockname then reads the
    // choice back into the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!s.listener || ::bind(s.listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s.listener.get(), 64) != 0 ||
        ::getsockname(s.listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on loopback");
    s.port = ntohs(address.sin_port);
    s.wake = UniqueFd(::eventfd(0, EFD_CLOEXEC));
    // Held while the accept thread is stored, since that thread adds to the same vector as soon as
    // a client connects. It starts last because a constructor that throws never runs the
    // destructor that would join it.
    std::lock_guard lock(s.mutex);
    s.threads.emplace_back([&s] { s.acceptLoop(); });
}

HttpsServer::~HttpsServer() {
    State& s = *state_;
    s.stopping.store(true);
    const std::uint64_t one = 1;
    // Nothing reads the eventfd, so this one write keeps it readable and wakes every thread that
    // polls it, now or later.
    [[maybe_unused]] auto written = ::write(s.wake.get(), &one, sizeof one);
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(s.mutex);
        // Unblocks connection threads waiting in a read or write.
        for (int fd : s.openSockets) ::shutdown(fd, SHUT_RDWR);
        threads.swap(s.threads);
    }
    // Joined with the mutex released, because a connection thread needs it in forget before it can
    // finish.
    for (auto& thread : threads) thread.join();
    // Threads started after the swap saw `stopping` and closed their socket at once.
    std::lock_guard lock(s.mutex);
    for (auto& thread : s.threads) thread.join();
}

std::string HttpsServer::url() const { return "https://127.0.0.1:" + std::to_string(state_->port); }

std::uint16_t HttpsServer::port() const { return state_->port; }

// A request that has already copied the old handler is still answered by it.
void HttpsServer::setHandler(Handler handler) {
    std::lock_guard lock(state_->mutex);
    state_->handler = std::move(handler);
}

// Returns a copy, so the caller can look through it while connections keep adding requests.
std::vector<HttpRequest> HttpsServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

int HttpsServer::connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->accepted;
}

HttpReply fileReply(const HttpRequest& request, const std::string& content) {
    HttpReply reply;
    if (!request.rangeStart) {
        reply.body = content;
        return reply;
    }
    const std::uint64_t start = *request.rangeStart;
    if (start >= content.size()) {
        reply.status = 416;
        reply.headers.push_back({"Content-Range", "bytes */" + std::to_string(content.size())});
        return reply;
    }
    return rangeReply(content, start);
}

// The start should lie inside the content; past its end substr throws std::out_of_range. Ten bytes
// from 4 on give "bytes 4-9/10", the second number being the last position, not a count.
HttpReply rangeReply(const std::string& content, std::uint64_t start, const std::string& header) {
    HttpReply reply{206, content.substr(start)};
    reply.headers.push_back({header, "bytes " + std::to_string(start) + "-" + std::to_string(content.size() - 1) +
                                         "/" + std::to_string(content.size())});
    return reply;
}

HttpReply redirectReply(int status, const std::string& location) {
    HttpReply reply;
    reply.status = status;
    reply.headers.push_back({"Location", location});
    return reply;
}

}  // namespace bwd::testing
