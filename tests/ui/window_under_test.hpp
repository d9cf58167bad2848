#pragma once

// The launcher window with its inner state in reach, for the window's tests, the
// program around it (ui_driver) and the frame benchmark: they set up a screen
// member by member, feed it events and probe what a frame or an event did.

#include "ui/ui.hpp"

namespace bwd {

class WindowUnderTest : public UI {
public:
    using UI::UI;

    using UI::alignedText;
    using UI::at;
    using UI::bevel;
    using UI::bottomButton;
    using UI::browse;
    using UI::browseFallback;
    using UI::choose;
    using UI::downloadLayout;
    using UI::draw;
    using UI::enabled;
    using UI::event;
    using UI::footerText;
    using UI::hitTest;
    using UI::rawEvent;
    using UI::shortened;
    using UI::smoothIcon;
    using UI::text;

    using UI::acceptLabel;
    using UI::bodyFont;
    using UI::bootstrap;
    using UI::browseRect;
    using UI::buttonFont;
    using UI::cancelRequested;
    using UI::chooseForInstall;
    using UI::closeRect;
    using UI::controllers;
    using UI::declineLabel;
    using UI::detailFont;
    using UI::dialogTitle;
    using UI::downloadRate;
    using UI::fieldRect;
    using UI::focus;
    using UI::frameTextures;
    using UI::labels;
    using UI::lastProgressDraw;
    using UI::locationMessage;
    using UI::locationValid;
    using UI::message;
    using UI::mode;
    using UI::pressed;
    using UI::progressValue;
    using UI::renderer;
    using UI::selectAll;
    using UI::singleButton;
    using UI::sound;
    using UI::sourceRect;
    using UI::statusRect;
    using UI::textInput;
    using UI::titleFont;
    using UI::window;
};

}  // namespace bwd
