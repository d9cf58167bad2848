/*
 * Sends signed HTTPS requests to an S3-compatible store through libcurl and turns the answers into
 * objects, listings, uploads or exceptions. An S3Client method builds a Request and hands it to
 * perform(), which runs attemptOnce() up to four times, each with a fresh Attempt through which
 * libcurl's callbacks read the body and fill the Answer. The method then judges the status, picks
 * values out of XML answers with xmlValues(), and calls refused() for what it cannot accept. A
 * multipart upload goes through startUpload(), putPart() and finishUpload(), in that order;
 * unfinishedUpload() and uploadedParts() find what an earlier one left.
 */
#include "s3_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/failure.hpp"
#include "net/transfer.hpp"
#include "platform/unique_fd.hpp"

namespace bwd::publish {
namespace {

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

// Frees the whole list from its head, so the owner must hold the first node.
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// One handle per thread, reset between requests: its connection cache keeps the
// thread's connection (and TLS session) to the store from request to request.
CURL* threadHandle() {
    // Initialised once per thread: if that fails, the null handle stays and later calls on the
    // same thread throw too.
    thread_local CurlPtr handle{curl_easy_init()};
    if (!handle) throw std::runtime_error("Cannot initialise the HTTP library.");
    return handle.get();
}

// 4 MiB, the limit for an answer held in memory. object() replaces it with its caller's own limit.
constexpr std::uint64_t maxAnswerBytes = 4 << 20;

// Describes one request independently of its attempts, so perform() can send it again unchanged.
// `body` is borrowed and must outlive the call to perform(). With neither `body` nor `text`, a PUT
// sends an empty object, as the write-condition probe does.
struct Request {
    const char* method = "GET";
    std::string url;
    std::string what;  // "PUT bucket/key", for messages
    std::vector<std::string> headers;
    const FileRange* body = nullptr;  // the upload's bytes, or
    std::string text;                 // a small body sent from memory (POST)
    std::uint64_t maxBytes = maxAnswerBytes;
    // Receives the bytes newly sent, and a negative number when a failed attempt is taken back. It
    // may be empty.
    SentBytes sent;
};

// A status of 0 means that no HTTP answer arrived, a length of -1 that the store announced none.
// The ETag is kept as sent, with its quotes if it had them.
struct Answer {
    long status = 0;
    std::string body;
    std::string etag;
    std::string sha256;  // x-amz-meta-sha256
    std::int64_t length = -1;
};

// State of one attempt, seen by libcurl's callbacks.
struct Attempt {
    // Borrowed from perform(). Position and reported count start at zero in each attempt because
    // perform() makes a new Attempt every time.
    const Request* request = nullptr;
    Answer answer;
    int fd = -1;
    std::uint64_t position = 0;  // bytes of the body read so far
    std::int64_t reported = 0;   // bytes reported to `sent`
    // Set by uploadTick() when `sent` throws; attemptOnce() rethrows it once libcurl has returned.
    std::exception_ptr error;
};

// Serves a PUT whose bytes are in memory; a POST hands its text to libcurl directly. The
// subtraction cannot wrap, as position grows by no more than what is left and seekBody() refuses
// to go past the end. Returning 0 tells libcurl that the body is complete.
std::size_t readText(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& attempt = *static_cast<Attempt*>(user);
    const std::string& text = attempt.request->text;
    const std::size_t n = std::min<std::size_t>(text.size() - attempt.position, size * count);
    std::copy_n(text.data() + attempt.position, n, buffer);
    attempt.position += n;
    return n;
}

// Reads the next piece of the file range at an explicit offset. For a part that starts at 16 MiB
// with 2 MiB already read, pread starts at 18 MiB. The descriptor's own offset is not used, so
// `position` alone says where the upload stands and seekBody() only has to change that.
std::size_t readBody(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& attempt = *static_cast<Attempt*>(user);
    if (!attempt.request->body) return readText(buffer, size, count, user);
    const FileRange& range = *attempt.request->body;
    const std::uint64_t left = range.size - attempt.position;
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * count));
    // The end of the range must return here: further down, a read of 0 bytes means that the file
    // is shorter than the range, and aborts.
    if (wanted == 0) return 0;
    ssize_t n;
    do {
        n = ::pread(attempt.fd, buffer, wanted, static_cast<off_t>(range.offset + attempt.position));
    } while (n < 0 && errno == EINTR);
    // A file that shrank underneath would send fewer bytes than announced: abort.
    if (n <= 0) return CURL_READFUNC_ABORT;
    attempt.position += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
}

