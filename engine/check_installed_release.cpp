#include "engine/check_installed_release.hpp"

#include "net/transfer.hpp"

namespace bwd {

int checkInstalledRelease(const std::string& installedRevision, const std::function<nlohmann::json()>& fetchChannel) {
    try {
        const nlohmann::json channel = fetchChannel();
        // Compared as JSON values: a revision that is not a string is simply another one.
        return channel.at("revision") == nlohmann::json(installedRevision) ? 0 : 1;
    } catch (const NoPublishedUpdate&) {
        return 2;
    } catch (...) {
        // Any failure of the check (network, signature, compatibility, a document
        // without a revision) means only that the answer is unknown.
        return 3;
    }
}

}  // namespace bwd
