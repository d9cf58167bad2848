// bwd-publish: makes what the launcher accepts. See `bwd-publish --help`.

#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <bwd/settings.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "installer.hpp"
#include "progress.hpp"
#include "prune.hpp"
#include "publish.hpp"
#include "push.hpp"
#include "delegation.hpp"
#include "release/freshness.hpp"
#include "release/key_document.hpp"
#include "release/keys.hpp"
#include "release/seal.hpp"
#include "s3_client.hpp"

namespace {
namespace fs = std::filesystem;
using namespace bwd;

// Turns one command line into one publishing operation: main prepares the cryptography and HTTP
// libraries, then run picks the command named by the first word. The remaining words pass through
// parse, which sorts them into an Arguments, and expect, which refuses options foreign to the
// command. Small helpers then turn option text into lifetimes, keys and a store client, and a
// library function does the actual work. Failures travel as exceptions to main, where the
// exception's type decides the exit status. Nothing is shared between the steps except the
// Arguments value handed along.
constexpr const char* defaultMinimumOs = "11";

// This is a printf format, not plain text: its single %s, spliced in between two raw strings,
// receives the development key directory when help is printed. A literal percent sign added
// anywhere here would have to be doubled. The text also repeats limits enforced further down, such
// as 366 and 3660 days and the default macOS 11, so both places must change together.
const char* const usage = R"(Usage: bwd-publish COMMAND [ARGUMENTS]

Makes the signed release metadata that the Brinewood launcher accepts.

Commands:
  keygen DIR
      Writes a new Ed25519 key pair: DIR/release.key, the secret key (128
      hexadecimal characters: seed then public key; created with mode 0600 and
      never printed), and DIR/release.pub, the public key (64 hexadecimal
      characters) that a launcher build takes as its release verification key.
      Refuses to replace existing key files.

  root-keygen DIR
      Writes a new root key pair, DIR/root.key (secret, mode 0600, never
      printed) and DIR/root.pub, as keygen does. A root only signs the key
      document below; keep its secret key offline. A launcher build takes the
      public keys of its roots (-DBWD_ROOT_KEYS=KEY[,KEY...]) and how many of
      them must sign (-DBWD_ROOT_THRESHOLD=N, default 1).

  delegate TREE --root-key FILE [--root-key FILE...] --public-key FILE
           [--valid-days N]
      Lists the release key in FILE (a release.pub) in the tree's key document
      TREE/updates/keys.json for N days from now (default 365, at most 3660;
      a key listed already gets the new expiry), drops keys past their expiry,
      and signs the document with every root key given, under the next sequence,
      valid for a year. Launchers built with root keys accept a channel and
      manifest only when a listed, unexpired key signed them, and a document
      only when enough of their roots signed it; run delegate again within the
      year to renew it. Publish or push the tree afterwards.
      To rotate: delegate the new key, publish with it, then revoke the old one.
      Launchers built before root keys existed know only the first release key
      (BWD_RELEASE_KEY): keep signing with it until they have updated.

  revoke TREE --root-key FILE [--root-key FILE...] --public-key FILE
      Removes the release key in FILE from the tree's key document and signs it
      again as delegate does. Launchers that read the new document refuse
      everything that key signs, however valid otherwise.

  seal APP [--key FILE]
      Writes APP/Contents/_CodeSignature/seal: a signed list of every entry of
      the app outside that folder (type, permission bits, size and SHA-256 of
      files, link targets). The launcher refuses an update whose app differs
      from its seal in any way.

  publish APP --to TREE [--key FILE] [--minimum-os VERSION] [--valid-days N]
      Publishes the game app APP (its release identity is read from
      APP/Contents/Resources/release.json) into the update-service tree TREE:
      seals the app, stores every content not yet present as blobs in
      TREE/updates/blobs/ (each blob named by the SHA-256 of its bytes; a
      content compressed with zstd when that saves space, a file of 8 MiB or
      more as content-defined chunks of about 512 KiB, each stored the same
      way; forms the current release already stored are kept), writes the
      signed manifest to
      TREE/updates/manifests/<sha256 of the manifest> (and beside it
      <sha256>.zst, the same compressed, which launchers read first) and then
      the signed channel
      TREE/updates/macos/latest.json with the next sequence number. Each file is
      written atomically and in that order, so the channel never names a
      missing manifest or blob. An app that the launcher would refuse (unsafe
      names, names differing only in case, links leaving the app, permission
      bits beyond 0777, missing Contents/MacOS/BWDGame, ...) is refused before
      anything is written. VERSION is the oldest macOS the release supports, a
      dotted version of one to four numbers (default 11). The channel expires N
      days from now (default 7, at most 366): launchers stop believing it a day
      after that (they allow for clocks that drift) and say that the update
      information is out of date, so run refresh before then. A tree without a
      key document gets the development one of this checkout when the key is
      the development release key; otherwise run delegate first, since
      launchers built with root keys take only a release signed by a key the
      tree's key document lists.

