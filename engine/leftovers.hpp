#pragma once

#include <filesystem>

namespace bwd {

// What switches leave behind in a state folder, and its removal. Both run only
// while the caller holds the installation's update lock, with no journal pending.

// Removes every "backup-<digits>" folder that the installed record does not name:
// only the named one can ever be restored. Nothing is removed without a readable
// record, while a journal is present, or when an entry is not a real folder (a
// link there is left alone, and nothing is followed). Never throws: a backup that
// cannot be removed now only takes space until the next switch or recovery, so the
// reason goes to standard error and the installation stays as it is.
void removeUnusedBackups(const std::filesystem::path& stateFolder);

// Removes the stage folders of an attempt that did not finish (cancelled, failed,
// or its installation gone), and the stage's record of its files. The caller has
// run recovery first, so no journal can still name one of them. A ready release
// whose record names it stays; a ready folder without its record, or a record
// without its folder, goes. Errors of the
// removal propagate.
void removeStages(const std::filesystem::path& stateFolder);

}  // namespace bwd
