/*
 * Follows the game's download link by hand, one header-only request per hop, until the expected
 * archive address answers with the expected size. Each redirect target returns to the top of the
 * loop, where it must pass the address checks before it is requested. The result is only an
 * address; no image bytes are fetched.
 */
#include <bwd/settings.hpp>
#include <cstdio>
#include <stdexcept>

#include "core/failure.hpp"
#include "install/catalog.hpp"
#include "net/transfer.hpp"

namespace bwd {

namespace {

// Counts the first request too, so at most three redirects are followed and a fourth one throws.
constexpr int maxRequests = 4;
constexpr long requestTimeoutMs = 10000;

[[noreturn]] void serverUnavailable() {
    throw Failure(FailureKind::ServiceUnavailable, "The game download server is unavailable. Please try again.");
}

}  // namespace

std::string resolveDownload(std::string url, const std::string& archiveUrl, std::uint64_t size,
                            const TextProgress& onStatus) {
    const std::string start = url;
    for (int request = 1;; ++request) {
        // Only the link itself, its folder form and the one archive address may be
        // visited: anything else is a download this launcher cannot verify.
        if (url != start && url != start + "/" && url != archiveUrl)
            throw std::runtime_error("The download link points to a new release. Please get the latest launcher from " +
                                     std::string(settings::webHost) + ".");
        // An allowed address without TLS is a server fault, not a new release.
        if (url.rfind("https://", 0) != 0) serverUnavailable();

        // Made anew for each hop, so no status or location of the previous answer carries over.
        Transfer transfer;
        transfer.headOnly = true;
        transfer.onStatus = onStatus;
        if (fetch(url, transfer, requestTimeoutMs) != 0) serverUnavailable();

        switch (transfer.status) {
        case 200:
            // A 200 from the link itself is refused too. The sign is tested before the cast,
            // because -1 would become a huge unsigned size.
            if (url != archiveUrl || transfer.contentLength < 0 ||
                static_cast<std::uint64_t>(transfer.contentLength) != size)
                throw std::runtime_error("The game download differs from this launcher's verified release.");
            return url;
        case 301:
        case 302:
        case 303:
        case 307:
        case 308:
            if (transfer.location.empty()) throw std::runtime_error("The game download link is incomplete.");
            url = transfer.location;
            break;
        default:
            serverUnavailable();
        }
        if (request == maxRequests) throw std::runtime_error("The game download link redirects too many times.");
    }
}

// Divides by 2^30 and keeps one decimal: 1610612736 bytes give "1.5".
std::string gibibytes(std::uint64_t bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1073741824.0);
    return text;
}

}  // namespace bwd