  refresh TREE|s3://BUCKET[/PREFIX] [--key FILE] [--valid-days N]
          [--endpoint URL] [--region NAME] [--ca FILE] [--no-public-acl]
          [--unconditional]
      Signs the current release of TREE again, unchanged, with the next sequence
      number and an expiry N days from now (default 7, at most 366): its manifest
      (which launchers hold to the channel's sequence) and then its channel. Run
      it on a schedule well within N days, and push the tree after it when an
      object store serves it. A channel past its expiry is refreshed the same
      way; one that does not verify with the key (or a key the tree's key
      document lists) is refused. With s3:// (and --endpoint, --region, --ca
      and the keys as for push), the store's current channel and manifest are
      signed again and written back as push writes them (the manifest first,
      then the channel, only over the channel read); the store's contents stay
      as they are. A tree that publishes to that store afterwards must publish
      past the store's sequence, which a push otherwise refuses: refresh the
      tree as often, or bring it from the store first.

  installer APP --to TREE [--key FILE] [--minimum-os VERSION]
      Builds the full-game installer of the game app APP: seals the app, writes
      its installer image (ISO 9660 with Rock Ridge) to
      TREE/releases/images/<sha256>.dmg, named by its digest so that a rebuild
      is a new object, with TREE/releases/versions/<version>/download.dmg a
      link to it, points the web site's /mac link at the image in
      TREE/redirects.map (run `tools/service/service reload` when
      the service is running), and prints the full-game catalog that names it,
      for a launcher build (-DBWD_CATALOG_FILE).

  verify TREE [--public-key FILE] [--ca FILE]
      Checks a published tree the way the launcher reads it: the channel's
      signature and members, the manifest's digest, signature and validity, its
      agreement with the channel, every blob's size and SHA-256, and the app's
      seal against the manifest. Every blob is read back, and every problem
      found is listed, one sentence each. TREE is a folder, or the https://
      address of a served tree (an object store's bucket and prefix, an edge in
      front of it), read as the launcher reads it.

