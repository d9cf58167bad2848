#pragma once

#include <exception>
#include <string>

namespace bwd {

// The windows that show a failed attempt.
enum class FailureWindow {
    // The update session of an installed game.
    UpdateSession,
    // The first-run window that installs a new game or locates one.
    InstallOrLocate,
    // The downloaded launcher app that installs the game in its own place.
    BootstrapInstallation,
};

// What a window shows for a failure: status lines under its buttons, a notice to
// dismiss, or both. Decided by the failure's kind; the sentences of failures that
// no kind singles out are shown as they stand.
struct FailureView {
    std::string statusLine;
    std::string statusDetail;
    // Empty when the status lines say it all.
    std::string notice;

    bool operator==(const FailureView&) const = default;
};

FailureView failureView(FailureWindow window, const std::exception& error);

class UI;
// Puts a view on the window: its status lines, then its notice if it has one.
void show(UI& window, const FailureView& view);

}  // namespace bwd
