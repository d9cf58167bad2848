#include "install/image_writer.hpp"

#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <stdexcept>
#include <vector>

#include "fs/fd.hpp"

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

void writeInstallerImage(const fs::path& app, const std::string& rootName, const fs::path& image) {
    if (!fs::is_directory(fs::symlink_status(app))) throw std::runtime_error(app.string() + " is not a folder.");
    ImageWriter writer(image);
    writer.addDirectory(rootName, static_cast<unsigned>(fs::status(app).permissions() & fs::perms::mask));
    for (auto it = fs::recursive_directory_iterator(app); it != fs::recursive_directory_iterator(); ++it) {
        const std::string path = rootName + "/" + it->path().lexically_relative(app).generic_string();
        const fs::file_status status = it->symlink_status();
        const auto mode = static_cast<unsigned>(status.permissions() & fs::perms::mask);
        if (fs::is_symlink(status)) writer.addSymlink(path, fs::read_symlink(it->path()).string());
        else if (fs::is_directory(status)) writer.addDirectory(path, mode);
        else if (fs::is_regular_file(status)) writer.addFileFrom(path, mode, it->path());
        else throw std::runtime_error(it->path().string() + " is neither a file, a folder nor a link.");
    }
    writer.finish();
}

}  // namespace bwd