// libcurl calls this to rewind when it has to send the body again within one attempt, for instance
// after a reused connection turned out to be closed. An offset equal to the size is accepted and
// leaves nothing to read.
int seekBody(void* user, curl_off_t offset, int origin) {
    auto& attempt = *static_cast<Attempt*>(user);
    const std::uint64_t size = attempt.request->body ? attempt.request->body->size : attempt.request->text.size();
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > size) return CURL_SEEKFUNC_FAIL;
    attempt.position = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

std::size_t receive(char* data, std::size_t size, std::size_t count, void* user) {
    auto& attempt = *static_cast<Attempt*>(user);
    const std::size_t n = size * count;
    // Taking fewer bytes than libcurl offers makes the transfer fail, so an answer above the limit
    // ends as an error and is not passed on cut short.
    if (attempt.answer.body.size() + n > attempt.request->maxBytes) return 0;
    attempt.answer.body.append(data, n);
    return n;
}

// The value of header `name` (lower case, with its colon) when `line` is that header.
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name) {
    // A line no longer than the name cannot carry a value; the check also keeps the index below
    // within the line.
    if (line.size() <= name.size()) return std::nullopt;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return std::nullopt;
    }
    // Strips the blanks before the value and the line end after it, but not quotes: `ETag: "abc"`
    // yields "abc" with its quotes. The result points into libcurl's buffer, so header() copies it
    // before returning.
    line.remove_prefix(name.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
    return line;
}

std::size_t header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& attempt = *static_cast<Attempt*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    // A status line opens a new set of headers, and one request can receive several, such as an
    // interim 100 before the final answer. Clearing here keeps values of an earlier set from being
    // taken for the final one's.
    if (line.substr(0, 5) == "HTTP/") {
        attempt.answer.etag.clear();
        attempt.answer.sha256.clear();
    }
    if (const auto value = headerValue(line, "etag:")) attempt.answer.etag = *value;
    if (const auto value = headerValue(line, "x-amz-meta-sha256:")) attempt.answer.sha256 = *value;
    return n;
}

// libcurl passes the total sent so far, while `sent` expects increments: with 200 bytes reported
// and a total of 300, it gets 100. A total that has fallen back after a rewind reports nothing
// until it passes the old mark, so resent bytes are not counted twice.
int uploadTick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto& attempt = *static_cast<Attempt*>(user);
    if (!attempt.request->sent || uploaded <= attempt.reported) return 0;
    try {
        attempt.request->sent(uploaded - attempt.reported);
        // Moved on only after `sent` has returned, so that `reported` is exactly what perform()
        // must take back if the attempt fails.
        attempt.reported = uploaded;
    } catch (...) {
        // Nothing may unwind through libcurl: the request is aborted and the error
        // rethrown once it has returned.
        attempt.error = std::current_exception();
        // A result other than 0 makes libcurl abort the transfer.
        return 1;
    }
    return 0;
}

