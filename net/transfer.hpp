#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/failure.hpp"
#include "fs/hash.hpp"

namespace bwd {

// The state of one HTTPS request: filled in by the caller, passed to `fetch`, read
// back afterwards. Lives for one request.
struct Transfer {
    // Response body when `out` is not set.
    std::string body;
    // What a progress sink threw; `fetch` rethrows it.
    std::exception_ptr error;
    // Redirect target of a 3xx answer (empty otherwise); redirects are never followed.
    std::string location;
    // HEAD-style request: no body is transferred.
    bool headOnly = false;
    // Content length as libcurl reports it; -1 when unknown.
    std::int64_t contentLength = -1;
    // Where body bytes go when set (not owned); otherwise they are appended to `body`.
    std::ostream* out = nullptr;
    // Body bytes accepted during this request.
    std::uint64_t received = 0;
    // Most body bytes this request may accept.
    std::uint64_t limit = 0;
    // Bytes already on disk: a non-zero offset asks for the rest with a range request.
    std::uint64_t offset = 0;
    // HTTP status of the latest status line, then libcurl's response code.
    long status = 0;
    // First byte of the answer's Content-Range ("bytes N-M/T"), when it has one.
    std::optional<std::uint64_t> rangeStart;
    // CA bundle to trust for this request instead of the build's (tools that check
    // another service than the one the build was made for).
    std::string caBundle;
    TextProgress onStatus;
    ByteProgress onBytes;
    // Time of the last progress report; the first report comes 50 ms after this.
    std::chrono::steady_clock::time_point lastTick = std::chrono::steady_clock::now();
};

// Thrown by `get` when the service has published nothing at that address yet.
class NoPublishedUpdate : public Failure {
public:
    explicit NoPublishedUpdate(const std::string& sentence) : Failure(FailureKind::NotPublished, sentence) {}
};

// The time and speed limits of a request given `timeoutMs` (0: no overall limit).
struct TransferLimits {
    // For the connection alone: the request's own limit, or 10 s without one.
    long connectTimeoutMs = 0;
    // For the whole request; 0: none.
    long timeoutMs = 0;
    // A request that averages below this many bytes a second for this long fails.
    long lowSpeedBytesPerSecond = 0;
    long lowSpeedSeconds = 0;

    bool operator==(const TransferLimits&) const = default;
};
TransferLimits transferLimits(long timeoutMs);

// Whether a request that ended with libcurl's `result` and the HTTP `status` lost
// its way to the service (no connection, a connection cut or timed out, a server
// error), as opposed to an answer that asking again will not change.
bool connectionLost(int result, long status);

// Performs one HTTPS request (GET, or HEAD with `headOnly`) on this thread's
// connection and returns libcurl's result code (0: success). `timeoutMs` bounds the
// whole request; 0 means no overall limit. Throws "Updates require HTTPS." for any
// other scheme, and rethrows what a progress sink threw.
int fetch(const std::string& url, Transfer& transfer, long timeoutMs);

// Fetches a small document into memory, at most `maxBytes` long. A lost connection
// (`connectionLost`) is tried again after a download's short pauses (1 s, 2 s,
// 4 s) while `timeoutMs` (the bound of the whole call; 0: none) allows. A 404
// throws NoPublishedUpdate when `notFoundMeansNoUpdate` is set; any other failure
// throws "The update server is unavailable. Your installed game is ready to play."
// (ServiceUnavailable).
std::string get(const std::string& url, long timeoutMs, std::uint64_t maxBytes, const TextProgress& onStatus,
                bool notFoundMeansNoUpdate);

// Ends at once the requests in progress on these threads: their connections are shut
// down, so a transfer waiting for data fails now instead of at libcurl's next
// progress call, which on a stalled connection is up to a second away.
void interruptTransfers(const std::vector<std::thread::id>& threads);

}  // namespace bwd
