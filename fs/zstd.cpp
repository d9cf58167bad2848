/*
 * Streams zstd data in both directions through fixed-size buffers. When decoding, each piece of
 * output is checked against the caller's limit, hashed and then passed to a sink; the file-to-file
 * form supplies a sink that writes a new file, kept only if the whole decoding succeeds. When
 * encoding, add and finish share one loop that passes compressed bytes to the callback. Bad or
 * oversized input gives an empty result, while file and encoder errors throw.
 */
#include "fs/zstd.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/unique_fd.hpp"
#include "fs/hash.hpp"

namespace bwd {
namespace fs = std::filesystem;

namespace {

// Reads errno, so it must be called before anything else can overwrite the failed call's value.
[[noreturn]] void fileFailed(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

void writeAll(int fd, const char* data, std::size_t size, const fs::path& path) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 reports no error of its own, so errno is given a value for
            // fileFailed to use.
            if (n == 0) errno = ENOSPC;
            fileFailed("cannot write decoded file", path);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

struct DecoderFree {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// Removes the decoded file unless it was kept: a decoding that failed, for any
// reason, leaves nothing named like a content behind.
class NewFile {
public:
    // O_EXCL makes an existing file an error. The destructor does not run when a constructor
    // throws, so that existing file is not removed either.
    explicit NewFile(const fs::path& path) : path_(path) {
        fd_ = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd_) fileFailed("cannot create decoded file", path);
    }
    ~NewFile() {
        if (kept_) return;
        fd_.close();
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    int fd() const { return fd_.get(); }
    void keep() {
        // Closed before it counts as kept, since a write error may show up only at close. If this
        // throws, kept_ is still false and the destructor removes the file.
        if (fd_.close() != 0) fileFailed("cannot write decoded file", path_);
        kept_ = true;
    }

private:
    fs::path path_;
    UniqueFd fd_;
    bool kept_ = false;
};

}  // namespace

namespace {

// One decoding: input in pieces, output counted against the most before it goes to
// the sink, and hashed.
class Decoder {
public:
    // The sink is held by reference and must outlive the decoder.
    Decoder(std::uint64_t most, const std::function<void(const char*, std::size_t)>& sink)
        : decoder_(ZSTD_createDCtx()), most_(most), sink_(sink), output_(ZSTD_DStreamOutSize()) {
        if (!decoder_) throw std::bad_alloc();
        // A frame that asks for a larger window makes ZSTD_decompressStream return an error, which
        // feed reports as false.
        ZSTD_DCtx_setParameter(decoder_.get(), ZSTD_d_windowLogMax, zstdWindowLog);
    }

    // False once the input is not zstd data or decodes to more than the most.
    bool feed(const char* data, std::size_t size) {
        anyInput_ = true;
        ZSTD_inBuffer source{data, size, 0};
        while (source.pos < source.size) {
            ZSTD_outBuffer target{output_.data(), output_.size(), 0};
            // Each call replaces pending_, so only the latest state counts: a second frame begun
            // after a complete one makes it non-zero again.
            pending_ = ZSTD_decompressStream(decoder_.get(), &target, &source);
            if (ZSTD_isError(pending_) || !deliver(target.pos)) return false;
        }
        return true;
    }

    // The result once the input ended: none when it was cut short.
    std::optional<Decoded> finish() {
        // The decoder may still hold output after the input ran out.
        while (pending_ != 0 && anyInput_) {
            ZSTD_inBuffer source{nullptr, 0, 0};
            ZSTD_outBuffer target{output_.data(), output_.size(), 0};
            pending_ = ZSTD_decompressStream(decoder_.get(), &target, &source);
            // Without input, a call that produces nothing will not get further. An error code or
            // an unfinished frame leaves pending_ non-zero, and the test after the loop refuses
            // both.
            if (ZSTD_isError(pending_) || target.pos == 0) break;
            if (!deliver(target.pos)) return std::nullopt;
        }
        if (!anyInput_ || pending_ != 0) return std::nullopt;
        // This ends the hash, so finish can give a result only once.
        decoded_.sha256 = hash_.finishHex();
        return decoded_;
    }

private:
    bool deliver(std::size_t size) {
        // Subtracting cannot wrap, because bytes never exceeds most_, whereas adding size first
        // could. With a most of 100 and 90 bytes counted, a piece of 11 is refused before it is
        // hashed or reaches the sink.
        if (size > most_ - decoded_.bytes) return false;
        hash_.update(output_.data(), size);
        sink_(output_.data(), size);
        decoded_.bytes += size;
        return true;
    }

    std::unique_ptr<ZSTD_DCtx, DecoderFree> decoder_;
    std::uint64_t most_;
    const std::function<void(const char*, std::size_t)>& sink_;
    std::vector<char> output_;
    Sha256 hash_;
    Decoded decoded_;
    // 0 once a frame ended; an input that stops anywhere else is cut short.
    std::size_t pending_ = 1;
    bool anyInput_ = false;
};

}  // namespace

// The sink receives pieces before the input is known to be whole, so a caller must discard what it
// got if the result is empty or an exception comes. An empty file never reaches feed and gives no
// result.
std::optional<Decoded> decompressFile(const fs::path& from, std::uint64_t most,
                                      const std::function<void(const char*, std::size_t)>& sink) {
    const UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) fileFailed("cannot read compressed file", from);
    Decoder decoder(most, sink);
    std::vector<char> input(ZSTD_DStreamInSize());
    while (true) {
        const ssize_t n = ::read(in.get(), input.data(), input.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fileFailed("cannot read compressed file", from);
        if (n == 0) break;
        if (!decoder.feed(input.data(), static_cast<std::size_t>(n))) return std::nullopt;
    }
    return decoder.finish();
}

std::optional<Decoded> decompressBytes(std::string_view packed, std::uint64_t most,
                                       const std::function<void(const char*, std::size_t)>& sink) {
    Decoder decoder(most, sink);
    if (!decoder.feed(packed.data(), packed.size())) return std::nullopt;
    return decoder.finish();
}

std::optional<Decoded> decompressFile(const fs::path& from, const fs::path& to, std::uint64_t most) {
    // Created before the source is opened, so an existing target throws before anything is read.
    // Every way out that does not pass keep removes the file.
    NewFile out(to);
    std::optional<Decoded> decoded = decompressFile(
        from, most, [&](const char* data, std::size_t size) { writeAll(out.fd(), data, size, to); });
    if (decoded) out.keep();
    return decoded;
}

struct ZstdEncoder::Context {
    struct Free {
        void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
    };
    std::unique_ptr<ZSTD_CCtx, Free> encoder{ZSTD_createCCtx()};
    std::vector<char> output = std::vector<char>(ZSTD_CStreamOutSize());
};

ZstdEncoder::ZstdEncoder(int level, std::uint64_t contentSize, Write write)
    : context_(std::make_unique<Context>()), write_(std::move(write)) {
    if (!context_->encoder) throw std::bad_alloc();
    ZSTD_CCtx* encoder = context_->encoder.get();
    ZSTD_CCtx_setParameter(encoder, ZSTD_c_compressionLevel, level);
    // The frame says how long its content is and carries a checksum of it, so that a
    // stored blob can be told apart from damage by `zstd -t` alone.
    ZSTD_CCtx_setParameter(encoder, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(encoder, ZSTD_c_windowLog, zstdWindowLog);
    // The bytes given to add must total exactly contentSize; otherwise zstd reports an error and
    // run throws.
    ZSTD_CCtx_setPledgedSrcSize(encoder, contentSize);
}

// Defaulted here, where Context is complete, because unique_ptr needs the full type to delete it.
ZstdEncoder::~ZstdEncoder() = default;

// Returns once the input is taken in, though the encoder may still hold compressed bytes; finish
// brings those out.
void ZstdEncoder::add(const char* data, std::size_t size) { run(data, size, false); }

void ZstdEncoder::finish() { run(nullptr, 0, true); }

void ZstdEncoder::run(const char* data, std::size_t size, bool last) {
    ZSTD_inBuffer source{data, size, 0};
    const ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
    while (true) {
        ZSTD_outBuffer target{context_->output.data(), context_->output.size(), 0};
        const std::size_t left = ZSTD_compressStream2(context_->encoder.get(), &target, &source, mode);
        if (ZSTD_isError(left)) throw std::runtime_error(std::string("Cannot compress: ") + ZSTD_getErrorName(left));
        if (target.pos > 0) write_(context_->output.data(), target.pos);
        // While ending, left is what remains to be flushed, so only 0 means the frame is complete.
        // Otherwise it is just a hint, and the call is done when all input was consumed.
        if (last ? left == 0 : source.pos == source.size) return;
    }
}

}  // namespace bwd
