/*
 * Turns exceptions caught anywhere in the launcher's work into an error kind for the code and a
 * sentence for the player. rethrowForPlayer re-raises the current exception and sorts it by type;
 * system and library errors go on to translate, which logs the original text and throws a Failure
 * built by sentence and lead. failureKind and systemFailureKind supply the kind, which also picks
 * the wording. Nothing here keeps state between calls.
 */
#include "core/failure.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "core/size_text.hpp"

namespace bwd {

namespace {

std::string lead(Activity activity) {
    switch (activity) {
    case Activity::Preparing:
        return "The update could not be prepared";
    case Activity::Installing:
        return "The game could not be installed";
    case Activity::Repairing:
        return "The game files could not be repaired";
    case Activity::Switching:
        return "The game could not switch versions";
    case Activity::CarryingOverSaves:
        return "Your saves could not be carried over";
    case Activity::PreparingUpdater:
        return "The updater could not be started";
    case Activity::Launching:
        break;
    }
    // Launching ends up here through its break, so it shares the general wording.
    return "The launcher could not go on";
}

// `reason`: the system's own short description, which names no path.
std::string sentence(Activity activity, FailureKind kind, const std::string& reason) {
    switch (kind) {
    case FailureKind::NoSpace:
        return lead(activity) + ": the disk is full. Free some space, then try again.";
    case FailureKind::DiskError:
        return lead(activity) + ": the disk reported an error. Check the disk, then try again.";
    case FailureKind::ReadOnlyLocation:
        return lead(activity) + ": a folder it needs does not allow writing. Check its permissions, then try again.";
    // Only this branch shows the reason; the kinds above already tell the player what to do.
    default:
        return lead(activity) + " (" + reason + "). Try again; if it keeps happening, please report it.";
    }
}

// What it throws is a Failure, so an enclosing during() passes it on unchanged and the first
// activity's wording stays.
[[noreturn]] void translate(Activity activity, FailureKind kind, const std::string& reason, const char* original) {
    std::fprintf(stderr, "%s\n", original);
    throw Failure(kind, sentence(activity, kind, reason));
}

}  // namespace

// The base class is initialised before the members, so the message reads volume before volume_
// moves from it.
SpaceShortfall::SpaceShortfall(std::string volume, std::uint64_t bytes, const std::string& work)
    : Failure(FailureKind::NoSpace,
              "Not enough free space on " + volume + ": the " + work + " needs " + sizeText(bytes) + " more."),
      volume_(std::move(volume)),
      bytes_(bytes) {}

FailureKind failureKind(const std::exception& error) noexcept {
    if (const auto* failure = dynamic_cast<const Failure*>(&error)) return failure->kind();
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        const std::error_code code = system->code();
        // Error numbers have errno meaning only in these two categories; the same number from
        // another category could mean something else. A filesystem_error carrying ENOSPC gives
        // NoSpace.
        if (code.category() == std::generic_category() || code.category() == std::system_category())
            return systemFailureKind(code.value());
    }
    return FailureKind::Unexpected;
}

FailureKind systemFailureKind(int error) noexcept {
    switch (error) {
    case ENOSPC:
    case EDQUOT:
        return FailureKind::NoSpace;
    case EIO:
        return FailureKind::DiskError;
    case EROFS:
    case EACCES:
    case EPERM:
        return FailureKind::ReadOnlyLocation;
    default:
        return FailureKind::Unexpected;
    }
}

void rethrowForPlayer(Activity activity) {
    try {
        // Re-raises the exception in flight so the handlers below can sort it; with none in flight
        // this ends in std::terminate. Handler order matters: SpaceShortfall derives from Failure,
        // and both Failure and system_error derive from runtime_error, so the derived types come
        // first.
        throw;
    } catch (const SpaceShortfall& error) {
        // The space checks below the session know no activity and say "update".
        if (activity == Activity::Installing) throw SpaceShortfall(error.volume(), error.bytes(), "installation");
        if (activity == Activity::Repairing) throw SpaceShortfall(error.volume(), error.bytes(), "repair");
        throw;
    } catch (const Failure&) {
        // A bare throw keeps the original object and its dynamic type.
        throw;
    } catch (const std::system_error& error) {
        // A filesystem_error's text names the paths involved; the code's own message
        // does not.
        translate(activity, failureKind(error), error.code().message(), error.what());
    } catch (const nlohmann::json::exception& error) {
        translate(activity, FailureKind::Unexpected, "unreadable data", error.what());
    } catch (const std::runtime_error&) {
        // Our own errors carry the player's sentence already.
        throw;
    } catch (const std::invalid_argument& error) {
        // A number conversion's complaint about text it was given.
        translate(activity, FailureKind::Unexpected, "invalid value", error.what());
    } catch (const std::out_of_range& error) {
        translate(activity, FailureKind::Unexpected, "invalid value", error.what());
    } catch (const std::exception& error) {
        translate(activity, FailureKind::Unexpected, "internal error", error.what());
    }
}

}  // namespace bwd
