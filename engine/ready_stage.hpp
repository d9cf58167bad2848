#pragma once

// A release staged beside the game while it ran, kept for the next start: the ready
// stage. Its folder is "ready.app" (or "ready") in the state folder, and its record,
// "ready.json" beside it, says which release it holds, which manifest listed it, the
// installed release it was built beside, and each staged file as the file system
// knew it when the stage was verified. Recovery and the removal of leftovers leave
// both alone: the folder is no stage name, and no journal ever names it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/journal.hpp"
#include "release/manifest.hpp"

namespace bwd {

struct ReadyRelease {
    std::string version;
    ReleaseStamp release;
    // The SHA-256 of the signed manifest, as the channel names it.
    std::string manifest;
    // The revision of the installed release the stage was built beside: the one it
    // replaces, whose saves it carries over.
    std::string from;
};

std::filesystem::path readyFolder(const std::filesystem::path& root, const std::filesystem::path& stateFolder);

// Makes the verified, durable stage at `staged` (what `stage` returned, its seal and
// identity checked) the ready release `header` of the manifest `manifestDigest`,
// built beside the installed revision `from`. A ready release kept before goes
// first. The record is the commit: a crash before it leaves a folder that
// `removeReadyLeftovers` removes.
void keepReady(const std::filesystem::path& root, const std::filesystem::path& stateFolder,
               const std::filesystem::path& staged, const std::vector<ManifestEntry>& files,
               const nlohmann::json& header, const std::string& manifestDigest, const std::string& from);

// The ready release of root, or nothing when none is kept (or its record is
// unreadable, or its folder gone: then what is left of it is removed).
std::optional<ReadyRelease> readyRelease(const std::filesystem::path& root, const std::filesystem::path& stateFolder);

// Whether the ready tree is still the one kept, for the manifest's entries: every
// staged file the very file recorded (device, inode, size, change and modification
// times), with the manifest's digest as the one its placing proved, and the links,
// folders and permission bits as listed. Reads no file's bytes. False (the reason on
// standard error) when anything differs or the record does not list these entries.
bool readyIntact(const std::filesystem::path& root, const std::filesystem::path& stateFolder,
                 const std::vector<ManifestEntry>& files);

// Moves the ready tree back to the stage folder and ends its record, so that
// `activate` switches it in as any verified stage; returns the stage folder. A crash
// in between leaves a stage and no record: the next start removes both as leftovers.
std::filesystem::path takeReady(const std::filesystem::path& root, const std::filesystem::path& stateFolder);

// Removes the ready release, record first.
void discardReady(const std::filesystem::path& root, const std::filesystem::path& stateFolder);

// Removes a ready folder that no record names, and a record whose folder is gone.
// Called with the stage leftovers; errors propagate as theirs do.
void removeReadyLeftovers(const std::filesystem::path& stateFolder);

}  // namespace bwd