// One try of a request; returns libcurl's result.
CURLcode attemptOnce(const Request& request, Attempt& attempt, const S3Credentials& credentials,
                     const std::string& caBundle, const std::string& sigv4) {
    // Opened anew for each attempt and held until the function returns, since `attempt.fd` only
    // borrows the descriptor. O_NOFOLLOW makes the open fail when the last part of the path is a
    // symbolic link. A failure here throws straight through perform() and is not retried.
    UniqueFd fd;
    if (request.body) {
        fd = UniqueFd(::open(request.body->file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) throw std::runtime_error("Cannot read " + request.body->file.string());
        attempt.fd = fd.get();
    }
    CURL* curl = threadHandle();
    // Drops the options of the thread's previous request, including pointers to its Attempt, which
    // no longer exists. Open connections survive the reset.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    // Keeps libcurl from using signals for its timeouts, which is unsuitable for a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    // A stalled store fails the request instead of hanging the push.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1024L);
    // Together with the limit above: a transfer slower than 1024 bytes a second for 60 seconds is
    // given up. A long upload that keeps moving has no time limit of its own.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "bwd-publish/1");
    if (!caBundle.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caBundle.c_str());
    curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl_easy_setopt(curl, CURLOPT_USERNAME, credentials.accessKey.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, credentials.secretKey.c_str());

    HeaderList headers;
    // libcurl signs without hashing the payload only when told so.
    headers.reset(curl_slist_append(headers.release(), "x-amz-content-sha256: UNSIGNED-PAYLOAD"));
    for (const auto& line : request.headers) headers.reset(curl_slist_append(headers.release(), line.c_str()));
    // libcurl keeps the pointer and does not copy the list, so `headers` has to live until
    // curl_easy_perform has returned.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

    const std::string_view method = request.method;
    if (method == "HEAD") {
        // Makes the request a HEAD, so libcurl does not wait for the body whose length the headers
        // announce.
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (method == "PUT") {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        const std::uint64_t size = request.body ? request.body->size : request.text.size();
        // The size goes out before the body, and readBody() then delivers exactly that many bytes
        // or aborts.
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, readBody);
        curl_easy_setopt(curl, CURLOPT_READDATA, &attempt);
        curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, seekBody);
        curl_easy_setopt(curl, CURLOPT_SEEKDATA, &attempt);
        // Large pieces: fewer trips through the read callback and the TLS layer.
        curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
    } else if (method == "DELETE") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
    } else if (method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // Not copied by libcurl: the text must stay unchanged during the transfer, which holds
        // because the Request belongs to the caller. The explicit size lets an empty text, as in
        // startUpload(), go out as an empty POST.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.text.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.text.size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, receive);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &attempt);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &attempt);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, uploadTick);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &attempt);
    // Progress reports are off by default; without this uploadTick() would not be called.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

    const CURLcode result = curl_easy_perform(curl);
    // Read even after a failed transfer, because perform() decides on a retry from both the curl
    // result and the status.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &attempt.answer.status);
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK)
        attempt.answer.length = length;
    // The keys must not outlive the request in the handle that the thread keeps.
    curl_easy_setopt(curl, CURLOPT_USERNAME, "");
    curl_easy_setopt(curl, CURLOPT_PASSWORD, "");
    // Placed after the keys are cleared, so that this way out does not leave them in the handle
    // either.
    if (attempt.error) std::rethrow_exception(attempt.error);
    return result;
}

// The store's error code from an S3 error answer, "" when it has none.
std::string errorCode(const std::string& body) {
    const auto codes = xmlValues(body, "Code");
    return codes.empty() ? std::string() : codes.front();
}

// Performs a request, trying again after a lost connection or a server error: up
// to four attempts, a quarter, one and four seconds apart. Any HTTP answer below
// 500 is returned to the caller to judge.
Answer perform(const Request& request, const S3Credentials& credentials, const std::string& caBundle,
               const std::string& sigv4) {
    constexpr std::chrono::milliseconds pauses[] = {std::chrono::milliseconds(250), std::chrono::milliseconds(1000),
                                                    std::chrono::milliseconds(4000)};
    // Attempts count from 0 to 3. The throw at attempt 3 comes before the pause, so the three
    // entries of `pauses` are indexed by 0 to 2 only.
    for (int attempt = 0;; ++attempt) {
        Attempt state;
        state.request = &request;
        const CURLcode result = attemptOnce(request, state, credentials, caBundle, sigv4);
        if (result == CURLE_OK && state.answer.status < 500) return std::move(state.answer);
        // What the failed attempt reported as sent was not stored.
        if (request.sent && state.reported != 0) request.sent(-state.reported);
        if (!connectionLost(result, state.answer.status) || attempt == 3) {
            if (result != CURLE_OK && state.answer.status < 500)
                throw std::runtime_error("The object store at " + request.url.substr(0, request.url.find('/', 8)) +
                                         " cannot be reached (" + curl_easy_strerror(result) + ") for " +
                                         request.what + ".");
            throw std::runtime_error("The object store failed " + request.what + " (HTTP " +
                                     std::to_string(state.answer.status) + " " + errorCode(state.answer.body) +
                                     ").");
        }
        std::this_thread::sleep_for(pauses[attempt]);
    }
}

