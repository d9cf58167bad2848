#include <bwd/settings.hpp>
#include <stdexcept>

#include "core/locations.hpp"
#include "fs/hash.hpp"
#include "fs/zstd.hpp"
#include "net/transfer.hpp"
#include "release/envelope.hpp"
#include "release/key_document.hpp"
#include "release/manifest.hpp"

namespace bwd {
using nlohmann::json;

namespace {

const std::string& manifestDigest(const json& channel) {
    const std::string& digest = channel.at("manifest").get_ref<const std::string&>();
    if (!isLowerHex(digest, 64)) throw std::runtime_error("Invalid manifest identity.");
    return digest;
}

// zstd level of a manifest's compressed form. A manifest is small beside the release
// it describes and is read by every launcher at every update, so it is worth the
// higher levels; past 12 the gain is under a percent for several times the time.
constexpr int manifestLevel = 12;

}  // namespace

std::optional<std::string> decodedManifest(std::string_view packed) {
    std::string body;
    const auto decoded = decompressBytes(packed, maxManifestBytes,
                                         [&body](const char* data, std::size_t size) { body.append(data, size); });
    if (!decoded) return std::nullopt;
    return body;
}

std::string compressedManifest(std::string_view envelope) {
    std::string packed;
    ZstdEncoder encoder(manifestLevel, envelope.size(),
                        [&packed](const char* data, std::size_t size) { packed.append(data, size); });
    encoder.add(envelope.data(), envelope.size());
    encoder.finish();
    return packed;
}

namespace {

template <typename Keys>
ReleaseManifest verifiedWith(std::string body, const json& channel, const Keys& keys) {
    // The digest is checked on the bytes exactly as received, before any signature work.
    if (sha256Hex(body) != manifestDigest(channel)) throw std::runtime_error("Manifest checksum mismatch.");
    ReleaseManifest manifest = readManifest(verifiedPayload(std::move(body), keys), platform, architecture);
    const json& header = manifest.header;
    for (const char* member :
         {"schema", "protocol", "platform", "architecture", "minimum_os", "sequence", "version", "revision"}) {
        if (header.at(member) != channel.at(member)) throw std::runtime_error("Release metadata mismatch.");
    }
    if (header.at("entrypoint") != json(launcher)) throw std::runtime_error("Unexpected game launcher.");
    return manifest;
}

}  // namespace

ReleaseManifest verifiedReleaseManifest(std::string body, const json& channel, std::string_view key) {
    return verifiedWith(std::move(body), channel, key);
}

ReleaseManifest verifiedReleaseManifest(std::string body, const json& channel, const ReleaseKeys& keys) {
    return verifiedWith(std::move(body), channel, keys);
}

json verifiedManifest(std::string body, const json& channel, std::string_view key) {
    return verifiedReleaseManifest(std::move(body), channel, key).toJson();
}

ReleaseManifest fetchManifest(const json& channel, const TextProgress& progress) {
    return fetchManifest(settings::serviceUrl, channel, progress);
}

ReleaseManifest fetchManifest(std::string_view serviceUrl, const json& channel, const TextProgress& progress) {
    const std::string url = std::string(serviceUrl) + "/updates/manifests/" + manifestDigest(channel);
    std::string body;
    try {
        const std::string packed = get(url + std::string(compressedManifestSuffix), 30000, maxManifestBytes, progress,
                                       /*notFoundMeansNoUpdate=*/true);
        // Bytes that do not decode are not the manifest the channel names, whatever
        // they are: the same refusal as a plain manifest with a byte changed.
        std::optional<std::string> decoded = decodedManifest(packed);
        if (!decoded) throw std::runtime_error("Manifest checksum mismatch.");
        body = std::move(*decoded);
    } catch (const NoPublishedUpdate&) {
        body = get(url, 30000, maxManifestBytes, progress, /*notFoundMeansNoUpdate=*/false);
    }
    return verifiedReleaseManifest(std::move(body), channel, trustedReleaseKeys());
}

}  // namespace bwd
