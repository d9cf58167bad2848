#pragma once

// A scratch folder per fuzzing process, emptied before each input, and the checks
// that an input changed nothing outside the place it was allowed to write.

#include <filesystem>
#include <set>
#include <string>

namespace bwd::fuzzing {

// A fresh folder under the system's temporary folder, made once per process.
const std::filesystem::path& sandbox();

// Removes everything in the sandbox (following no link) and returns it, empty.
const std::filesystem::path& emptySandbox();

// The names directly inside folder.
std::set<std::string> namesIn(const std::filesystem::path& folder);

// Aborts, printing what, unless every name inside folder is one of allowed.
void expectOnly(const std::filesystem::path& folder, const std::set<std::string>& allowed, const char* what);

// Aborts when a link below top, judged by its text against the folder that holds
// it, would lead out of top, or when anything below top is neither a folder, a
// regular file nor a link.
void expectContained(const std::filesystem::path& top);

// Replaces every "@HERE@" in text by the sandbox's path: the documents under test
// name real folders, and a fuzzer cannot guess a temporary name.
std::string withSandboxPath(std::string text);

}  // namespace bwd::fuzzing
