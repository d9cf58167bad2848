/*
 * Turns a caught exception into the text a window shows for it. The failure's kind picks the
 * wording, and the window picks which of two tables is asked, because advice for a player with an
 * installed game does not fit one without. Building a view touches no window; a separate step puts
 * it on one.
 */
#include "app/failure_view.hpp"

#include "core/failure.hpp"
#include "ui/ui.hpp"

namespace bwd {

namespace {

FailureView updateView(const std::exception& error) {
    switch (failureKind(error)) {
    case FailureKind::ReadOnlyLocation:
        // The one case with both status lines and a notice: the exception's own text goes into the
        // notice.
        return {"Updates need a writable folder", "Your installed game is ready to play.", error.what()};
    case FailureKind::NotPublished:
        return {"No updates available", "Update the Game checks again", {}};
    case FailureKind::ServiceUnavailable:
        return {"Update server unavailable", "Update the Game tries again", {}};
    case FailureKind::OutOfDate:
        return {"Update information is out of date", "Update the Game tries again", {}};
    case FailureKind::Cancelled:
        return {"Update cancelled", "Update the Game tries again", {}};
    // The transfer layer's own sentence is written for a client without a window;
    // here the way on is the button the player is looking at.
    case FailureKind::DownloadIncomplete:
        return {{}, {}, "The download could not finish. Choose Update the Game again to resume it; what arrived is "
                        "kept, and your current game is unchanged."};
    // DamagedContent, for example, ends here during an update, while an install has its own
    // sentence for it.
    default:
        return {{}, {}, error.what()};
    }
}

// Nothing is installed yet: no sentence may speak of the player's current game.
FailureView installView(const std::exception& error) {
    switch (failureKind(error)) {
    case FailureKind::NotPublished:
        return {"Game download not available yet", "Please check again after the first release.", {}};
    case FailureKind::ServiceUnavailable:
        return {"Download server unavailable", "Choose Download and Install to retry.", {}};
    case FailureKind::Cancelled:
        return {"Installation cancelled", "Choose Download and Install to resume in the same location.", {}};
    case FailureKind::DownloadIncomplete:
        return {{}, {}, "Installation could not finish. Choose Download and Install again to resume."};
    case FailureKind::DamagedContent:
        return {{}, {}, "The download server sent a damaged file. Try again later."};
    default:
        return {{}, {}, error.what()};
    }
}

}  // namespace

void show(UI& window, const FailureView& view) {
    // Both lines are overwritten even when the view leaves them empty, so a notice-only view such
    // as DownloadIncomplete clears what an earlier attempt left.
    window.statusLine = view.statusLine;
    window.statusDetail = view.statusDetail;
    if (!view.notice.empty()) window.notice(view.notice);
}

FailureView failureView(FailureWindow window, const std::exception& error) {
    // InstallOrLocate and BootstrapInstallation share the install wording; a window value added
    // later gets it too unless handled here.
    if (window == FailureWindow::UpdateSession) return updateView(error);
    return installView(error);
}

}  // namespace bwd