// Ends a method whose request got an answer that it cannot accept. Besides unexpected statuses,
// methods use it for a 200 that lacks a needed element or header.
[[noreturn]] void refused(const Request& request, const Answer& answer) {
    const std::string code = errorCode(answer.body);
    throw std::runtime_error("The object store refused " + request.what + " (HTTP " + std::to_string(answer.status) +
                             (code.empty() ? "" : " " + code) + ").");
}

// Works in a single pass and does not look again at what it has produced: "&amp;lt;" becomes
// "&lt;" and not "<". An ampersand that starts none of the listed entities is kept as it is.
std::string decodeEntities(std::string_view text) {
    static const std::pair<std::string_view, char> entities[] = {
        {"&quot;", '"'}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&#34;", '"'}, {"&#39;", '\''}};
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& [entity, c] : entities) {
                if (text.substr(i, entity.size()) == entity) {
                    out.push_back(c);
                    i += entity.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out.push_back(text[i++]);
    }
    return out;
}

// Demands that the whole text be a decimal number: "", "12x", "-1" and a value beyond 64 bits all
// throw, so a damaged size or part number is not taken for a smaller one.
std::uint64_t number(const std::string& text, const std::string& what) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        throw std::runtime_error("The object store's answer has an invalid " + what + ".");
    return value;
}

// Shared by plain, conditional and multipart uploads, so an object gets the same headers whichever
// way it is sent. The digest stored here is what objectInfo() later reads back.
std::vector<std::string> objectHeaderLines(const ObjectHeaders& headers) {
    std::vector<std::string> lines{"Content-Type: " + headers.contentType, "Cache-Control: " + headers.cacheControl};
    if (headers.publicRead) lines.emplace_back("x-amz-acl: public-read");
    if (!headers.sha256.empty()) lines.emplace_back("x-amz-meta-sha256: " + headers.sha256);
    return lines;
}

}  // namespace

// Finds elements by plain text search, without parsing the document. The closing ">" belongs to
// the search, so "Key" does not match <KeyCount>, and a tag with attributes is not found. An
// element is paired with the first closing tag after it, so one nested in another of the same name
// would be cut short.
std::vector<std::string> xmlValues(std::string_view xml, std::string_view tag) {
    const std::string open = "<" + std::string(tag) + ">";
    const std::string close = "</" + std::string(tag) + ">";
    std::vector<std::string> values;
    std::size_t at = 0;
    while ((at = xml.find(open, at)) != std::string_view::npos) {
        at += open.size();
        const std::size_t end = xml.find(close, at);
        // An element that is never closed ends the search; the values found before it are still
        // returned.
        if (end == std::string_view::npos) break;
        values.push_back(decodeEntities(xml.substr(at, end - at)));
        at = end + close.size();
    }
    return values;
}

// Escapes byte by byte everything but the unreserved characters and "/": "a b/c" becomes
// "a%20b/c", as a space is 0x20. Slashes stay because they separate the parts of a path;
// encodeValue() handles them for queries.
std::string encodeKey(std::string_view key) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : key) {
        // Unsigned, so that a byte above 127 gives hex digits 8 to F and not a negative index into
        // `hex`.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 15]);
        }
    }
    return out;
}

// With the prefix "beta", "x/y" becomes "beta/x/y"; without one it stays as it is, since a leading
// slash would be part of the key.
std::string S3Target::key(std::string_view relative) const {
    return prefix.empty() ? std::string(relative) : prefix + "/" + std::string(relative);
}

// Only the prefix needs encoding: s3Target() allows no character in a bucket name that would have
// to be escaped.
std::string S3Target::publicUrl() const {
    return endpoint + "/" + bucket + (prefix.empty() ? "" : "/" + encodeKey(prefix));
}

