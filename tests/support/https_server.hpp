#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bwd::testing {

// One request as the test server received it.
struct HttpRequest {
    std::string method;  // "GET" or "HEAD"
    std::string path;    // the request target, such as "/updates/blobs/<digest>"
    // Header names in lower case.
    std::map<std::string, std::string> headers;
    // The N of "Range: bytes=N-" when the request asks to resume.
    std::optional<std::uint64_t> rangeStart;
};

// What the server answers, and how badly it behaves while doing so.
struct HttpReply {
    static constexpr std::size_t all = static_cast<std::size_t>(-1);

    HttpReply(int status = 200, std::string body = {}) : status(status), body(std::move(body)) {}

    int status = 200;
    std::string body;
    // Extra header lines, such as {"Location", "https://..."}.
    std::vector<std::pair<std::string, std::string>> headers;
    // False: no Content-Length; the body ends when the connection closes (for HEAD:
    // the answer carries no length at all).
    bool contentLength = true;
    // Waits this long before the status line.
    int delayMs = 0;
    // Sends only this many body bytes, then drops the connection (a truncated body).
    std::size_t truncateAfter = all;
    // Sends this many body bytes, then sends nothing more while keeping the
    // connection open until the client gives up or the server stops (a stall).
    std::size_t stallAfter = all;
    // Paces the body at this many bytes per second; 0 sends it at full speed.
    std::uint64_t bytesPerSecond = 0;
    // Reads the request and closes the connection without a word.
    bool hangUp = false;
};

// The certificate the server presents.
enum class ServerIdentity {
    // The local update service's: the program trusts it.
    Service,
    // Made for 127.0.0.1 by an authority the program does not know.
    OtherAuthority,
    // Made by the service's authority, but for another host name than 127.0.0.1.
    OtherHost,
};

// A real HTTPS server on a free loopback port for the cases the update service
// cannot produce: each request is answered by the test's handler, which may also
// ask for a slow, stalled, truncated or missing answer. It presents the local
// update service's server certificate (made by tools/service/service certs when
// missing), so the program's own trust setting accepts it, unless asked for another
// identity. Connections are kept
// alive between requests. The destructor stops it and joins all its threads.
class HttpsServer {
public:
    using Handler = std::function<HttpReply(const HttpRequest&)>;

    explicit HttpsServer(Handler handler, ServerIdentity identity = ServerIdentity::Service);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // "https://127.0.0.1:<port>"
    std::string url() const;
    std::uint16_t port() const;
    // Replaces the handler for the requests that follow.
    void setHandler(Handler handler);
    // Every request received so far, in order.
    std::vector<HttpRequest> requests() const;
    // Number of TLS connections accepted so far.
    int connections() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A file served as a static server does: 200 with the whole content, 206 with the
// rest from a range start inside it, 416 for a range start at or past its end.
HttpReply fileReply(const HttpRequest& request, const std::string& content);

// 206 with the content from `start` on and its Content-Range (`header` names that
// header), whatever range was asked for: also the answer of a server that
// starts elsewhere than asked.
HttpReply rangeReply(const std::string& content, std::uint64_t start, const std::string& header = "Content-Range");

// A redirect answer with a Location header.
HttpReply redirectReply(int status, const std::string& location);

}  // namespace bwd::testing
