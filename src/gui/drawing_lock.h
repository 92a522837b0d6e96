#pragma once
// The client's one mutex. The resize handler redraws on the window thread
// while the main thread may be drawing the working screen, the status bar or
// a transition; both set the window's shared viewport and font, so pure
// drawing sequences take this lock and never interleave. It is never held
// around control calls or message boxes: those wait for the window thread,
// which may itself be waiting here inside the resize handler.
namespace gui {

// Creates the mutex through the toolkit; called once per run at start-up.
void create_drawing_lock();
// Forgets the mutex (before a new run in the same process).
void forget_drawing_lock();

// Holds the lock for a scope: every screen function that sets the shared
// viewport or font draws inside one. The toolkit's mutexes may be taken again
// by their owner, so nested painters on one thread are fine. Without a lock
// (no client running) the painter does nothing.
class scoped_painter {
public:
    scoped_painter();
    ~scoped_painter();
    scoped_painter(const scoped_painter&) = delete;
    scoped_painter& operator=(const scoped_painter&) = delete;
    bool held() const { return number_ >= 0; }

private:
    int number_ = -1;
};

}  // namespace gui
