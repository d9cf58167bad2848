#pragma once

// The launcher window. All visible state lives in plain members below; `draw`
// paints a whole frame from them, so every mode change is "set members, draw".

#include <SDL.h>
#include <SDL_ttf.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fs/progress.hpp"
#include "ui/download_rate.hpp"
#include "ui/sdl_handles.hpp"
#include "ui/sound.hpp"

namespace bwd {

struct FolderBrowser;

struct WindowSize {
    int width = 0;
    int height = 0;
};
// The window size for a display whose usable height is known (or not).
WindowSize windowSize(std::optional<int> usableHeight);
// Edge of the reduced window-title icon for a renderer output this wide.
int iconEdge(int outputWidth);
// One halving step of the icon reduction, never below the target edge.
WindowSize nextIconSize(WindowSize current, int target);

// The folder with the window's artwork, fonts and sounds inside the running app.
std::filesystem::path defaultUiDirectory();

// Cleans typed or pasted text into a path: outer white space and one pair of
// matching quotes go.
std::filesystem::path pastedLocation(const std::string& text);
// The game app path inside a chosen folder; never the running launcher's own app.
std::filesystem::path gameDestination(const std::filesystem::path& parent);
// The folder that contains the app whose executable is given.
std::filesystem::path launcherInstallParent(const std::filesystem::path& executable);
// gameDestination of the folder that holds the running launcher app.
std::filesystem::path defaultGameDestination();
// Where the in-window folder browser starts when it has no usable location.
std::filesystem::path defaultBrowseParent();
// The system's folder panel: empty when the user cancelled, no value when the
// system offers none (then the in-window browser is used).
std::optional<std::filesystem::path> chooseNativeFolder(bool locateGame, const std::filesystem::path& start);

// What the main menu ended with: the window closed, or one of its three buttons.
enum class MenuChoice {
    Closed,
    Play,
    // The first button of the install look.
    Install = Play,
    Update,
    ReportBugs,
};

// How a notice ended: its Back button, or the window closed.
enum class NoticeEnd { Back, Closed };

class UI {
public:
    // The screen the window shows; exactly one at a time.
    enum class Mode {
        // No screen of its own: the last title and message on a panel, as between two
        // screens.
        Plain,
        // The main menu: play (or install), update, report bugs.
        Launcher,
        // A notice or a question over the artwork.
        Dialog,
        // The location field with its verdict, Browse and the two answers.
        Chooser,
        // An operation's progress inside the button that started it.
        Progress,
    };

    explicit UI(std::string installedVersion);
    // Same window with its resources taken from uiDirectory instead of the app's own.
    UI(std::string installedVersion, std::filesystem::path uiDirectory);
    ~UI();
    UI(const UI&) = delete;
    UI& operator=(const UI&) = delete;

    // The main menu in the play or the install look, painted at once.
    void paintLauncher();
    void setBootstrap(bool bootstrap);
    // Shows the main menu until one of its buttons is activated or the window closed.
    MenuChoice menu();
    void reportBugs();
    NoticeEnd notice(const std::string& text);
    // A question titled by what it asks ("Repair the game files"); true for `yes`.
    bool ask(const std::string& title, const std::string& question, const std::string& yes, const std::string& no);

    // The folder to install into: the field's own in place, else the chooser's answer.
    std::string installLocation();
    // Judges locationText again for the field's verdict.
    void validateLocation();

    // Progress display. A text shows in the busy layout; a value of a step that
    // knows its size adds a bar, and a download's gets the download layout.
    void progress(const std::string& text);
    void progress(const Progress& value);

    // The opening sound starts at most once per process.
    static bool openingSoundHandled;

    // Where the window's artwork, fonts and sounds are; the game's start sound too.
    std::filesystem::path uiDirectory;
    // What the launcher sets for the frames to show.
    std::string locationText;
    std::string installedVersion;
    std::string statusLine;
    std::string statusDetail;
    bool updateAvailable = false;
    bool playAnywayPending = false;

private:
    // Tests and the frame benchmark set up screens and probe frames through it
    // (tests/ui/window_under_test.hpp).
    friend class WindowUnderTest;

