#pragma once

// The few S3 requests a push needs, against any S3-compatible object store, signed
// with AWS Signature Version 4 by libcurl. Path-style addresses
// (ENDPOINT/BUCKET/KEY), so that a store on a bare address works as well as one
// with a name.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bwd::publish {

// Where a push goes: "s3://BUCKET[/PREFIX]" on the store at `endpoint`.
struct S3Target {
    std::string endpoint;  // https://host[:port], no trailing slash
    // The region requests are signed for; stores of a single region accept any.
    std::string region = "us-east-1";
    std::string bucket;
    std::string prefix;  // without leading or trailing slash; may be empty

    // The object key of a path relative to the published tree.
    std::string key(std::string_view relative) const;
    // The public address of the prefix, as the launcher and `verify` read it.
    std::string publicUrl() const;
};
S3Target s3Target(std::string_view address, std::string_view endpoint);

// The keys of the store's user. They come from AWS_ACCESS_KEY_ID and
// AWS_SECRET_ACCESS_KEY only, and are never written anywhere.
struct S3Credentials {
    std::string accessKey;
    std::string secretKey;
};
S3Credentials credentialsFromEnvironment();

struct ObjectHeaders {
    std::string contentType;
    std::string cacheControl;
    // Sends x-amz-acl: public-read; off for stores whose bucket policy opens the
    // bucket to readers and that refuse object ACLs.
    bool publicRead = true;
    // The SHA-256 of the object's bytes, kept with the object as
    // x-amz-meta-sha256: a later push trusts an object under its name only when the
    // store still reports this digest for it. Empty: none is kept.
    std::string sha256;
};

// Bytes [offset, offset + size) of a file: the body of one upload.
struct FileRange {
    std::filesystem::path file;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

struct UploadedPart {
    int number = 0;
    std::string etag;
    std::uint64_t bytes = 0;
};

// Hears the bytes an upload sent since its last report; a negative count takes back
// what an attempt that failed had reported.
using SentBytes = std::function<void(std::int64_t)>;

// What a HEAD request learns of an object.
struct ObjectInfo {
    std::uint64_t bytes = 0;
    std::string etag;    // as the store quotes it
    std::string sha256;  // x-amz-meta-sha256, empty when the object carries none
};

// An object as the bucket's listing names it.
struct ListedObject {
    std::uint64_t bytes = 0;
    std::string etag;          // as the store quotes it
    std::int64_t changed = 0;  // its last change, seconds since 1970; 0 when unknown
};

// An object's bytes and the ETag they were read under.
struct StoredObject {
    std::string bytes;
    std::string etag;  // as the store quotes it
};

// A write that succeeds only over what the writer read: over the object whose ETag
// is `ifMatch`, or (`ifMatch` empty) where there is no object yet.
struct WriteCondition {
    std::string ifMatch;
};

// The most listing pages one listing may take: a store that keeps answering
// "truncated" would otherwise be asked forever. A million keys a prefix is far
// beyond any release history.
inline constexpr int maxListingPages = 1000;

// Every method may be called from many threads at once; each thread uses a
// connection of its own. A request that loses its connection or meets a server
// error is tried again a few times; then, like any refusal, it throws a sentence
// naming the request and the store's answer (never the keys).
class S3Client {
public:
    S3Client(S3Target target, S3Credentials credentials, std::string caBundle);

    const S3Target& target() const { return target_; }

    // The object's size, ETag and recorded digest, none when there is no such object.
    std::optional<ObjectInfo> objectInfo(const std::string& key) const;
    // Every object whose key starts with `prefix`; none when the store does not
    // let these keys list the bucket. A listing that repeats a continuation token
    // or runs past `maxListingPages` throws.
    std::optional<std::map<std::string, ListedObject>> listObjects(const std::string& prefix) const;
    // The object's bytes, none when there is no such object; at most `maxBytes`.
    std::optional<StoredObject> object(const std::string& key, std::uint64_t maxBytes) const;
    // Returns the new object's ETag as the store quotes it.
    std::string putObject(const std::string& key, const FileRange& body, const ObjectHeaders& headers,
                          const SentBytes& sent) const;
    // Writes the object only if `condition` holds when the store receives it; false
    // when it did not (HTTP 412: another writer came first). A store that ignores
    // the condition writes anyway: see `honoursWriteConditions`.
    bool putObjectIf(const std::string& key, const FileRange& body, const ObjectHeaders& headers,
                     const WriteCondition& condition) const;
    // Whether the store refuses a write whose condition fails, tried on the object
    // `probeKey` (an empty object kept for the purpose: made when missing, never
    // changed).
    bool honoursWriteConditions(const std::string& probeKey) const;
    void deleteObject(const std::string& key) const;

    // Multipart uploads: the object appears only once `finishUpload` names its parts.
    std::string startUpload(const std::string& key, const ObjectHeaders& headers) const;
    // The most recent upload of `key` that was started and neither finished nor
    // abandoned, if any.
    std::optional<std::string> unfinishedUpload(const std::string& key) const;
    std::vector<UploadedPart> uploadedParts(const std::string& key, const std::string& uploadId) const;
    UploadedPart putPart(const std::string& key, const std::string& uploadId, int number, const FileRange& body,
                         const SentBytes& sent) const;
    // Returns the new object's ETag as the store quotes it.
    std::string finishUpload(const std::string& key, const std::string& uploadId,
                             const std::vector<UploadedPart>& parts) const;

private:
    S3Target target_;
    S3Credentials credentials_;
    std::string caBundle_;
    std::string sigv4_;  // libcurl's CURLOPT_AWS_SIGV4 value
};

// The texts of every <tag>…</tag> in an S3 answer, entities decoded.
std::vector<std::string> xmlValues(std::string_view xml, std::string_view tag);
// Percent-encodes an object key for a URL path as Signature V4 expects it: every
// byte but A-Z a-z 0-9 - . _ ~ and /.
std::string encodeKey(std::string_view key);

}  // namespace bwd::publish
