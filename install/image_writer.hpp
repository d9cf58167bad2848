#pragma once

// Writes installer disk images: ISO 9660 with Rock Ridge, which keeps permission
// bits, long names, symbolic links and folders of any depth.
//
// The image of a whole app is made by xorriso, run as a child process: its Rock
// Ridge writer relocates folders deeper than ISO 9660's eight levels, as every real
// game has them. `ImageWriter` assembles small images entry by entry, any entry a
// hostile image may hold included; it keeps to shallow trees.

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
// `rootName`, links kept as links. Refuses, with the installer's own sentences,
// what an installation would refuse: an entry other than a file, folder or link,
// and a link that leaves the app. The image appears at `image` only when complete;
// a writer failure leaves nothing behind and throws "The installer image could
// not be written." (the writer's own report goes to standard error).
void writeInstallerImage(const std::filesystem::path& app, const std::string& rootName,
                         const std::filesystem::path& image);

}  // namespace bwd