    // The items the focus moves through: the bottom buttons by position, then the
    // chooser's and the dialogs' own (no screen has an item 3).
    static constexpr int noItem = -1;
    // Play, or Download and Install in the install look.
    static constexpr int playItem = 0;
    static constexpr int updateItem = 1;
    static constexpr int reportItem = 2;
    static constexpr int browseItem = 4;
    static constexpr int fieldItem = 5;
    // A dialog's first button; the chooser's Use This Folder (or Game).
    static constexpr int acceptItem = 6;
    // A question's second button; the chooser's Back.
    static constexpr int declineItem = 7;

    // What an event asks of the loop that reads it: to close the screen, nothing, or
    // to activate an item (its number + 1, so that nothing stays 0).
    static constexpr int closeResult = -1;
    static constexpr int noResult = 0;
    static constexpr int activated(int item) { return item + 1; }

    // Painting and state. A frame, back to front: the window's frame, the title bar,
    // the screen (artwork or panel), the bottom buttons, status and footer, and a
    // dialog over all of it.
    void draw(bool present);
    void drawWindowFrame();
    void drawTitleBar();
    void drawScreen();
    void drawBottomButton(int i);
    // The label of bottom button i, shifted when pressed; returns where it was drawn.
    SDL_FRect buttonLabel(int i, SDL_Rect button, int shift);
    // The install look's note over the first button: why it cannot install, or the status.
    void drawInstallNote(SDL_Rect button);
    void drawUpdateBadge(int x, int y);
    void drawStatusAndFooter();
    void drawDialog();
    // A button of the chooser or a dialog: pressed, labelled and focused as item.
    void itemButton(SDL_Rect r, int item, const std::string& label, SDL_Color colour);
    void showFirstFrame();
    bool enabled(int item) const;
    sdl::Texture smoothIcon(SDL_Surface* surface);
    static SDL_HitTestResult hitTest(SDL_Window* window, const SDL_Point* point, void* data);

    // Text and drawing primitives.
    void bevel(SDL_Rect r, bool sunken);
    SDL_FRect alignedText(TTF_Font* font, const std::string& text, SDL_Rect box, bool centred, int offset,
                          SDL_Color colour, bool inkCentre);
    int text(TTF_Font* font, const std::string& text, int x, int y, int wrapWidth, SDL_Color colour);
    std::string shortened(TTF_Font* font, const std::string& text, int maxWidth);

    // Events and the modal loops. rawEvent hands each kind of event to its own step.
    int rawEvent(SDL_Event& e);
    void openAddedController(int device);
    void closeRemovedController(SDL_JoystickID instance);
    void takeDroppedFile(SDL_DropEvent& drop);
    void typeIntoField(const char* typed);
    int keyPressed(const SDL_Keysym& key);
    // The keys that edit the location field; none for the other keys.
    std::optional<int> fieldKeyPressed(const SDL_Keysym& key);
    int controllerButtonPressed(Uint8 button);
    int mousePressed(int x, int y);
    int mouseReleased(int x, int y);
    int event(SDL_Event& e);
    // The item under a point of the 640 x 760 canvas, as SDL reports mouse positions.
    int at(int x, int y);

    // Location chooser.
    std::string choose(bool install);
    void locationPanel();
    void browse();
    // The in-window folder browser from start (home when start is unusable); the
    // folder chosen, or empty when cancelled.
    std::string browseFallback(std::filesystem::path start);
    // The screen underneath, the browser over it, presented.
    void paintBrowser(const FolderBrowser& browser);

    void progressText(SDL_Rect area);
    void busyProgressText(SDL_Rect area);
    void downloadProgressText(SDL_Rect area);
    // Left of "Esc/B: cancel" the download layout has two rows: the amount and the time
    // left (or the countdown) over the bar, its percentage and the speed. Both rows share
    // one scale, and digits sit in cells `cell` wide at the font's size.
    struct DownloadLayout {
        int left;
        int right;
        int cell;
        // The width, at the font's size, of the field the downloaded amount is
        // right-aligned in.
        int amountField;
        double scale;
        double textY;
        double barTextY;
    };
    DownloadLayout downloadLayout(SDL_Rect area, const Progress& value);
    void countdownRow(const DownloadLayout& layout, const Progress& value);
    void amountRow(const DownloadLayout& layout, const Progress& value);
    void barRow(const DownloadLayout& layout, const Progress& value, SDL_Rect area);

