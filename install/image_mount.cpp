/*
 * Unpacks one top-level item of an ISO 9660 image with libarchive, in two passes over the file.
 * checkDirectory() reads the headers alone and refuses a tree that breaks the limits or the link
 * rules before anything is written. attachImage() then opens the image afresh and feeds each entry
 * to an Unpacker, which counts and judges again while it writes. Symbolic links and folder
 * permissions are held back until finish(), which must run after the last entry. A failure in the
 * second pass leaves the unpacked part at the mount point for detachImage() to remove.
 */
#include "install/image_mount.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/plan.hpp"
#include "engine/stage.hpp"
#include "platform/unique_fd.hpp"
#include "fs/paths.hpp"
#include "install/app_tree.hpp"

namespace bwd {

namespace fs = std::filesystem;

namespace {

struct ReaderDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

[[noreturn]] void unreadable() { throw std::runtime_error("The game installer could not be opened."); }
[[noreturn]] void tooLarge() { throw std::runtime_error("The installer exceeds its expected size."); }
[[noreturn]] void unsupported() { throw std::runtime_error("Unsupported file in the game installer."); }
[[noreturn]] void escaping() { throw std::runtime_error("The installer contains an escaping link."); }

// The entry's path inside the root, or nullopt for an entry outside the root (which
// is never written). The root itself is "".
std::optional<std::string> insideRoot(std::string name, const std::string& root) {
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    // With the root "Game.app", "./Game.app/Contents/" loses its last slash and the "./" and gives
    // "Contents". "Game.apple/x" gives nullopt, because the character after the root's name must
    // be a slash.
    if (name.rfind("./", 0) == 0) name.erase(0, 2);
    if (name == root) return std::string();
    if (name.size() > root.size() + 1 && name.compare(0, root.size(), root) == 0 && name[root.size()] == '/')
        return relative(std::string_view(name).substr(root.size() + 1));
    return std::nullopt;
}

class Unpacker {
public:
    Unpacker(const fs::path& mountPoint, const ImageLimits& limits, const TextProgress& progress,
             const std::string& status)
        : top_(mountPoint / relative(limits.root)), limits_(limits), progress_(progress), status_(status) {}

    void entry(archive* reader, archive_entry* entry) {
        const char* rawName = archive_entry_pathname(entry);
        if (!rawName) unreadable();
        const auto rel = insideRoot(rawName, limits_.root);
        if (!rel) return;
        const unsigned type = archive_entry_filetype(entry);
        if (rel->empty()) {
            // A root that is not a folder is left out: the app is then missing.
            if (type == AE_IFDIR) folder(top_, archive_entry_perm(entry));
            return;
        }
        if (++entries_ > limits_.maxEntries) throw std::runtime_error("Too many files in the game installer.");
        // A symbolic link is named by judged_.link() further down; naming it here too would make
        // it a duplicate of itself.
        if (type != AE_IFLNK || archive_entry_hardlink(entry)) judged_.entry(*rel);
        const fs::path dest = top_ / *rel;
        // The image may list a file ahead of its folder, so the parents are made now; folder()
        // later accepts one that exists and records its mode.
        fs::create_directories(dest.parent_path());
        if (progress_) progress_(status_);
        if (const char* hardlink = archive_entry_hardlink(entry)) {
            const auto target = insideRoot(hardlink, limits_.root);
            if (!target || target->empty()) unsupported();
            // The first name must already be on disk, so it has to come earlier in the image. One
            // that is a symbolic link fails here, since those are not made until finish().
            if (::link((top_ / *target).c_str(), dest.c_str()) != 0) unsupported();
            return;
        }
        switch (type) {
        case AE_IFDIR:
            folder(dest, archive_entry_perm(entry));
            break;
        case AE_IFLNK: {
            const char* target = archive_entry_symlink(entry);
            if (!target || !*target || target[0] == '/') escaping();
            links_.emplace_back(dest, target);
            judged_.link(*rel, target);
            break;
        }
        case AE_IFREG:
            file(reader, dest, archive_entry_size(entry), archive_entry_perm(entry));
            break;
        default:
            unsupported();
        }
    }

    // Links come last, so that nothing was written through one, and only once all
    // of them are known: a link is judged through the other links of the app.
    void finish() {
        judged_.check();
        for (const auto& [dest, target] : links_)
            if (::symlink(target.c_str(), dest.c_str()) != 0) unsupported();
        // Modes go on last because a folder of mode 0555 could refuse the files and links still to
        // be put in it. Going backwards reaches a subfolder before a parent listed ahead of it,
        // whose mode could bar the way.
        for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) fs::permissions(it->first, it->second);
    }

private:
    void folder(const fs::path& dest, unsigned mode) {
        std::error_code error;
        // A folder already made on the way to an earlier entry is fine; symlink_status() does not
        // follow links, so a link standing there is refused.
        if (!fs::create_directory(dest, error) && !fs::is_directory(fs::symlink_status(dest))) unsupported();
        folders_.emplace_back(dest, static_cast<fs::perms>(mode & 0777));
    }

