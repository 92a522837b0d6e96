#pragma once
// plotwell: the client's window toolkit. One window with an off-screen page
// that is drawn on and shown, native controls placed in window pixels, a
// message box, numbered locks and the idle event that the main loop sleeps on.
//
// Threads. The toolkit runs the windowing library on a window thread of its
// own (started by the first call that needs it), so the caller's main thread
// is free to block in loop() or in a long operation while the window stays
// responsive. Every function here may be called from any thread: drawing is
// serialised by one page lock, controls are created and changed on the
// window thread (a blocking hand-over from other threads, a direct call on
// the window thread itself), and each control event runs its callback on a
// new short-lived thread, never on the caller's thread nor the window thread.
//
// Conventions. Colours are 0xBBGGRR (red in the low byte). Coordinates are
// pixels from the top-left corner of the current viewport for drawing, and
// window pixels for control positions. Strings are UTF-8; trailing blanks of
// every string argument are dropped, because callers may hand over
// blank-padded buffers. Control ids are non-negative; -1 means no control,
// and an id that names no control of the right kind makes an operation do
// nothing (queries then answer -1). An id is never handed out twice, so one
// kept after its control was removed (by a callback still running) names no
// control rather than a newer one.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace plotwell {

using callback = std::function<void()>;
using scroll_callback = std::function<void(int position)>;

// ---- Window, density and loop -------------------------------------------

// Qt scales for screen density itself; kept so start-up reads as it should.
void setapplicationdpiaware();
// n * (vertical logical dots per inch) / 96, rounded to the nearest integer.
// Works before initwindow.
int scaledpi(int n);

// Why no window can be opened here, in a few words ("DISPLAY is not set",
// "nothing answers at the display :7"); nothing when one can. Asked before the
// windowing library starts, because that library ends the process when it
// finds no display. initwindow refuses (-1) in the same cases.
std::optional<std::string> display_problem();

// Opens the window with a client area of width x height pixels and returns
// its id (0), or -1 when a window is already open. The title is cut to 255
// characters. Without left/top the system places the window. dbflag is
// accepted for compatibility; drawing is always off-screen. With closeflag,
// closing the window from its frame ends the process at once with status 0;
// without it the frame's close button does nothing. Returns once the window
// is shown, with viewport = whole window, background black, drawing colour
// white, solid white fill, text font 0 size 12 and the page filled black.
int initwindow(int width, int height, std::string_view title,
               std::optional<int> left = std::nullopt, std::optional<int> top = std::nullopt,
               bool dbflag = false, bool closeflag = false);
// Closes the window and removes its controls; drawing afterwards counts as
// drawing without a window. A new initwindow may follow.
void closegraph();

// The window's large icon, from a picture file. False when the file cannot
// be read or there is no window.
bool setwindowlargeicon(const std::string& image_path);
// The smallest client area that resizing (by the user or by resize_window)
// may reach; a larger window shrinks to it at once.
void setminimumwindowsize(int width, int height);
// Makes the window resizable and maximisable. The handler runs on the window
// thread after every change of the client size (not on minimising), when
// getmaxx()/getmaxy() already give the new size.
void enableresize(callback handler);
// Largest valid x and y of the client area; -1 without a window.
int getmaxx();
int getmaxy();

// Auto-reset idle event: loop() blocks until the event is set and clears it;
// stopidle() sets it from any thread. Several stopidle() calls before one
// wait wake loop() once. Both return 1.
int loop();
int stopidle();

// Plain numbered locks for the caller's own use (the toolkit never takes
// them). The thread that owns one may take it again, and only the owner can
// release it.
int createmutex();
// True when acquired; without a timeout it waits for ever. False for a
// number that names no mutex.
bool lockmutex(int number, std::optional<int> timeout_ms = std::nullopt);
void unlockmutex(int number);

// ---- Drawing state and viewport -----------------------------------------
// Every drawing call without an open window shows an error box "Drawing
// operation was attempted when there was no current window." and ends the
// process with status 1.

void setcolor(int colour);
void setbkcolor(int colour);
// Pattern 0 fills with the background colour; any other pattern is solid.
void setfillstyle(int pattern, int colour);
// Font 1 is the desktop's sans-serif family at normal weight, font 0 its
// fixed-pitch family. size is the character-cell height in pixels. Text
// direction other than 0 is stored but drawn horizontally. Controls created
// afterwards take this font.
void settextstyle(int font, int direction, int size);
// Origin at (left, top) in window pixels; right and bottom are the last
// pixels inside. With clip = 1 nothing is drawn outside the rectangle.
void setviewport(int left, int top, int right, int bottom, int clip);
void resetviewport();
// Fills the viewport with the background colour; the current position goes
// to its origin.
void clearviewport();

// ---- Drawing and text ---------------------------------------------------