    // First of the members made with SDL, so that SDL ends only after everything
    // below made with it is gone.
    sdl::Library library;
    sdl::Window window;
    sdl::Renderer renderer;
    sdl::Texture artwork;
    sdl::Texture icon;
    // The game font at its five sizes, named by what each sets: the play button's
    // label (32), the other buttons and a message's title (25), running text (22),
    // titles of the window, dialogs and chooser (20), and the small print: footer,
    // status, hints and progress figures (18).
    sdl::Font playFont;
    sdl::Font buttonFont;
    sdl::Font bodyFont;
    sdl::Font titleFont;
    sdl::Font detailFont;
    sdl::Font closeFont;
    std::vector<sdl::Controller> controllers;
    // Textures of the frame being drawn; they go when it is presented.
    std::vector<sdl::Texture> frameTextures;
    std::uint32_t lastProgressDraw = 0;
    bool shown = false;
    std::unique_ptr<Sound> sound;
    std::vector<std::string> labels;
    // The value shown by the progress display; none while it shows a text.
    std::optional<Progress> progressValue;
    // The speed of the download on display, sampled at each of its reports.
    DownloadRate downloadRate;
    bool cancelRequested = false;
    Mode mode = Mode::Plain;
    bool chooseForInstall = false;
    bool bootstrap = false;
    bool textInput = false;
    bool locationValid = false;
    bool selectAll = false;
    bool singleButton = false;
    int focus = 0;
    bool backFromReport_ = false;  // the last menu ended on the community link
    int pressed = noItem;
    std::string dialogTitle;
    std::string message;
    std::string locationMessage;
    std::string acceptLabel;
    std::string declineLabel;
    SDL_Rect sourceRect{0, 0, 0, 0};
    SDL_Rect artworkRect{8, 40, 624, 468};
    SDL_Rect closeRect{607, 8, 24, 24};
    SDL_Rect fieldRect{40, 250, 386, 30};
    SDL_Rect browseRect{438, 250, 162, 30};
    SDL_Rect statusRect{8, 700, 624, 22};

    // The bottom button i as laid out for the current labels.
    SDL_Rect bottomButton(int i) const;
    // How many items the focus moves through in the current mode.
    int itemCount() const;
    // The footer line under the buttons.
    std::string footerText() const;
    // The bottom button that shows the progress display.
    int progressItem() const { return bootstrap ? playItem : updateItem; }

    void construct();
    // The steps of construct(), in its order.
    void openWindow();
    void openFonts();
    void loadImages();
    void readArtworkDescription();
    // Every change of screen goes through here: the labels of the bottom buttons
    // follow the look (play or install) the screen is entered in.
    void setMode(Mode next);
    void initVideo();
    void setLabels();
    void setFocus(int item);
    // The open controller of a joystick instance, if any.
    SDL_GameController* openController(SDL_JoystickID instance) const;
    void moveFocus(int step);
    void endFrame();
    // A texture of the surface that lives until the frame ends.
    SDL_Texture* frameTexture(SDL_Surface* surface);
    void fill(SDL_Rect r, SDL_Color colour);
    // Marks the focused button: a 3-pixel frame just inside its bevel.
    void focusFrame(SDL_Rect button);
    void drawPiece(TTF_Font* font, const std::string& piece, double x, double y, double scale);
    // Switches to the progress display (painting at most every 100 ms), reads the
    // input, and throws the cancellation once the player asked for it.
    void showProgress();
    // Draws a number from x with each digit centred in a cell `cell` wide (at the
    // font's size); returns where it ends.
    double drawNumber(TTF_Font* font, const std::string& number, double x, double y, double scale, int cell);
    // A sunken bar in r, filled for the fraction done.
    void progressBar(SDL_Rect r, std::uint64_t done, std::uint64_t total);
    // The busy text with its animated dots in area at most `scale` of the font's size.
    void busyLine(SDL_Rect area, double scale);
    int waitForResult();
};

}  // namespace bwd
