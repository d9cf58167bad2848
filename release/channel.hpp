#pragma once

// The channel document of the update service: which release is current for this
// platform, and whether this computer and this installation may take it.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fs/hash.hpp"
#include "release/envelope.hpp"

namespace bwd {

// Largest channel envelope the service may send.
inline constexpr std::uint64_t maxChannelBytes = 65536;

// The channel's address on the update service at serviceUrl (an HTTPS origin, or
// a folder of one, without trailing slash).
std::string channelUrl(std::string_view serviceUrl);

// The checks of a channel document that do not depend on this computer or an
// installation: compatibility, a well-formed `minimum_os`, sequence and identity,
// and a well-formed `expires` when there is one (whether it has passed depends on
// the clock: checkFreshness).
void checkChannelDocument(const nlohmann::json& channel);

// Checks a channel envelope as received (signature with key, compatibility, the
// system's version, sequence, release identity, no step back behind the
// installed record in stateFolder, and not past its expiry) and returns the
// channel document. A channel past its expiry fails with kind OutOfDate.
nlohmann::json verifiedChannel(std::string body, const std::filesystem::path& stateFolder, std::string_view key);
// The same accepting a signature by any of the release keys the roots delegate.
nlohmann::json verifiedChannel(std::string body, const std::filesystem::path& stateFolder, const ReleaseKeys& keys);
// The checks after the signature, on a channel document already verified.
nlohmann::json checkedChannel(nlohmann::json channel, const std::filesystem::path& stateFolder);

// Fetches the channel from the update service and the key document beside it, and
// returns the channel checked against the release keys that document delegates
// (which the process trusts from then on: trustedReleaseKeys). An unpublished
// channel raises NoPublishedUpdate.
nlohmann::json checkChannel(const std::filesystem::path& stateFolder, long timeoutMs, const TextProgress& progress);
// The same against another service, as tools and tests publish to their own.
nlohmann::json checkChannel(std::string_view serviceUrl, const std::filesystem::path& stateFolder, long timeoutMs,
                            const TextProgress& progress);

}  // namespace bwd
