#pragma once

// Writes installer disk images: ISO 9660 with Rock Ridge, which keeps permission
// bits, long names and symbolic links.

#include <archive.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace bwd {

class ImageWriter {
public:
    // Starts an image that appears at `image` (replacing it) once `finish` succeeds.
    explicit ImageWriter(const std::filesystem::path& image);
    ~ImageWriter();
    ImageWriter(const ImageWriter&) = delete;
    ImageWriter& operator=(const ImageWriter&) = delete;

    // Paths are relative to the image's top, "/"-separated.
    void addDirectory(const std::string& path, unsigned mode);
    void addFile(const std::string& path, unsigned mode, std::string_view content);
    void addFileFrom(const std::string& path, unsigned mode, const std::filesystem::path& source);
    void addSymlink(const std::string& path, const std::string& target);
    // Any other kind of entry (a FIFO, a device), as a hostile image may hold.
    void addSpecial(const std::string& path, unsigned fileType, unsigned mode);

    void finish();

private:
    struct Deleter {
        void operator()(archive* a) const;
    };
    void header(const std::string& path, unsigned fileType, unsigned mode, std::int64_t size,
                const std::string& target = {});
    std::filesystem::path image_;
    std::filesystem::path temporary_;
    std::unique_ptr<archive, Deleter> archive_;
};

// The image of an app folder: every entry below it under the top-level name
// `rootName`, links kept as links.
void writeInstallerImage(const std::filesystem::path& app, const std::string& rootName,
                         const std::filesystem::path& image);

}  // namespace bwd
