#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "fs/hash.hpp"

namespace bwd {

// One job of `forEachFile`: works on file `index` and calls `step` after every
// 4 MiB it has read. `step` throws once the run is stopping, which ends the job.
using FileJob = std::function<void(std::size_t index, const std::function<void()>& step)>;

// Runs `job` for every index below `count` on several threads at once (one core's
// SHA-256 is slower than the disk, and a whole installation is read per update).
// Progress is called on the calling thread only, while the workers run, at least
// every 100 ms, so that a window can repaint and notice a cancel: with
// `name(index)` for each file finished since the last report, with `stepText` for
// each 4 MiB step since then (the name of a file in hand when it is empty), or else
// with the name of a file in hand. When progress throws, the workers stop and the
// exception comes out. When jobs fail, the failure of the lowest index is thrown,
// and files after it are no longer started once it is known; files in hand stop at
// their next step.
void forEachFile(std::size_t count, const FileJob& job, const TextProgress& progress,
                 const std::function<std::string(std::size_t)>& name, std::string_view stepText);

}  // namespace bwd