S3Target s3Target(std::string_view address, std::string_view endpoint) {
    constexpr std::string_view scheme = "s3://";
    if (address.substr(0, scheme.size()) != scheme)
        throw std::runtime_error("The destination must look like s3://BUCKET or s3://BUCKET/PREFIX.");
    address.remove_prefix(scheme.size());
    S3Target target;
    const auto slash = address.find('/');
    // Without a slash, `slash` is npos and substr takes the whole rest as the bucket.
    target.bucket = std::string(address.substr(0, slash));
    if (slash != std::string_view::npos) target.prefix = std::string(address.substr(slash + 1));
    while (!target.prefix.empty() && target.prefix.back() == '/') target.prefix.pop_back();
    if (target.bucket.size() < 3 || target.bucket.size() > 63 ||
        target.bucket.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string::npos)
        throw std::runtime_error("\"" + target.bucket + "\" is not a bucket name.");
    if (target.prefix.find("//") != std::string::npos || (!target.prefix.empty() && target.prefix.front() == '/'))
        throw std::runtime_error("The prefix \"" + target.prefix + "\" has an empty part.");
    target.endpoint = std::string(endpoint);
    while (!target.endpoint.empty() && target.endpoint.back() == '/') target.endpoint.pop_back();
    if (target.endpoint.rfind("https://", 0) != 0)
        throw std::runtime_error("The object store's endpoint must be an https:// address.");
    return target;
}

S3Credentials credentialsFromEnvironment() {
    const char* access = std::getenv("AWS_ACCESS_KEY_ID");
    const char* secret = std::getenv("AWS_SECRET_ACCESS_KEY");
    // A variable that is set but empty counts as missing.
    if (!access || !*access || !secret || !*secret)
        throw std::runtime_error(
            "Set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY in the environment to the object store's keys.");
    return {access, secret};
}

// sigv4_ is built from the member target_, as the parameter has been moved from by then. That
// requires target_ to be declared before sigv4_ in the class, since members are initialised in
// order of declaration.
S3Client::S3Client(S3Target target, S3Credentials credentials, std::string caBundle)
    : target_(std::move(target)),
      credentials_(std::move(credentials)),
      caBundle_(std::move(caBundle)),
      sigv4_("aws:amz:" + target_.region + ":s3") {}

namespace {

// Puts the bucket into the path, not into the host name. `query` must already be encoded and
// sorted, while `key` is encoded here and so must be passed plain. The message text keeps the key
// readable.
Request request(const S3Target& target, const char* method, const std::string& key, std::string query) {
    Request r;
    r.method = method;
    // The query is written in canonical form (names sorted, every name with "="):
    // libcurl signs it as it is.
    r.url = target.endpoint + "/" + target.bucket + "/" + encodeKey(key) + (query.empty() ? "" : "?" + query);
    r.what = std::string(method) + " " + target.bucket + "/" + key;
    return r;
}

// For query values, where "/" has to be escaped too: "a/b" becomes "a%2Fb".
std::string encodeValue(std::string_view value) {
    std::string out = encodeKey(value);
    std::string escaped;
    for (const char c : out) {
        if (c == '/') escaped += "%2F";
        else escaped.push_back(c);
    }
    return escaped;
}

}  // namespace

std::optional<ObjectInfo> S3Client::objectInfo(const std::string& key) const {
    const Request r = request(target_, "HEAD", key, "");
    const Answer answer = perform(r, credentials_, caBundle_, sigv4_);
    // Keys that may not list the bucket learn of a missing object as 403, not 404;
    // the object is then sent, which does no harm if it was there after all.
    if (answer.status == 404 || answer.status == 403) return std::nullopt;
    // A missing length is refused as well: without it the object's size would be unknown, and -1
    // would turn into a huge unsigned number.
    if (answer.status != 200 || answer.length < 0) refused(r, answer);
    return ObjectInfo{static_cast<std::uint64_t>(answer.length), answer.etag, answer.sha256};
}

namespace {

// "2026-12-18T05:05:02.123Z" in seconds since 1970; 0 when it is not such a time.
std::int64_t isoSeconds(const std::string& text) {
    // sscanf stops after the seconds, so the fraction and the "Z" are ignored. A tm counts years
    // from 1900 and months from 0: 2026-12 is stored as 126 and 11. timegm reads the fields as
    // UTC, where mktime would apply the local time zone.
    std::tm parts{};
    int year = 0, month = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &parts.tm_mday, &parts.tm_hour,
                    &parts.tm_min, &parts.tm_sec) != 6)
        return 0;
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    return static_cast<std::int64_t>(::timegm(&parts));
}

}  // namespace