// Fills from (left, top) up to but not including (right, bottom).
void bar(int left, int top, int right, int bottom);
// One-pixel outline through all four corners, in the drawing colour.
void rectangle(int left, int top, int right, int bottom);
void line(int x1, int y1, int x2, int y2);
// Top-left corner of the first line at (x, y); each line feed starts a new
// line below at the same x. Glyph cells are filled with the background
// colour first. No "&" processing.
void outtextxy(int x, int y, std::string_view text);
// Width of the widest line, height of all lines, in the current font.
int textwidth(std::string_view text);
int textheight(std::string_view text);
// Draws a picture file (BMP, GIF, JPEG, ICO, PNG) stretched to
// (|right-left|+1) x (|bottom-top|+1) pixels at (left, top). A file that
// cannot be read (or an empty path) draws nothing.
void readimagefile(const std::string& path, int left, int top, int right, int bottom);

// ---- Controls -----------------------------------------------------------
// Each control takes the font current at its creation. Positions are window
// pixels. A freed id is handed out again by the next creation of any kind.

int createbutton(int left, int top, int width, int height, std::string_view caption,
                 callback on_click);
void removebutton(int id);
void enablebutton(int id, bool enabled);
void setbuttontext(int id, std::string_view caption);
void setbuttonposition(int id, int left, int top, int width, int height);

// Single-line edit box; the text shows as typed.
int createtextbox(int left, int top, int width, int height);
void removetextbox(int id);
// Copies the box's text (8-bit text in the system code page, which is UTF-8
// here) into `text`, cut to `capacity` bytes, and returns the number of
// characters (bytes) copied; -1 with `text` emptied when the id names no box.
int gettextboxcontents(int id, std::string& text, std::size_t capacity = std::string::npos);
void settextboxcontents(int id, std::string_view text);
// Shows the box's text as bullets (for passwords) or as typed.
void settextboxmasked(int id, bool masked);

// Single-selection list box keeping rows in insertion order; the handler
// runs each time the selection changes.
int createlistbox(int left, int top, int width, int height, callback on_selection_change);
void removelistbox(int id);
// Inserts at the 0-based position (-1 appends) and returns the row, or -1
// when the id names no list box or the position is beyond the end.
int insertlistboxentry(int id, int position, std::string_view text);
// Appends every row in one hand-over to the window thread, laid out once: the
// way to fill a long list (rows of a list box all have one height). Returns
// how many rows were appended, -1 when the id names no list box.
int insertlistboxentries(int id, const std::vector<std::string>& rows);
// Type-ahead: letters typed into the list select the first row whose key
// starts with them (ignoring case), as a click would. key(row) gives the part
// of a row that typing matches; without one the whole row is matched.
using row_key = std::function<std::string(std::string_view row)>;
void setlistboxtypeahead(int id, row_key key);
// 0-based selected row; -1 when nothing is selected or no such list box.
int getlistboxselection(int id);
// Selects a row (-1 clears the selection) and scrolls the list only as far as
// it takes to show that row. The selection handler runs as for a click.
// 1 when done, -1 when there is no such list box or row.
int setlistboxselection(int id, int row);
// The first row shown at the top of the list; -1 when no such list box.
int getlistboxtoprow(int id);
// Scrolls the list so that this row is the first shown (or as near to it as
// the end of the list allows).
void setlistboxtoprow(int id, int row);
// Copies row `row` (UTF-8, cut to `capacity` bytes) into `text`: 1 when
// copied, -1 with `text` emptied when there is no such list box or row.
int getlistboxtext(int id, int row, std::string& text, std::size_t capacity = std::string::npos);
void setlistboxposition(int id, int left, int top, int width, int height);

// Scroll bar, vertical for kind 1 and horizontal otherwise, with range
// 0 ... 100 until set. The handler gets the new position after every move
// made by the user (not after setscrollrange).
int createscrollbar(int left, int top, int width, int height, int kind,
                    scroll_callback on_move);
void setscrollrange(int id, int minimum, int maximum);
// What one click on an arrow (line) and one in the trough (page) move the
// bar by; a wheel notch moves it by three lines, but never more than a page.
// Until set, a line is 1 and a page 0 (the trough does nothing).
void setscrollsteps(int id, int line, int page);
// The window rectangle (left, top, right, bottom inclusive, in window pixels)
// over which the wheel moves this bar, as it does over the bar itself: the
// area whose contents the bar scrolls.
void setscrollwheelarea(int id, int left, int top, int right, int bottom);
void removescrollbar(int id);

// Area: an invisible rectangle of the window over what is drawn there (the
// status bar, say) that shows a tooltip while the mouse rests on it and runs
// its callback when clicked. An empty tooltip shows none.
int createarea(int left, int top, int width, int height, std::string_view tooltip, callback on_click);
void setareatooltip(int id, std::string_view tooltip);
void setareaposition(int id, int left, int top, int width, int height);
void removearea(int id);

// ---- Keys ---------------------------------------------------------------

