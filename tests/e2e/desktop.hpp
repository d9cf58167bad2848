#pragma once

// A real X server for the launcher window, and the window as a player sees it:
// found by its title, clicked with xdotool, and read back pixel by pixel to know
// which screen it shows before clicking.

#include <filesystem>
#include <memory>
#include <string>

#include "launcher_run.hpp"
#include "support/virtual_display.hpp"

namespace bwd::testing {

// What a program needs to open its window on the display.
Environment displayEnvironment(const VirtualDisplay& display);

// What the launcher window shows, told apart by the colours its fixed layout paints.
// Play and Install are the two launcher looks waiting for a click (not showing progress).
enum class Look { Other, Play, Install, Question, Notice, Gone };

// Waits (a minute at most) for the updater's message box ("Brinewood updater") on the
// display, keeps a screenshot of it and presses its button with the Return key.
// False when no such box appeared.
bool dismissMessageBox(const VirtualDisplay& display, const std::filesystem::path& scratch, const std::string& name);

class LauncherWindow {
public:
    // Waits (bounded) for the visible launcher window on the display.
    LauncherWindow(const VirtualDisplay& display, const std::filesystem::path& scratch);
    // The launcher window that shows `look`, whichever process or window it is (a
    // window made anew may get the id of the one it replaced); waits a minute at most.
    LauncherWindow(const VirtualDisplay& display, const std::filesystem::path& scratch, Look look);

    bool found() const { return !id_.empty(); }
    const std::string& id() const { return id_; }
    // Clicks at a point of the window's 640x760 layout.
    void click(int x, int y);
    // Escape, as the player leaves the window with it.
    void pressEscape();
    // Polls the window until it shows `look`; false when it did not within a minute.
    bool waitFor(Look look);
    // Keeps a screenshot of the window under the test artefacts.
    void screenshot(const std::string& name);
    // The pixels of `height` rows from `top` across the window, to compare what one
    // part of it showed at two moments; empty when the window is gone.
    std::string band(int top, int height);
    // Whether the update badge shows beside "Update the Game": its inner red,
    // anywhere on the rows of the badge.
    bool showsUpdateBadge();
    // The rows of the footer line ("Installed version: …").
    static constexpr int footerTop = 722, footerHeight = 34;

    // Points of the fixed layout.
    static constexpr int playX = 320, playY = 555;           // first button, with the tall play label
    static constexpr int updateX = 320, updateY = 621;       // second button below it
    static constexpr int acceptX = 175, acceptY = 452;       // a question's accept button
    static constexpr int noticeX = 320, noticeY = 452;       // a notice's single button
    static constexpr int installX = 320, installY = 539;     // first button in the install look

private:
    Look look();
    void noWindow();
    int xdotool(const std::string& arguments);

    std::string display_;
    std::filesystem::path scratch_;
    std::string id_;
};

}  // namespace bwd::testing