// Collects all pages into one map, keyed by full object key including the prefix. An empty map
// means that the store holds nothing there, while nullopt means that the keys may not list, so the
// caller must tell the two apart. The prefix is matched as plain text: "a/b" also finds "a/bc".
std::optional<std::map<std::string, ListedObject>> S3Client::listObjects(const std::string& prefix) const {
    std::map<std::string, ListedObject> objects;
    // Every token the store handed out: one seen before means the listing goes round
    // in a circle, and asking on would never end.
    std::set<std::string> tokens;
    std::string token;
    for (int page = 1;; ++page) {
        // Sorted: continuation-token, list-type, prefix.
        std::string query;
        if (!token.empty()) query += "continuation-token=" + encodeValue(token) + "&";
        query += "list-type=2&prefix=" + encodeValue(prefix);
        Request r;
        r.method = "GET";
        r.url = target_.endpoint + "/" + target_.bucket + "?" + query;
        r.what = "the list of " + target_.bucket + "/" + prefix;
        const Answer answer = perform(r, credentials_, caBundle_, sigv4_);
        if (answer.status == 403) return std::nullopt;
        if (answer.status != 200) refused(r, answer);
        for (const auto& contents : xmlValues(answer.body, "Contents")) {
            const auto keys = xmlValues(contents, "Key");
            const auto sizes = xmlValues(contents, "Size");
            const auto times = xmlValues(contents, "LastModified");
            const auto etags = xmlValues(contents, "ETag");
            // Key and size are indispensable, the rest is not. A missing ETag is stored as "",
            // which PushRecord::matches() never accepts, so such an object does not pass as known.
            if (keys.size() != 1 || sizes.size() != 1) refused(r, answer);
            objects[keys.front()] = {number(sizes.front(), "object size"), etags.empty() ? "" : etags.front(),
                                     times.empty() ? 0 : isoSeconds(times.front())};
        }
        const auto truncated = xmlValues(answer.body, "IsTruncated");
        const auto next = xmlValues(answer.body, "NextContinuationToken");
        // Decided before the checks below, so a listing that ends exactly on the last permitted
        // page is still accepted.
        if (truncated.empty() || truncated.front() != "true") break;
        if (next.empty() || next.front().empty())
            throw Failure(FailureKind::ServiceUnavailable, "The object store's list of " + target_.bucket + "/" +
                                                               prefix + " says it goes on but does not say where.");
        if (!tokens.insert(next.front()).second)
            throw Failure(FailureKind::ServiceUnavailable,
                          "The object store's list of " + target_.bucket + "/" + prefix +
                              " repeats itself (a continuation token came back after " + std::to_string(page) +
                              " pages); nothing was changed.");
        if (page == maxListingPages)
            throw Failure(FailureKind::ServiceUnavailable,
                          "The object store's list of " + target_.bucket + "/" + prefix + " did not end after " +
                              std::to_string(maxListingPages) + " pages; nothing was changed.");
        token = next.front();
    }
    return objects;
}

// Returns nullopt only for 404. Unlike objectInfo(), it throws on 403, so a refused read is not
// mistaken for a missing object. An object larger than `maxBytes` makes the transfer fail in
// receive().
std::optional<StoredObject> S3Client::object(const std::string& key, std::uint64_t maxBytes) const {
    Request r = request(target_, "GET", key, "");
    r.maxBytes = maxBytes;
    Answer answer = perform(r, credentials_, caBundle_, sigv4_);
    if (answer.status == 404) return std::nullopt;
    if (answer.status != 200) refused(r, answer);
    return StoredObject{std::move(answer.body), std::move(answer.etag)};
}