// Key codes handed to a key handler: the character's code for printable
// keys, and these for the others.
enum key_code : int { key_enter = 13, key_escape = 27 };
using key_callback = std::function<void(int key)>;
// The handler runs on a callback thread for every key pressed while the
// window (or any of its controls) has the keyboard focus, before the focused
// control sees the key; it cannot take the key away from the control. An
// empty handler stops it. Keys pressed in a message box do not reach it.
void setkeyhandler(key_callback handler);

// ---- Dialog -------------------------------------------------------------

// Modal message box owned by the window, with an OK button: kind 1
// "Information", 2 "Warning", 3 "Error" (each with its icon), any other kind
// "Message" without icon. The text is shown as plain text. Returns when the
// box is closed.
void dlgmessage(int kind, std::string_view text);
// Modal question box owned by the window, captioned "Question" with the
// question icon and the buttons Yes and No, No being the default (so Enter,
// Escape and closing the box answer No). The text is shown as plain text.
// True when Yes was pressed. Returns when the box is closed.
bool dlgquestion(std::string_view text);

// ---- Driving the window as a user would (tests) --------------------------
// These act through the real widgets on the window thread, so the toolkit's
// own signal handling, event delivery and callback threads all take part.

// Clicks the button: 1 when clicked, 0 when it is disabled (nothing
// happens), -1 when the id names no button.
int click_button(int id);
// Selects a row (-1 clears the selection): 1 when done, -1 when there is no
// such list box or row.
int select_list_row(int id, int row);
// Drags the bar to a position; returns the position after clamping to the
// range, -1 when the id names no scroll bar.
int move_scrollbar(int id, int position);
// Types text at the cursor of an edit box: 1, or -1 when there is no such box.
int type_into_textbox(int id, std::string_view text);
// Types keys into a list box that has the keyboard focus: 1, or -1 when there
// is no such list box.
int type_into_listbox(int id, std::string_view text);
// Presses and releases the left button at (x, y) inside a scroll bar (the
// bar's own pixels): an arrow or the trough. 1, or -1 without such a bar.
int click_scrollbar(int id, int x, int y);
// Turns the wheel by `notches` (positive: towards the user, scrolling down)
// over the window pixel (x, y), reaching whatever control or area is there.
// 1 when delivered, -1 outside the window or without one.
int turn_wheel(int x, int y, int notches);
// Resizes the window as dragging its frame would (never below the minimum
// size); true once the new size is in place and the resize handler (if any)
// has returned. False when the window is not resizable or does not reach the
// size within 5 s.
bool resize_window(int width, int height);
// Presses the frame's close button.
void close_window();

// Sends a key press and release to the window, to the control that has the
// keyboard focus if one has it, as the keyboard would: 1, or -1 without a window.
int press_key(int key);
// Rests the mouse over the window pixel (x, y) long enough for a tooltip: the
// tooltip's text once it shows, nothing when that place has none.
std::optional<std::string> hover(int x, int y);
// Clicks an area (the left button pressed and released inside it): 1, or -1
// when the id names no area.
int click_area(int id);

// Waits until no control callback is running; false after timeout_ms.
bool wait_for_callbacks(int timeout_ms);
std::thread::id window_thread_id();

struct message_box_info {
    std::string caption;
    std::string text;
    int icon = 0;  // 1 information, 2 warning, 3 error, 4 question, 0 none
};
// The top-most open message box, once one is open; nothing after timeout_ms.
std::optional<message_box_info> wait_for_message_box(int timeout_ms);
// Presses OK on the top-most open message box; false when none is open.
// A question box without OK is closed as Escape closes it (No).
bool close_message_box();
// Presses Yes or No on the top-most open question box; false when no box is
// open or it has no such button.
bool answer_message_box(bool yes);

enum class control_kind { button, textbox, listbox, scrollbar, area };
// What the widget itself shows, read from the widget on the window thread.
struct control_info {
    control_kind kind = control_kind::button;
    int left = 0, top = 0, width = 0, height = 0;
    bool enabled = false;
    bool visible = false;
    std::string text;               // button caption or edit box text
    std::string shown_text;         // edit box text as displayed (bullets when masked)
    std::vector<std::string> rows;  // list box rows
    int selection = -1;             // list box
    int first_shown_row = -1;       // list box: the rows in view, whole or in part
    int last_shown_row = -1;
    std::string tooltip;
    int minimum = 0, maximum = 0, position = 0;  // scroll bar
    bool vertical = false;                       // scroll bar
    std::string font_family;
    int font_cell_height = 0;  // character-cell height of the control's font
};
std::optional<control_info> get_control_info(int id);

// A pixel of page 0 in window coordinates as 0xBBGGRR; -1 outside the page
// or without a window.
int page_pixel(int x, int y);
// A pixel as the screen shows it now (the window's on-screen contents), as
// 0xBBGGRR; -1 outside the window or without one.
int screen_pixel(int x, int y);
// How many times the window has painted itself from the page.
long repaint_count();
// Writes a PNG of the window as shown: the page with the controls on it.
bool save_screenshot(const std::string& path);

}  // namespace plotwell
