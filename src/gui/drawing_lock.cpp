/*
 * Stores the toolkit's mutex number atomically, with -1 meaning there is none; each painter locks
 * it for the length of its scope.
 */
#include "gui/drawing_lock.h"

#include <atomic>

#include "toolkit/plotwell.h"

namespace gui {
namespace {
std::atomic<int> lock_number{-1};
}

void create_drawing_lock() { lock_number = plotwell::createmutex(); }

void forget_drawing_lock() { lock_number = -1; }

scoped_painter::scoped_painter() {
    const int number = lock_number;
    // The number is recorded only when locking succeeds, so the destructor unlocks only a lock
    // that was taken.
    if (number >= 0 && plotwell::lockmutex(number)) number_ = number;
}

scoped_painter::~scoped_painter() {
    if (number_ >= 0) plotwell::unlockmutex(number_);
}

}  // namespace gui
