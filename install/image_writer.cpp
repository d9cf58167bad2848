#include "install/image_writer.hpp"

#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/process.hpp"
#include "platform/unique_fd.hpp"
#include "install/app_tree.hpp"

namespace bwd {

namespace fs = std::filesystem;

namespace {

struct EntryDeleter {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

[[noreturn]] void fail(archive* a, const std::string& what) {
    const char* reason = a ? archive_error_string(a) : nullptr;
    throw std::runtime_error("Cannot write the installer image: " + what + (reason ? std::string(": ") + reason : ""));
}

}  // namespace

void ImageWriter::Deleter::operator()(archive* a) const { archive_write_free(a); }

ImageWriter::ImageWriter(const fs::path& image) : image_(image), temporary_(fs::path(image) += ".writing") {
    archive_.reset(archive_write_new());
    if (!archive_) fail(nullptr, "out of memory");
    archive* a = archive_.get();
    // Rock Ridge "strict" keeps the real permission bits (the default rewrites them
    // to read-only); no Joliet tree, whose names are limited; no padding and no
    // limit on the number of folders, which a game can exceed; level 3 for files
    // of 4 GiB and more.
    if (archive_write_set_format_iso9660(a) != ARCHIVE_OK ||
        archive_write_set_options(a, "iso9660:rockridge=strict,iso9660:!joliet,iso9660:!pad,"
                                     "iso9660:!limit-dirs,iso9660:iso-level=3") != ARCHIVE_OK)
        fail(a, "format");
    fs::remove(temporary_);
    if (archive_write_open_filename(a, temporary_.c_str()) != ARCHIVE_OK) fail(a, temporary_.string());
}

ImageWriter::~ImageWriter() {
    if (archive_) {
        archive_.reset();
        std::error_code ignored;  // an unfinished image is only a temporary file
        fs::remove(temporary_, ignored);
    }
}

void ImageWriter::header(const std::string& path, unsigned fileType, unsigned mode, std::int64_t size,
                         const std::string& target) {
    std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), path.c_str());
    archive_entry_set_filetype(entry.get(), fileType);
    archive_entry_set_perm(entry.get(), mode);
    archive_entry_set_size(entry.get(), size);
    archive_entry_set_mtime(entry.get(), 0, 0);
    if (!target.empty()) archive_entry_set_symlink(entry.get(), target.c_str());
    if (archive_write_header(archive_.get(), entry.get()) != ARCHIVE_OK) fail(archive_.get(), path);
}

void ImageWriter::addDirectory(const std::string& path, unsigned mode) { header(path, AE_IFDIR, mode, 0); }

void ImageWriter::addFile(const std::string& path, unsigned mode, std::string_view content) {
    header(path, AE_IFREG, mode, static_cast<std::int64_t>(content.size()));
    if (!content.empty() &&
        archive_write_data(archive_.get(), content.data(), content.size()) != static_cast<la_ssize_t>(content.size()))
        fail(archive_.get(), path);
}

void ImageWriter::addFileFrom(const std::string& path, unsigned mode, const fs::path& source) {
    UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st{};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw std::runtime_error("Cannot read " + source.string());
    header(path, AE_IFREG, mode, st.st_size);
    std::vector<char> buffer(1 << 20);
    std::int64_t left = st.st_size;
    while (left > 0) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n <= 0) throw std::runtime_error("Cannot read " + source.string());
        const auto take = static_cast<std::size_t>(std::min<std::int64_t>(n, left));
        if (archive_write_data(archive_.get(), buffer.data(), take) != static_cast<la_ssize_t>(take))
            fail(archive_.get(), path);
        left -= static_cast<std::int64_t>(take);
    }
}

void ImageWriter::addSymlink(const std::string& path, const std::string& target) {
    header(path, AE_IFLNK, 0755, 0, target);
}

void ImageWriter::addSpecial(const std::string& path, unsigned fileType, unsigned mode) {
    header(path, fileType, mode, 0);
}

void ImageWriter::finish() {
    if (archive_write_close(archive_.get()) != ARCHIVE_OK) fail(archive_.get(), "closing");
    archive_.reset();
    fs::rename(temporary_, image_);
}

namespace {

constexpr const char* xorriso = "/usr/bin/xorriso";

// A graft point names "image path=disk path"; in both, "=" and "\\" are escaped.
std::string graftEscaped(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        if (c == '=' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// What the installation would refuse is refused before an image is written.
void checkApp(const fs::path& app) {
    AppTree tree;
    for (auto it = fs::recursive_directory_iterator(app); it != fs::recursive_directory_iterator(); ++it) {
        const fs::file_status status = it->symlink_status();
        const std::string rel = it->path().lexically_relative(app).generic_string();
        if (fs::is_symlink(status)) {
            tree.link(rel, fs::read_symlink(it->path()).string());
            continue;
        }
        if (!fs::is_directory(status) && !fs::is_regular_file(status))
            throw std::runtime_error("Unsupported file in the game installer.");
        tree.entry(rel);
    }
    tree.check();
}

// Removes the unfinished image on every way out until it was given its name.
class PartialImage {
public:
    explicit PartialImage(fs::path path) : path_(std::move(path)) { fs::remove(path_); }
    ~PartialImage() {
        if (path_.empty()) return;
        std::error_code ignored;  // only a temporary file; the first error is already on its way
        fs::remove(path_, ignored);
    }
    PartialImage(const PartialImage&) = delete;
    PartialImage& operator=(const PartialImage&) = delete;
    const fs::path& path() const { return path_; }
    void cancel() { path_.clear(); }

private:
    fs::path path_;
};

}  // namespace

void writeInstallerImage(const fs::path& app, const std::string& rootName, const fs::path& image) {
    if (!fs::is_directory(fs::symlink_status(app))) throw std::runtime_error(app.string() + " is not a folder.");
    checkApp(app);
    // The writer runs in its own folder: every path it gets is absolute.
    const fs::path target = fs::absolute(image);
    PartialImage partial(fs::path(target) += ".writing");
    // -R: Rock Ridge with the real permission bits (not rewritten to read-only) and
    // deep folders relocated; level 3: files of 4 GiB and more in several extents;
    // no Joliet tree, whose names are limited.
    const std::vector<std::string> arguments{
        "-as",     "mkisofs", "-quiet", "-R", "-iso-level", "3", "-o", partial.path().string(), "-graft-points",
        graftEscaped("/" + rootName) + "=" + graftEscaped(fs::absolute(app).string())};
    const int status = process(xorriso, arguments, /*wait=*/true);
    if (status != 0) {
        std::fprintf(stderr, "xorriso ended with status %d while writing %s\n", status, target.c_str());
        throw std::runtime_error("The installer image could not be written.");
    }
    fs::rename(partial.path(), target);
    partial.cancel();
}

}  // namespace bwd