    // Writes one regular file, whose declared size is charged to the total before the file is
    // created. Each block must fit that size: with 10 declared, a block of 3 bytes at offset 8
    // fails because 3 exceeds 10 - 8, and testing the offset first keeps that subtraction from
    // wrapping round.
    void file(archive* reader, const fs::path& dest, la_int64_t declared, unsigned mode) {
        if (declared < 0) unreadable();
        const auto size = static_cast<std::uint64_t>(declared);
        bytes_ = addBytes(bytes_, size);
        if (bytes_ > limits_.maxBytes) tooLarge();
        // O_EXCL refuses a name that exists already, and 0600 keeps the file private until
        // fchmod() sets its own mode.
        UniqueFd fd(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) unsupported();
        const void* block = nullptr;
        std::size_t length = 0;
        la_int64_t offset = 0;
        std::uint64_t sinceReport = 0;
        for (;;) {
            const int r = archive_read_data_block(reader, &block, &length, &offset);
            if (r == ARCHIVE_EOF) break;
            if (r != ARCHIVE_OK || offset < 0) unreadable();
            // The data may never outgrow the size the entry declared and was counted with.
            if (static_cast<std::uint64_t>(offset) > size || length > size - static_cast<std::uint64_t>(offset))
                tooLarge();
            const char* data = static_cast<const char*>(block);
            std::size_t done = 0;
            while (done < length) {
                // Writing at the block's own offset leaves the gaps of a sparse file as holes; the
                // loop carries on after a short write.
                const ssize_t n = ::pwrite(fd.get(), data + done, length - done, offset + static_cast<la_int64_t>(done));
                if (n <= 0) throw std::runtime_error("Cannot write " + dest.string());
                done += static_cast<std::size_t>(n);
            }
            sinceReport += length;
            if (progress_ && sinceReport >= (4u << 20)) {
                sinceReport = 0;
                progress_(status_);
            }
        }
        // Extends a file that ends in a hole to its declared size, as no block covers that part.
        // The close is checked too, because a write error may show up only there.
        if (::ftruncate(fd.get(), declared) != 0 || ::fchmod(fd.get(), mode & 0777) != 0 || fd.close() != 0)
            throw std::runtime_error("Cannot write " + dest.string());
    }

    fs::path top_;
    // The three references point at the constructor's arguments, which must outlive the Unpacker.
    const ImageLimits& limits_;
    const TextProgress& progress_;
    const std::string& status_;
    std::uint64_t entries_ = 0;
    std::uint64_t bytes_ = 0;
    std::vector<std::pair<fs::path, fs::perms>> folders_;
    std::vector<std::pair<fs::path, std::string>> links_;
    AppTree judged_;
};

}  // namespace

namespace {

using Reader = std::unique_ptr<archive, ReaderDeleter>;

// Only ISO 9660 is enabled, so other formats are refused. A reader runs forward once, which is why
// each pass opens its own.
Reader openImage(const fs::path& image) {
    Reader reader(archive_read_new());
    if (!reader || archive_read_support_format_iso9660(reader.get()) != ARCHIVE_OK ||
        archive_read_open_filename(reader.get(), image.c_str(), 1 << 20) != ARCHIVE_OK)
        unreadable();
    return reader;
}

// Calls visit for every entry header of the image, in the image's order.
template <typename Visit>
void eachEntry(archive* reader, Visit visit) {
    // The entry belongs to the reader and is reused for the next header, so visit must copy
    // whatever it keeps.
    archive_entry* entry = nullptr;
    for (;;) {
        const int r = archive_read_next_header(reader, &entry);
        if (r == ARCHIVE_EOF) return;
        if (r != ARCHIVE_OK) unreadable();
        visit(entry);
    }
}

// The directory of the image alone already tells whether it keeps to the limits:
// count, sizes, kinds and links are checked before a byte is written.
void checkDirectory(const fs::path& image, const ImageLimits& limits) {
    const Reader reader = openImage(image);
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
    AppTree tree;
    eachEntry(reader.get(), [&](archive_entry* entry) {
        const char* name = archive_entry_pathname(entry);
        if (!name) unreadable();
        const auto rel = insideRoot(name, limits.root);
        if (!rel || rel->empty()) return;
        if (++entries > limits.maxEntries) throw std::runtime_error("Too many files in the game installer.");
        const unsigned type = archive_entry_filetype(entry);
        if (archive_entry_hardlink(entry)) {
            tree.entry(*rel);
            return;
        }
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !*target || target[0] == '/') escaping();
            tree.link(*rel, target);
        } else if (type == AE_IFREG) {
            if (archive_entry_size(entry) < 0) unreadable();
            bytes = addBytes(bytes, static_cast<std::uint64_t>(archive_entry_size(entry)));
            if (bytes > limits.maxBytes) tooLarge();
        } else if (type != AE_IFDIR) {
            unsupported();
        }
        if (type != AE_IFLNK) tree.entry(*rel);
    });
    tree.check();
}

}  // namespace

void attachImage(const fs::path& image, const fs::path& mountPoint, const ImageLimits& limits,
                 const TextProgress& progress, const std::string& status) {
    checkDirectory(image, limits);
    const Reader reader = openImage(image);
    Unpacker unpacker(mountPoint, limits, progress, status);
    eachEntry(reader.get(), [&](archive_entry* entry) { unpacker.entry(reader.get(), entry); });
    unpacker.finish();
}

bool detachImage(const fs::path& mountPoint) noexcept {
    try {
        removeTree(mountPoint);
        // True only when a fresh look finds nothing left at mountPoint.
        return !present(mountPoint);
    } catch (const std::exception&) {
        return false;  // the caller reports a mount that stays
    }
}

}  // namespace bwd