  push TREE s3://BUCKET[/PREFIX] --endpoint URL [--region NAME] [--ca FILE]
       [--public-key FILE] [--jobs N] [--part-size BYTES] [--no-public-acl]
       [--unconditional]
      Uploads the published tree TREE to an S3-compatible object store at URL
      (https://host[:port]; objects go to URL/BUCKET/PREFIX/...), signed with
      AWS Signature V4 for the region NAME (default us-east-1) with the keys in
      the environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY.
      Blobs and installer images go first, then the manifests and the key
      document (updates/keys.json), then the channel,
      each stage only once the one before it is complete (the channel keeps the
      expiry that publish or refresh gave it; a channel already past it is
      refused): an interrupted push
      leaves the store's previous channel in force, and running it again
      completes it. Objects the store already holds with their size and
      digest are not sent again; objects larger than a part go up as multipart uploads in
      parts of BYTES (default 16 MiB, at least 5 MiB), and an unfinished one is
      taken up where it stopped. N uploads run at once (default 8). Contents,
      manifests and installer images are sent with "Cache-Control: public,
      max-age=31536000, immutable", the channel and the version paths of
      installers with "public, max-age=5, must-revalidate"; every object is sent with "x-amz-acl: public-read"
      unless --no-public-acl (for a bucket whose policy lets everyone read it).
      Every object records its SHA-256 (x-amz-meta-sha256); one the store holds
      with another size or digest (damaged, or put there by other means) is
      sent again. The tree's channel must verify with the public key, and the
      store's channel is replaced only by a newer one, and only over the very
      channel this push read (a conditional write: If-Match with its ETag, or
      If-None-Match: * when there is none); when another push wrote in between,
      the channel is read and judged again, and a push whose channel is no
      longer the newest fails, naming the sequence the store holds. A store
      that does not honour conditional writes is refused unless
      --unconditional is given (then nothing keeps two publishers at once from
      stepping the channel back).

  prune TREE|s3://BUCKET[/PREFIX] --keep N [--grace SECONDS]
        [--endpoint URL] [--region NAME] [--ca FILE] [--public-key FILE]
      Removes old releases from a published tree, or from an object store
      (with --endpoint, --region and the keys as for push): every manifest but
      the N newest by sequence (and the one the channel names), and every blob
      that none of the kept manifests names. Only what is older than SECONDS
      (default 86400, a day) goes, so that a publication or push in flight,
      which stores its blobs before a manifest names them, never loses one.
      The channel and the installers are never touched; a manifest that does
      not verify is kept and named. Prints each object removed and the bytes
      freed. A push in flight that found an old blob in place and will name it
      again must not overlap a prune with a grace period shorter than the push.

Options:
  --key FILE         secret key file for seal and publish (default: the
                     development key of this checkout, )"
                          "%s"
                          R"(/release.key)
  --public-key FILE  public key file for verify and push (default: the release
                     verification key this build was made with)
  --ca FILE          CA certificates to trust for verify and push over HTTPS
                     (default: for verify, the CA this build trusts; for push,
                     the system's)
  -h, --help         shows this text

Exit status: 0 on success, 1 when the command failed (the reason is written to
standard error), 2 for a usage error.
)";

// Marks a mistake in how the command was called, as opposed to work that failed. It derives from
// std::runtime_error, so main has to catch it ahead of std::exception to give it exit status 2 and
// the hint about --help.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Holds the options as the text that was typed; numbers are converted and files opened later, by
// the command that uses them. An empty optional means the option was not given, which differs from
// an option given with an empty value, and this is what lets expect notice options that do not
// belong.
struct Arguments {
    // Words that are not options, in the order typed. Commands read them by index, which is valid
    // only once expect has confirmed their number.
    std::vector<std::string> positional;
    std::optional<std::string> key;
    std::optional<std::string> publicKey;
    std::optional<std::string> to;
    std::optional<std::string> minimumOs;
    std::optional<std::string> endpoint;
    std::optional<std::string> ca;
    std::optional<std::string> jobs;
    std::optional<std::string> partSize;
    std::optional<std::string> region;
    // A flag takes no value, and repeating it changes nothing. Both flags are phrased as the
    // exception, so that leaving them out keeps public reading and conditional writes on.
    bool noPublicAcl = false;
    bool unconditional = false;
    std::optional<std::string> keep;
    std::optional<std::string> grace;
    std::optional<std::string> validDays;
    // The one option that may be repeated, since several roots can sign the same key document;
    // hence a list, where emptiness means that none was given.
    std::vector<std::string> rootKeys;
};

// Sorts the words after the command without regard to which command it is; expect judges that
// afterwards. Options and positional words may be mixed freely. A word with a single dash counts
// as positional, because only a leading "--" marks an option.
Arguments parse(int argc, char** argv) {
    Arguments arguments;
    // Starts at 2 because argv[0] is the program and argv[1] the command, which run has already
    // taken.
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        // Captures i by reference, so that taking a value also moves the loop past it. In "publish
        // APP --to TREE", i is 3 at --to; the lambda stores argv[4] and leaves i at 4, and the
        // loop goes on at 5 without ever seeing TREE as a positional word.
        auto value = [&](std::optional<std::string>& slot) {
            // Must come before the read of the next word: in "seal APP --key", argc is 4 and i is
            // 3, so there is no argument left to take.
            if (i + 1 >= argc) throw UsageError(argument + " needs a value.");
            // A second value is refused rather than allowed to replace the first silently, which
            // matters when the option names a key or a destination.
            if (slot) throw UsageError(argument + " is given twice.");
            slot = argv[++i];
        };
        if (argument == "--key") value(arguments.key);
        else if (argument == "--public-key") value(arguments.publicKey);
        else if (argument == "--to") value(arguments.to);
        else if (argument == "--minimum-os") value(arguments.minimumOs);
        else if (argument == "--endpoint") value(arguments.endpoint);
        else if (argument == "--ca") value(arguments.ca);
        else if (argument == "--jobs") value(arguments.jobs);
        else if (argument == "--part-size") value(arguments.partSize);
        else if (argument == "--region") value(arguments.region);
        else if (argument == "--keep") value(arguments.keep);
        else if (argument == "--grace") value(arguments.grace);
        else if (argument == "--valid-days") value(arguments.validDays);
        else if (argument == "--root-key") {
            // Repeats the bounds check of the lambda above, which cannot serve here: it fills a
            // single optional and rejects a second use, while each --root-key adds to the list.
            if (i + 1 >= argc) throw UsageError(argument + " needs a value.");
            arguments.rootKeys.push_back(argv[++i]);
        }
        else if (argument == "--no-public-acl") arguments.noPublicAcl = true;
        else if (argument == "--unconditional") arguments.unconditional = true;
        else if (argument.rfind("--", 0) == 0) throw UsageError("Unknown option " + argument + ".");
        else arguments.positional.push_back(argument);
    }
    // Reaching this point means that every option was known and had its value, not that the
    // command accepts it. Callers must pass the result to expect before indexing the positional
    // words.
    return arguments;
}

// Checks the arguments against what one command accepts. The booleans say which options are
// permitted, not which are required; a command that cannot do without an option tests for it after
// this call. A new option in Arguments needs a condition here too, or commands that do not use it
// will ignore it without a word.
void expect(const Arguments& arguments, const std::string& command, std::size_t count, bool key, bool publicKey,
            bool to, bool minimumOs, bool ca = false, bool store = false) {
    // Each command relies on this exact count when it indexes the positional words. The message
    // adjusts its ending: "push takes 2 arguments." but "seal takes 1 argument."
    if (arguments.positional.size() != count)
        throw UsageError(command + " takes " + std::to_string(count) + " argument" + (count == 1 ? "." : "s."));
    // Options that belong to very few commands are tested by the command's name instead of by
    // another boolean parameter, so renaming a command, or letting another one use such an option,
    // means changing these conditions as well.
    if ((arguments.keep || arguments.grace) && command != "prune")
        throw UsageError("An option does not belong to " + command + ".");
    if (arguments.validDays && command != "publish" && command != "refresh" && command != "delegate")
        throw UsageError("An option does not belong to " + command + ".");
    if (!arguments.rootKeys.empty() && command != "delegate" && command != "revoke")
        throw UsageError("An option does not belong to " + command + ".");
    // An option is refused when it is present and its permission is false. The object store
    // options share the single permission "store", so a command that takes just some of them, as
    // refresh and prune do, has to turn away the others itself.
    if ((arguments.key && !key) || (arguments.publicKey && !publicKey) || (arguments.to && !to) ||
        (arguments.minimumOs && !minimumOs) || (arguments.ca && !ca) ||
        ((arguments.endpoint || arguments.region || arguments.jobs || arguments.partSize || arguments.noPublicAcl ||
          arguments.unconditional) &&
         !store))
        throw UsageError("An option does not belong to " + command + ".");
}

// Reads a whole decimal number of at least 1. The caller applies any upper limit, and does so
// before narrowing the result to a smaller type. The option's name serves only the error message.
std::uint64_t positiveNumber(const std::string& option, const std::string& text) {
    std::size_t used = 0;
    unsigned long long value = 0;
    try {
        // Stores in used how many characters were read, since stoull stops quietly at the first
        // one that does not fit: "12x" gives 12 with used at 2, while the text has 3 characters.
        value = std::stoull(text, &used);
    } catch (const std::exception&) {
        // Text without a number and a number too large both arrive here. Zero characters used
        // cannot match the length of non-empty text, so the test below refuses them with the same
        // message as other bad input.
        used = 0;
    }
    // The order matters for empty text: used and size are both 0 then, and value == 0 ends the
    // test before front() would touch a character that is not there. The test for a minus sign is
    // needed because stoull accepts "-5" and wraps it round to a huge positive number.
    if (used != text.size() || value == 0 || text.front() == '-')
        throw UsageError(option + " needs a positive number.");
    return value;
}

// How long a channel signed now stays believed: --valid-days, a week by default. A
// year at most: a channel believed for longer bounds a freeze by nothing useful.
std::chrono::seconds channelLifetime(const Arguments& arguments) {
    // The default comes from the same constant the library declares for channels, so it is not
    // subject to the limit below.
    if (!arguments.validDays) return defaultChannelLifetime;
    const std::uint64_t days = positiveNumber("--valid-days", *arguments.validDays);
    // The limit is tested on the plain number, before it becomes a duration, so the conversion to
    // seconds cannot overflow: 366 days are 31622400 seconds.
    if (days > 366) throw UsageError("--valid-days takes at most 366.");
    return std::chrono::days(days);
}

// The store the arguments name, with the keys from the environment.
publish::S3Client storeOf(const Arguments& arguments, const std::string& address) {
    // The check for a missing endpoint precedes the dereference in the next statement. It also
    // covers refresh and prune, which call this function without testing for --endpoint
    // themselves.
    if (!arguments.endpoint) throw UsageError("An s3:// destination needs --endpoint URL.");
    publish::S3Target target = publish::s3Target(address, *arguments.endpoint);
    // Without --region the target keeps the region that s3Target gave it.
    if (arguments.region) {
        // Emptiness needs its own test, because find_first_not_of finds no wrong character in an
        // empty string and would let it pass. Capital letters, dots and spaces are refused:
        // "eu-west-1" is accepted, "EU-West-1" is not.
        if (arguments.region->empty() ||
            arguments.region->find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos)
            throw UsageError("--region takes a region name such as eu-west-1.");
        target.region = *arguments.region;
    }
    // The target is moved into the client, so every change to it has to be made above. An absent
    // --ca is handed on as an empty path.
    return publish::S3Client(std::move(target), publish::credentialsFromEnvironment(), arguments.ca.value_or(""));
}

// How long a delegated key stays listed: --valid-days, a year by default; ten at most.
std::chrono::seconds keyLifetime(const Arguments& arguments) {
    if (!arguments.validDays) return defaultKeyLifetime;
    // The same option as for a channel, read with another ceiling: 400 days are refused for
    // publish but accepted for delegate, because a listed key may outlive many channels.
    const std::uint64_t days = positiveNumber("--valid-days", *arguments.validDays);
    if (days > 3660) throw UsageError("--valid-days takes at most 3660.");
    return std::chrono::days(days);
}

// Reads the secret root keys in the order given. An empty list is refused first, so the functions
// that sign the key document receive at least one key. The same file given twice yields two
// entries here.
std::vector<SecretKey> rootKeys(const Arguments& arguments) {
    if (arguments.rootKeys.empty()) throw UsageError("A root key is needed: --root-key FILE.");
    std::vector<SecretKey> keys;
    for (const std::string& file : arguments.rootKeys) keys.push_back(SecretKey::read(file));
    return keys;
}

// Shows the outcome of delegate and revoke alike: the document's own expiry on the first line,
// then the expiry of each key it lists. These are separate dates, since a key may be listed for 30
// days in a document valid for a year.
void printDelegation(const publish::Delegated& delegated) {
    std::printf("Key document sequence %llu, valid until %s, lists %zu release key%s:\n",
                static_cast<unsigned long long>(delegated.sequence), delegated.expires.c_str(), delegated.keys.size(),
                delegated.keys.size() == 1 ? "" : "s");
    for (const DelegatedKey& key : delegated.keys)
        std::printf("  %s until %s\n", key.key.c_str(), utcTimeText(key.expires).c_str());
}

// Picks the key that signs releases. Without --key it is the development key of this checkout, so
// a real release depends on the option being given.
SecretKey secretKey(const Arguments& arguments) {
    return SecretKey::read(arguments.key ? fs::path(*arguments.key)
                                         : fs::path(settings::devKeyDirectory) / "release.key");
}

// Runs one command and returns the exit status. Each branch follows the same order: expect first,
// then required options, then the work, and its report last, so a success message follows only
// work that returned without throwing. Usage mistakes and failures leave as exceptions.
int run(int argc, char** argv) {
    if (argc < 2) throw UsageError("No command given.");
    const std::string command = argv[1];
    // Help is answered before parse, so words after it are not examined. Asked for after a
    // command, "--help" reaches parse and is refused as an unknown option.
    if (command == "-h" || command == "--help" || command == "help") {
        std::printf(usage, std::string(settings::devKeyDirectory).c_str());
        return 0;
    }
    const Arguments arguments = parse(argc, argv);

    if (command == "keygen") {
        expect(arguments, command, 1, false, false, false, false);
        const fs::path dir = arguments.positional[0];
        const SecretKey key = SecretKey::generate();
        // The pair is written before anything is printed, and the report names the secret key's
        // file but shows only the public key.
        writeKeyPair(dir, key);
        std::printf("Wrote %s (secret, mode 0600) and %s.\nPublic key: %s\n", (dir / "release.key").c_str(),
                    (dir / "release.pub").c_str(), key.publicKeyHex().c_str());
        return 0;
    }
    if (command == "root-keygen") {
        expect(arguments, command, 1, false, false, false, false);
        const fs::path dir = arguments.positional[0];
        const SecretKey key = SecretKey::generate();
        // The third argument gives the files the name root instead of release, so a root pair and
        // a release pair can lie in the same folder.
        writeKeyPair(dir, key, "root");
        std::printf("Wrote %s (secret, mode 0600) and %s.\nRoot public key: %s\n", (dir / "root.key").c_str(),
                    (dir / "root.pub").c_str(), key.publicKeyHex().c_str());
        return 0;
    }
    if (command == "delegate" || command == "revoke") {
        // Both commands share one shape, so --valid-days, which only delegate understands, is
        // turned away from revoke inside expect by the command's name.
        expect(arguments, command, 1, false, true, false, false);
        if (!arguments.publicKey) throw UsageError(command + " needs --public-key FILE, the release key.");
        const std::string releaseKey = readPublicKey(*arguments.publicKey);
        // Two lifetimes go to delegateKey: first how long the release key stays listed, which
        // --valid-days can change, then how long the signed document itself is valid, which it
        // cannot. Revoking passes just the second. The root keys and the day count are read before
        // either function starts, so a bad value leaves the tree untouched.
        const auto delegated =
            command == "delegate"
                ? publish::delegateKey(arguments.positional[0], rootKeys(arguments), releaseKey,
                                       keyLifetime(arguments), defaultKeyLifetime)
                : publish::revokeKey(arguments.positional[0], rootKeys(arguments), releaseKey, defaultKeyLifetime);
        printDelegation(delegated);
        return 0;
    }
    if (command == "seal") {
        expect(arguments, command, 1, true, false, false, false);
        const fs::path app = arguments.positional[0];
        writeSeal(app, secretKey(arguments));
        std::printf("Sealed %s.\n", app.c_str());
        return 0;
    }
    if (command == "publish") {
        expect(arguments, command, 1, true, false, true, true);
        if (!arguments.to) throw UsageError("publish needs --to TREE.");
        // All arguments are evaluated before publishRelease begins: an unreadable key or a day
        // count out of range ends the command before the tree is touched.
        const auto published = publish::publishRelease(arguments.positional[0], *arguments.to, secretKey(arguments),
                                                       arguments.minimumOs.value_or(defaultMinimumOs),
                                                       channelLifetime(arguments));
        std::printf("Published version %s (revision %s) as sequence %llu: %zu entries, %zu new blobs, %zu already "
                    "present, "
                    "%s stored.\n"
                    "Manifest %s\n"
                    "The channel expires at %s.\n",
                    published.version.c_str(), published.revision.c_str(),
                    static_cast<unsigned long long>(published.sequence), published.entries, published.newBlobs,
                    published.keptBlobs, publish::byteCount(published.storedBytes).c_str(), published.manifest.c_str(),
                    published.expires.c_str());
        return 0;
    }
    if (command == "refresh") {
        // Decided before expect, because the form of the address determines which options are
        // permitted. The test for an empty list guards the index, as the number of arguments has
        // not been checked yet.
        const bool remote = !arguments.positional.empty() && arguments.positional[0].rfind("s3://", 0) == 0;
        expect(arguments, command, 1, true, false, false, false, /*ca=*/remote, /*store=*/remote);
        if (remote) {
            // expect admits these two along with the other store options, but they tune uploads of
            // many or large objects, and refresh writes back just a manifest and a channel.
            if (arguments.jobs || arguments.partSize) throw UsageError("An option does not belong to refresh.");
            publish::PushOptions options;
            options.publicRead = !arguments.noPublicAcl;
            options.unconditional = arguments.unconditional;
            const auto refreshed = publish::refreshStore(storeOf(arguments, arguments.positional[0]),
                                                         secretKey(arguments), channelLifetime(arguments), options);
            std::printf("Refreshed %s as sequence %llu.\n", arguments.positional[0].c_str(),
                        static_cast<unsigned long long>(refreshed.sequence));
            return 0;
        }
        const auto refreshed =
            publish::refreshTree(arguments.positional[0], secretKey(arguments), channelLifetime(arguments));
        std::printf("Refreshed version %s (revision %s) as sequence %llu; the channel expires at %s.\nManifest %s\n",
                    refreshed.version.c_str(), refreshed.revision.c_str(),
                    static_cast<unsigned long long>(refreshed.sequence), refreshed.expires.c_str(),
                    refreshed.manifest.c_str());
        return 0;
    }
    if (command == "installer") {
        expect(arguments, command, 1, true, false, true, true);
        if (!arguments.to) throw UsageError("installer needs --to TREE.");
        // Standard output carries the catalog and nothing else, so it can be redirected straight
        // into a file. fputs prints it as data, where printf would interpret a percent sign, and
        // adds no line end, since the text already closes with one.
        std::fputs(publish::publishInstaller(arguments.positional[0], *arguments.to, secretKey(arguments),
                                             arguments.minimumOs.value_or(defaultMinimumOs))
                       .c_str(),
                   stdout);
        return 0;
    }
    if (command == "verify") {
        expect(arguments, command, 1, false, true, false, false, /*ca=*/true);
        // Falls back to the key built into this program, so a tree signed with another key needs
        // --public-key to verify.
        const std::string key = arguments.publicKey ? readPublicKey(*arguments.publicKey)
                                                    : std::string(settings::releaseKey);
        const auto verified = publish::verifyTree(arguments.positional[0], key, arguments.ca.value_or(""));
        // Problems come back as a list instead of an exception, so that all of them can be shown
        // in one run. The status is therefore returned from here as 1, matching a failed command.
        if (!verified.problems.empty()) {
            for (const auto& problem : verified.problems) std::fprintf(stderr, "bwd-publish: %s\n", problem.c_str());
            std::fprintf(stderr, "bwd-publish: %zu problem%s found; the tree does not verify.\n",
                         verified.problems.size(), verified.problems.size() == 1 ? "" : "s");
            return 1;
        }
        std::printf("Verified version %s (revision %s), sequence %llu: %zu entries, %zu blobs, %s.\n",
                    verified.version.c_str(), verified.revision.c_str(),
                    static_cast<unsigned long long>(verified.sequence), verified.entries, verified.blobs,
                    publish::byteCount(verified.bytes).c_str());
        return 0;
    }
    if (command == "push") {
        // The tree comes first and the store second. No secret signing key is accepted: push sends
        // what is already signed and needs just the public key to check it.
        expect(arguments, command, 2, false, true, false, false, /*ca=*/true, /*store=*/true);
        if (!arguments.endpoint) throw UsageError("push needs --endpoint URL.");
        publish::PushOptions options;
        if (arguments.jobs) {
            const auto jobs = positiveNumber("--jobs", *arguments.jobs);
            // Tested while the number is still 64 bits wide; narrowed first, 4294967297 would turn
            // into 1 and pass.
            if (jobs > 64) throw UsageError("--jobs takes at most 64.");
            options.jobs = static_cast<unsigned>(jobs);
        }
        if (arguments.partSize) {
            options.partSize = positiveNumber("--part-size", *arguments.partSize);
            // The limit is in bytes, so "--part-size 16" is refused as 16 bytes and not read as 16
            // MiB.
            if (options.partSize < publish::minimumPartSize)
                throw UsageError("--part-size takes at least 5 MiB (5242880).");
        }
        options.publicRead = !arguments.noPublicAcl;
        options.unconditional = arguments.unconditional;
        const std::string key = arguments.publicKey ? readPublicKey(*arguments.publicKey)
                                                    : std::string(settings::releaseKey);
        // Kept in a variable, unlike in refresh, because the public address is asked of it once
        // the push is done.
        const publish::S3Client store = storeOf(arguments, arguments.positional[1]);
        const auto pushed = publish::pushTree(arguments.positional[0], store, key, options);
        // Avoids dividing by zero when no measurable time passed. Only the rate uses this value;
        // the elapsed time is printed as measured. For example, 10485760 bytes in 4 seconds give
        // 2621440 bytes a second.
        const double seconds = pushed.seconds > 0 ? pushed.seconds : 1e-9;
        std::
            printf("Pushed sequence %llu to %s in %.1f s: %zu of %zu objects uploaded (%s, %s/s), %zu already present, "
                   "%zu parts resumed.\n",
                   static_cast<unsigned long long>(pushed.sequence), arguments.positional[1].c_str(), pushed.seconds,
                   pushed.uploaded, pushed.files, publish::byteCount(pushed.bytes).c_str(),
                   publish::byteCount(static_cast<std::uint64_t>(static_cast<double>(pushed.bytes) / seconds)).c_str(),
                   pushed.present, pushed.resumedParts);
        std::printf("Readers find it at %s\n", store.target().publicUrl().c_str());
        return 0;
    }
    if (command == "prune") {
        const bool remote = !arguments.positional.empty() && arguments.positional[0].rfind("s3://", 0) == 0;
        expect(arguments, command, 1, false, true, false, false, /*ca=*/remote, /*store=*/remote);
        // For a folder, expect has already refused these. For a store it lets them through with
        // the other store options, although pruning uploads nothing.
        if (arguments.jobs || arguments.partSize || arguments.noPublicAcl || arguments.unconditional)
            throw UsageError("An option does not belong to prune.");
        // There is no default, so that how many releases survive is always stated by whoever runs
        // the command.
        if (!arguments.keep) throw UsageError("prune needs --keep N.");
        publish::PruneOptions options;
        options.keep = positiveNumber("--keep", *arguments.keep);
        if (arguments.grace) {
            // Zero is compared as text because positiveNumber refuses it, yet here it has a
            // meaning: no grace period at all. Larger values are capped at 2^40 seconds, which
            // keeps the conversion to a signed 64-bit number from overflowing; "--grace 3600"
            // passes unchanged.
            options.graceSeconds = *arguments.grace == "0"
                                       ? 0
                                       : static_cast<std::int64_t>(
                                             std::min<std::uint64_t>(positiveNumber("--grace", *arguments.grace),
                                                                     std::uint64_t{1} << 40));
        }
        const std::string key = arguments.publicKey ? readPublicKey(*arguments.publicKey)
                                                    : std::string(settings::releaseKey);
        const auto pruned = remote ? publish::pruneStore(storeOf(arguments, arguments.positional[0]), key, options)
                                   : publish::pruneTree(arguments.positional[0], key, options);
        for (const auto& path : pruned.removed) std::printf("Removed %s\n", path.c_str());
        // Manifests that were kept for want of a valid signature are reported on standard error,
        // apart from the list of removals, and do not change the exit status.
        for (const auto& path : pruned.unreadable)
            std::fprintf(stderr, "Kept %s: it does not verify with this key.\n", path.c_str());
        std::string kept;
        // Puts a comma before every number but the first, so sequences 7, 8 and 9 read "7, 8, 9".
        for (const auto sequence : pruned.keptSequences) kept += (kept.empty() ? "" : ", ") + std::to_string(sequence);
        std::printf("Pruned %s: kept the releases of sequence %s; removed %zu manifests and %zu blobs, freeing %s "
                    "(%llu bytes).\n",
                    arguments.positional[0].c_str(), kept.c_str(), pruned.manifests, pruned.blobs,
                    publish::byteCount(pruned.bytes).c_str(), static_cast<unsigned long long>(pruned.bytes));
        return 0;
    }
    // Reached when no branch above matched, since each of them returns or throws. The options were
    // parsed before this, so a malformed option is reported ahead of an unknown command.
    throw UsageError("Unknown command " + command + ".");
}

}  // namespace

// Both libraries are initialised once, before any command can generate a key, check a signature or
// open a connection, and before any command could start threads of its own.
int main(int argc, char** argv) {
    try {
        // sodium_init returns 1 when the library is already initialised, which is no error, so
        // only a negative result counts as failure.
        if (sodium_init() < 0) throw std::runtime_error("Cannot initialise the cryptography library.");
        if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK)
            throw std::runtime_error("Cannot initialise the HTTP library.");
        return run(argc, argv);
    } catch (const UsageError& error) {
        // This handler has to stand first: a UsageError is also a std::exception, and the handler
        // below would otherwise take it and report status 1 without the hint.
        std::fprintf(stderr, "bwd-publish: %s\nTry 'bwd-publish --help'.\n", error.what());
        return 2;
    } catch (const std::exception& error) {
        // Takes everything else that derives from std::exception, whether from the initialisation
        // above or from the command's work, and gives its message as the reason on standard error.
        std::fprintf(stderr, "bwd-publish: %s\n", error.what());
        return 1;
    }
}
