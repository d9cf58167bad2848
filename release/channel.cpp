/*
 * Fetches the update service's signed channel document and decides whether this installation may
 * take the release it names. checkChannel downloads the envelope, obtains the accepted release
 * keys, and passes both through verifiedChannel to checkedChannel, which applies the rules to the
 * decoded JSON. Each refusal is an exception, so a returned document has passed every step. The
 * state folder's installed.json supplies the lower bound for the sequence and is only read here.
 */
#include "release/channel.hpp"

#include <bwd/settings.hpp>
#include <stdexcept>

#include "core/locations.hpp"
#include "fs/hash.hpp"
#include "net/transfer.hpp"
#include "release/envelope.hpp"
#include "release/freshness.hpp"
#include "release/key_document.hpp"
#include "release/json_number.hpp"
#include "release/manifest.hpp"
#include "release/version.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

void checkCompatibility(const nlohmann::json& channel) {
    const nlohmann::json& schema = channel.at("schema");
    // Platform and architecture are compared as JSON values, so a member of another type counts as
    // a mismatch; a missing member raises at()'s own exception instead.
    if ((schema != plainFormat && schema != storedFormat) || channel.at("protocol") != 1 ||
        channel.at("platform") != nlohmann::json(platform) ||
        channel.at("architecture") != nlohmann::json(architecture))
        throw std::runtime_error("Incompatible update channel.");
}

void checkSequenceAndIdentity(const nlohmann::json& channel) {
    if (!isUnsignedInteger(channel.at("sequence"))) throw std::runtime_error("Invalid update sequence.");
    if (!isLowerHex(channel.at("revision").get<std::string>(), 40) ||
        !isLowerHex(channel.at("manifest").get<std::string>(), 64) || !channel.at("version").is_string())
        throw std::runtime_error("Invalid release identity.");
}

}  // namespace

std::string channelUrl(std::string_view serviceUrl) {
    return std::string(serviceUrl) + "/updates/" + std::string(platform) + "/latest.json";
}

void checkChannelDocument(const nlohmann::json& channel) {
    checkCompatibility(channel);
    // The result is dropped: the call matters only for the exception a malformed version raises.
    versionParts(channel.at("minimum_os").get<std::string>());
    checkSequenceAndIdentity(channel);
    channelExpiry(channel);
}

nlohmann::json verifiedChannel(std::string body, const fs::path& stateFolder, std::string_view key) {
    // The signature is verified before the payload is parsed, so the checks run on signed content
    // only.
    return checkedChannel(envelope(std::move(body), key), stateFolder);
}

nlohmann::json verifiedChannel(std::string body, const fs::path& stateFolder, const ReleaseKeys& keys) {
    // The keys are tried in turn and one match is enough; a list without a well-formed key refuses
    // every envelope.
    return checkedChannel(envelope(std::move(body), keys), stateFolder);
}

nlohmann::json checkedChannel(nlohmann::json channel, const fs::path& stateFolder) {
    checkCompatibility(channel);
    compatibleOS(channel.at("minimum_os").get<std::string>());
    // Must precede the sequence comparison below: get<std::uint64_t>() would silently convert a
    // negative or fractional number.
    checkSequenceAndIdentity(channel);

    // Downgrade protection: a replayed older channel must not take the installation back.
    const fs::path installed = stateFolder / "installed.json";
    // symlink_status does not follow links, so a dangling link still counts as a record instead of
    // passing for a first installation, which has no lower bound.
    if (fs::exists(fs::symlink_status(installed))) {
        const auto installedSequence = nlohmann::json::parse(read(installed)).at("sequence").get<std::uint64_t>();
        // Equal sequences pass: with 7 installed, 6 is refused while 7 and 8 go on.
        if (channel.at("sequence").get<std::uint64_t>() < installedSequence)
            throw std::runtime_error("An older update channel was rejected.");
    }
    checkFreshness(channel, utcNow());
    return channel;
}

nlohmann::json checkChannel(const fs::path& stateFolder, long timeoutMs, const TextProgress& progress) {
    return checkChannel(settings::serviceUrl, stateFolder, timeoutMs, progress);
}

nlohmann::json checkChannel(std::string_view serviceUrl, const fs::path& stateFolder, long timeoutMs,
                            const TextProgress& progress) {
    std::string body =
        get(channelUrl(serviceUrl), timeoutMs, maxChannelBytes, progress, /*notFoundMeansNoUpdate=*/true);
    // The channel first: an unpublished service has no key document either. Then the
    // keys that may sign it, which the manifest and the seal are judged by too.
    const AcceptedKeys accepted = checkKeyDocument(serviceUrl, stateFolder, timeoutMs, progress);
    nlohmann::json channel = verifiedChannel(std::move(body), stateFolder, accepted.keys);
    // Only a check that passed as a whole leaves a trace.
    keepKeyDocument(accepted, stateFolder);
    return channel;
}

}  // namespace bwd