// Returns the ETag as the store sent it, or "" when it sent none; PushRecord::set() ignores an
// empty one. `sent` may be called with negative numbers when an attempt is repeated.
std::string S3Client::putObject(const std::string& key, const FileRange& body, const ObjectHeaders& headers,
                                const SentBytes& sent) const {
    Request r = request(target_, "PUT", key, "");
    r.headers = objectHeaderLines(headers);
    r.body = &body;
    r.sent = sent;
    const Answer answer = perform(r, credentials_, caBundle_, sigv4_);
    if (answer.status != 200) refused(r, answer);
    return answer.etag;
}

// An empty `ifMatch` asks for creation only, anything else for replacing exactly that version.
// False means just one thing, that the condition did not hold (412); other refusals throw.
bool S3Client::putObjectIf(const std::string& key, const FileRange& body, const ObjectHeaders& headers,
                           const WriteCondition& condition) const {
    Request r = request(target_, "PUT", key, "");
    r.headers = objectHeaderLines(headers);
    // The store compares the ETag without its quotes.
    std::string etag = condition.ifMatch;
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
    r.headers.push_back(etag.empty() ? "If-None-Match: *" : "If-Match: " + etag);
    r.body = &body;
    const Answer answer = perform(r, credentials_, caBundle_, sigv4_);
    if (answer.status == 412) return false;
    if (answer.status != 200) refused(r, answer);
    return true;
}

// On a store that honours conditions and has no probe yet, the first write returns 200 and the
// second 412, so the result is true. With the probe already there, one request is enough. A store
// that ignores conditions answers 200 twice, which gives false. The probe is left in the store.
bool S3Client::honoursWriteConditions(const std::string& probeKey) const {
    // A write "only where there is no object" over an object that is there: a store
    // that honours conditions refuses it (412). The probe holds no bytes, so a store
    // that ignores conditions only writes the same nothing again.
    const auto once = [&] {
        Request r = request(target_, "PUT", probeKey, "");
        r.headers = {"If-None-Match: *"};
        const Answer answer = perform(r, credentials_, caBundle_, sigv4_);
        if (answer.status == 412) return true;
        if (answer.status != 200) refused(r, answer);
        return false;
    };
    // The first write may have made the probe: only a second one tells.
    return once() || once();
}

void S3Client::deleteObject(const std::string& key) const {
    const Request r = request(target_, "DELETE", key, "");
    const Answer answer = perform(r, credentials_, caBundle_, sigv4_);
    // Gone already is what was asked for.
    if (answer.status != 204 && answer.status != 200 && answer.status != 404) refused(r, answer);
}

// The object's headers have to be given here, as neither putPart() nor finishUpload() sends them.
// The returned id ties the later requests to this upload.
std::string S3Client::startUpload(const std::string& key, const ObjectHeaders& headers) const {
    Request r = request(target_, "POST", key, "uploads=");
    r.headers = objectHeaderLines(headers);
    const Answer answer = perform(r, credentials_, caBundle_, sigv4_);
    const auto ids = xmlValues(answer.body, "UploadId");
    if (answer.status != 200 || ids.size() != 1) refused(r, answer);
    return ids.front();
}

std::optional<std::string> S3Client::unfinishedUpload(const std::string& key) const {
    Request r;
    r.method = "GET";
    r.url = target_.endpoint + "/" + target_.bucket + "?prefix=" + encodeValue(key) + "&uploads=";
    r.what = "the list of unfinished uploads of " + target_.bucket + "/" + key;
    const Answer answer = perform(r, credentials_, caBundle_, sigv4_);
    if (answer.status != 200) refused(r, answer);
    // Uploads are listed by key, then by the time they started: the last one of
    // exactly this key is the most recent.
    std::optional<std::string> latest;
    for (const auto& upload : xmlValues(answer.body, "Upload")) {
        const auto keys = xmlValues(upload, "Key");
        const auto ids = xmlValues(upload, "UploadId");
        // The prefix in the query also finds longer keys, "a/bc" for "a/b", hence the exact
        // comparison. Each match replaces the one before it, so the last remains.
        if (keys.size() == 1 && keys.front() == key && ids.size() == 1) latest = ids.front();
    }
    return latest;
}

