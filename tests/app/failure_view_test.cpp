// Each kind of failure, through each window that can meet it, to what the player
// sees there. The sentences given to the failures are placeholders: what decides is
// the kind, so a reworded sentence cannot move a failure from a status line into a
// notice.

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/failure_view.hpp"
#include "core/failure.hpp"
#include "core/lock.hpp"
#include "net/transfer.hpp"

namespace bwd {
namespace {

const char* name(FailureWindow window) {
    switch (window) {
    case FailureWindow::UpdateSession:
        return "update session";
    case FailureWindow::InstallOrLocate:
        return "install-or-locate window";
    case FailureWindow::BootstrapInstallation:
        return "bootstrap installation window";
    }
    return "?";
}

TEST(FailureView, EachKindShowsWhatItsWindowPromises) {
    const std::string text = "the failure's own sentence";
    const FailureView asItStands{{}, {}, text};
    const FailureView retryUpdate{"Update server unavailable", "Update the Game tries again", {}};
    const FailureView updateCancelled{"Update cancelled", "Update the Game tries again", {}};
    const FailureView resumeUpdate{{}, {}, "The download could not finish. Choose Update the Game again to resume it; "
                                           "what arrived is kept, and your current game is unchanged."};
    const FailureView serverDown{"Download server unavailable", "Choose Download and Install to retry.", {}};
    const FailureView installCancelled{"Installation cancelled",
                                       "Choose Download and Install to resume in the same location.", {}};
    const FailureView notYet{"Game download not available yet", "Please check again after the first release.", {}};
    const FailureView resumeInstall{
        {}, {}, "Installation could not finish. Choose Download and Install again to resume."};
    const FailureView damagedInstall{{}, {}, "The download server sent a damaged file. Try again later."};

    struct Case {
        FailureKind kind;
        FailureView update;
        // Both install windows: nothing is installed yet in either.
        FailureView install;
    };
    const Case cases[] = {
        {FailureKind::Unexpected, asItStands, asItStands},
        {FailureKind::Cancelled, updateCancelled, installCancelled},
        {FailureKind::ServiceUnavailable, retryUpdate, serverDown},
        {FailureKind::DownloadIncomplete, resumeUpdate, resumeInstall},
        {FailureKind::DamagedContent, asItStands, damagedInstall},
        {FailureKind::NoSpace, asItStands, asItStands},
        {FailureKind::DiskError, asItStands, asItStands},
        {FailureKind::ReadOnlyLocation,
         {"Updates need a writable folder", "Your installed game is ready to play.", text},
         asItStands},
        {FailureKind::AlreadyRunning, asItStands, asItStands},
        {FailureKind::NotPublished, {"No updates available", "Update the Game checks again", {}}, notYet},
        {FailureKind::OutOfDate, {"Update information is out of date", "Update the Game tries again", {}}, asItStands},
    };
    for (const Case& c : cases) {
        const Failure failure(c.kind, text);
        for (const FailureWindow window :
             {FailureWindow::UpdateSession, FailureWindow::InstallOrLocate, FailureWindow::BootstrapInstallation}) {
            const FailureView& expected = window == FailureWindow::UpdateSession ? c.update : c.install;
            const FailureView shown = failureView(window, failure);
            EXPECT_EQ(shown.statusLine, expected.statusLine) << static_cast<int>(c.kind) << " in " << name(window);
            EXPECT_EQ(shown.statusDetail, expected.statusDetail) << static_cast<int>(c.kind) << " in " << name(window);
            EXPECT_EQ(shown.notice, expected.notice) << static_cast<int>(c.kind) << " in " << name(window);
        }
    }
}

// The failures that have types of their own keep the kinds their catchers expect,
// and an error that is no Failure at all is shown as it stands.
TEST(FailureView, TypedFailuresAndPlainErrorsKeepTheirMeaning) {
    EXPECT_EQ(failureView(FailureWindow::UpdateSession, ProtectedLocation("Move it.")),
              (FailureView{"Updates need a writable folder", "Your installed game is ready to play.", "Move it."}));
    EXPECT_EQ(failureView(FailureWindow::BootstrapInstallation, NoPublishedUpdate("No updates published yet.")),
              (FailureView{"Game download not available yet", "Please check again after the first release.", {}}));
    EXPECT_EQ(failureView(FailureWindow::UpdateSession,
                          std::runtime_error("Update cancelled. Your current game is ready to play.")),
              (FailureView{{}, {}, "Update cancelled. Your current game is ready to play."}));
}

}  // namespace
}  // namespace bwd
