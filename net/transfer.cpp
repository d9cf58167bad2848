#include "net/transfer.hpp"

#include <curl/curl.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "bwd/settings.hpp"
#include "net/download.hpp"
#include "platform/platform.hpp"

namespace bwd {
namespace {

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

// One easy handle per thread, made on the thread's first request and reset (not
// recreated) between requests, so that its connection cache lets the thread's
// consecutive requests reuse their connections and TLS sessions. A thread whose
// handle could not be made keeps the null handle: every request there fails.
CURL* threadHandle() {
    struct Handle {
        CurlPtr curl{curl_easy_init()};
    };
    thread_local Handle handle;
    return handle.curl.get();
}

// Every socket libcurl holds open, with the thread whose handle owns it, so that
// another thread can interrupt that thread's transfers. Opening and closing go
// through the registry under its mutex, so a descriptor is never shut down after
// libcurl closed it and the number went to someone else.
struct SocketRegistry {
    std::mutex mutex;
    std::unordered_map<curl_socket_t, std::thread::id> owners;
};

SocketRegistry& sockets() {
    static SocketRegistry registry;
    return registry;
}

curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
    // Close-on-exec: a started game must not inherit the updater's connections.
    const curl_socket_t fd = os::openSocket(address->family, address->socktype, address->protocol);
    if (fd == CURL_SOCKET_BAD) return fd;
    std::lock_guard lock(sockets().mutex);
    sockets().owners[fd] = std::this_thread::get_id();
    return fd;
}

int closeSocket(void*, curl_socket_t fd) {
    std::lock_guard lock(sockets().mutex);
    sockets().owners.erase(fd);
    return ::close(fd);
}

constexpr auto reportInterval = std::chrono::milliseconds(50);

bool equalsIgnoringCase(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower[i]) return false;
    }
    return true;
}

// Only a body that is the requested bytes is stored: the whole content for a
// request from the start, or the rest of it from exactly where the file ends for a
// resumed one. Anything else (an error or redirect page, a 204's body, a range the
// server chose to start elsewhere) would be written where the content belongs.
bool wanted(const Transfer& transfer) {
    if (transfer.status == 200) return transfer.offset == 0;
    if (transfer.status == 206) return transfer.rangeStart == transfer.offset;
    return false;
}

std::size_t receive(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (!wanted(transfer)) return 0;
    if (transfer.limit < transfer.received || n > transfer.limit - transfer.received) return 0;
    try {
        if (transfer.out) {
            transfer.out->write(data, static_cast<std::streamsize>(n));
            if (!*transfer.out) return 0;
        } else {
            transfer.body.append(data, n);
        }
    } catch (...) {
        // Nothing may unwind through libcurl; refusing the bytes ends the request
        // with a write error, which the caller handles like any failed transfer.
        return 0;
    }
    transfer.received += n;
    return n;
}

// The start N of a Content-Range value "bytes N-M/T".
std::optional<std::uint64_t> rangeStartOf(std::string_view value) {
    const auto first = value.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::nullopt;
    value.remove_prefix(first);
    if (value.size() < 6 || !equalsIgnoringCase(value.substr(0, 6), "bytes ")) return std::nullopt;
    value.remove_prefix(6);
    std::uint64_t start = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), start);
    if (ec != std::errc() || end == value.data() + value.size() || *end != '-') return std::nullopt;
    return start;
}

std::size_t header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    // The latest status line rules, so an interim answer (100 Continue) is replaced
    // by the final one, with none of its headers, before any body byte arrives.
    if (line.substr(0, 5) == "HTTP/") {
        transfer.rangeStart.reset();
        const auto space = line.find(' ');
        if (space != std::string_view::npos) {
            long status = 0;
            auto [ptr, ec] = std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
            if (ec == std::errc()) transfer.status = status;
        }
        return n;
    }
    constexpr std::string_view contentRange = "content-range:";
    if (line.size() > contentRange.size() && equalsIgnoringCase(line.substr(0, contentRange.size()), contentRange))
        transfer.rangeStart = rangeStartOf(line.substr(contentRange.size()));
    return n;
}

int tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (!transfer.onStatus && !transfer.onBytes) return 0;
    const auto now = std::chrono::steady_clock::now();
    if (now - transfer.lastTick < reportInterval) return 0;
    transfer.lastTick = now;
    try {
        const std::uint64_t position = transfer.offset + transfer.received;
        if (transfer.onBytes) transfer.onBytes(position);
        if (transfer.onStatus) {
            if (transfer.out)
                transfer.onStatus(downloading(position, transfer.limit + transfer.offset));
            else
                transfer.onStatus(std::string("Fetching update details..."));
        }
    } catch (...) {
        // A sink cancels by throwing (the window's Escape). Nothing may unwind through
        // libcurl: the transfer is aborted and fetch rethrows the same exception, kind
        // and all, once libcurl has returned.
        transfer.error = std::current_exception();
        return 1;
    }
    return 0;
}

}  // namespace

bool connectionLost(int result, long status) {
    // A server error says the service is there but cannot answer now: as good a
    // reason to wait as a connection that never came or broke off.
    if (status >= 500 && status <= 599) return true;
    switch (static_cast<CURLcode>(result)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
        return true;
    default:
        return false;
    }
}

TransferLimits transferLimits(long timeoutMs) {
    return {timeoutMs != 0 ? timeoutMs : 10000L, timeoutMs, 1024L, 30L};
}

int fetch(const std::string& url, Transfer& transfer, long timeoutMs) {
    if (url.rfind("https://", 0) != 0) throw std::runtime_error("Updates require HTTPS.");
    CURL* curl = threadHandle();
    if (!curl) throw std::runtime_error("Cannot initialize downloader.");
    curl_easy_reset(curl);

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (transfer.headOnly) curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    const TransferLimits limits = transferLimits(timeoutMs);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limits.timeoutMs);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytesPerSecond);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSeconds);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "bwd-updater/1");
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
    const std::string bundle = !transfer.caBundle.empty() ? transfer.caBundle : std::string(settings::caBundle);
    if (!bundle.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, bundle.c_str());
    // A large body is read in larger pieces than libcurl's 16 KiB default: fewer
    // trips through the callbacks. Small ones keep the default buffer, which the
    // handle then does not have to reallocate for every request.
    if (transfer.limit >= 1048576) curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 524288L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, receive);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, tick);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    if (transfer.offset != 0)
        curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(transfer.offset));

    // libcurl makes a socket pair per handle for itself without close-on-exec; a
    // started program never inherits it because `process` closes every descriptor
    // above the standard streams before exec.
    const CURLcode result = curl_easy_perform(curl);

    long status = 0;
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) transfer.status = status;
    char* location = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
        transfer.location = location;
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK)
        transfer.contentLength = length;

    if (transfer.error) std::rethrow_exception(transfer.error);
    return static_cast<int>(result);
}

std::string get(const std::string& url, long timeoutMs, std::uint64_t maxBytes, const TextProgress& onStatus,
                bool notFoundMeansNoUpdate) {
    // A lost connection (no answer, a cut, a server error, an edge whose store is
    // down) is asked again after the short pauses of a download (1 s, 2 s, 4 s), as
    // long as the caller's time allows: the player hears "unavailable" only when the
    // service stayed away. The pause is waited in steps that report the status, so
    // that a sink can cancel it.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (int failures = 1;; ++failures) {
        long left = timeoutMs;
        if (timeoutMs > 0) {
            left = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (left <= 0) break;
        }
        Transfer transfer;
        transfer.contentLength = -1;
        transfer.lastTick = Clock::now();
        transfer.limit = maxBytes;
        transfer.onStatus = onStatus;
        const int result = fetch(url, transfer, left);
        // Before the result test: the refused 404 body makes the result a write error.
        if (notFoundMeansNoUpdate && transfer.status == 404) throw NoPublishedUpdate("No updates published yet.");
        if (result == 0 && transfer.status == 200) return std::move(transfer.body);
        const Retry retry = retryAfter(failures, 0, connectionLost(result, transfer.status));
        if (!connectionLost(result, transfer.status) || !retry.again || retry.countdown) break;
        if (timeoutMs > 0 && Clock::now() + retry.steps * retryStep >= deadline) break;
        for (int step = 0; step < retry.steps; ++step) {
            if (onStatus) onStatus(std::string("Fetching update details..."));
            std::this_thread::sleep_for(retryStep);
        }
    }
    throw Failure(FailureKind::ServiceUnavailable,
                  "The update server is unavailable. Your installed game is ready to play.");
}

void interruptTransfers(const std::vector<std::thread::id>& threads) {
    std::lock_guard lock(sockets().mutex);
    for (const auto& [fd, owner] : sockets().owners) {
        if (std::find(threads.begin(), threads.end(), owner) != threads.end()) ::shutdown(fd, SHUT_RDWR);
    }
}


}  // namespace bwd
