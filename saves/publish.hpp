#pragma once

#include <filesystem>

namespace bwd {

// Copies one regular file into the folder `saves` under its own name, unless that
// name is taken. The name appears only once the copy is complete, carries the
// source's modification time and is on disk; a name another process published
// first counts as done.
void publish(const std::filesystem::path& file, const std::filesystem::path& saves);

}  // namespace bwd