// Follows the part markers from page to page. An empty result means either that no part was stored
// or that the upload is gone.
std::vector<UploadedPart> S3Client::uploadedParts(const std::string& key, const std::string& uploadId) const {
    std::vector<UploadedPart> parts;
    std::string marker;
    // An upload has at most 10,000 parts: ten pages of a thousand.
    for (int page = 1;; ++page) {
        std::string query = "max-parts=1000";
        // The parameters have to stay in this order, since the query is signed as written:
        // max-parts, part-number-marker, uploadId.
        if (!marker.empty()) query += "&part-number-marker=" + marker;
        query += "&uploadId=" + encodeValue(uploadId);
        const Request r = request(target_, "GET", key, query);
        const Answer answer = perform(r, credentials_, caBundle_, sigv4_);
        // The upload was finished or abandoned meanwhile: none of its parts count.
        if (answer.status == 404) return {};
        if (answer.status != 200) refused(r, answer);
        for (const auto& part : xmlValues(answer.body, "Part")) {
            const auto numbers = xmlValues(part, "PartNumber");
            const auto etags = xmlValues(part, "ETag");
            const auto sizes = xmlValues(part, "Size");
            if (numbers.size() != 1 || etags.size() != 1 || sizes.size() != 1) refused(r, answer);
            // The ETag keeps its quotes, because finishUpload() sends it back to the store as it
            // is.
            parts.push_back({static_cast<int>(number(numbers.front(), "part number")), etags.front(),
                             number(sizes.front(), "part size")});
        }
        const auto truncated = xmlValues(answer.body, "IsTruncated");
        const auto next = xmlValues(answer.body, "NextPartNumberMarker");
        if (truncated.empty() || truncated.front() != "true") break;
        // Each marker must be greater than the one before: 1000 followed by 2000 goes on, 1000
        // followed by 1000 would ask for the same page again and throws. A tenth page that still
        // claims a successor throws too.
        if (next.empty() || (!marker.empty() && number(next.front(), "part marker") <= number(marker, "part marker")) ||
            page == 10)
            throw Failure(FailureKind::ServiceUnavailable,
                          "The object store's list of the parts of " + target_.bucket + "/" + key + " does not end.");
        marker = next.front();
    }
    return parts;
}

// Sends one part and returns the entry that finishUpload() needs for it. The size is that of the
// range sent, not a value reported by the store.
UploadedPart S3Client::putPart(const std::string& key, const std::string& uploadId, int number,
                               const FileRange& body, const SentBytes& sent) const {
    // Sorted: partNumber before uploadId.
    Request r = request(target_, "PUT", key,
                        "partNumber=" + std::to_string(number) + "&uploadId=" + encodeValue(uploadId));
    r.what = "part " + std::to_string(number) + " of " + r.what;
    r.body = &body;
    r.sent = sent;
    const Answer answer = perform(r, credentials_, caBundle_, sigv4_);
    // A part without an ETag is useless even after a 200, as finishUpload() has to name it by
    // number and ETag.
    if (answer.status != 200 || answer.etag.empty()) refused(r, answer);
    return {number, answer.etag, body.size};
}

// Joins the stored parts into the object. They are listed in the order of `parts`, which is not
// sorted here, and S3 demands ascending part numbers, so the caller must pass them that way.
std::string S3Client::finishUpload(const std::string& key, const std::string& uploadId,
                                   const std::vector<UploadedPart>& parts) const {
    Request r = request(target_, "POST", key, "uploadId=" + encodeValue(uploadId));
    r.headers = {"Content-Type: application/xml"};
    r.text = "<CompleteMultipartUpload>";
    for (const auto& part : parts) {
        r.text += "<Part><PartNumber>" + std::to_string(part.number) + "</PartNumber><ETag>" + part.etag +
                  "</ETag></Part>";
    }
    r.text += "</CompleteMultipartUpload>";
    const Answer answer = perform(r, credentials_, caBundle_, sigv4_);
    // A 200 may still carry an error that occurred after the headers went out.
    if (answer.status != 200 || !xmlValues(answer.body, "Code").empty()) refused(r, answer);
    // The new object's ETag is taken from the XML body, not from a header; it is "" when the
    // answer names none.
    const auto etags = xmlValues(answer.body, "ETag");
    return etags.empty() ? std::string() : etags.front();
}

}  // namespace bwd::publish
