/*
 * Holds the screens' shared state in three function-local statics, each made on first use, and
 * reset() returns them to their starting values for a new run of the client. Each group's lock is
 * held while its guarded fields are cleared, the same locks that readers on other threads take.
 */
#include "gui/screens.h"
#include "gui/screens_state.h"

namespace screens {
namespace detail {

home_state& home() {
    static home_state s;
    return s;
}

info_state& info() {
    static info_state s;
    return s;
}

working_state& working() {
    static working_state s;
    return s;
}

}  // namespace detail

void reset() {
    // No lock here: the header keeps only_installed to the main thread.
    detail::home().only_installed = false;
    {
        std::lock_guard lock(detail::home().title_lock);
        detail::home().stored_title.reset();
    }
    {
        std::lock_guard lock(detail::home().rows_lock);
        detail::home().row_names.clear();
        detail::home().row_actions.clear();
    }
    detail::info().pkg_info.clear();
    {
        std::lock_guard lock(detail::info().text_lock);
        detail::info().wrapped_text.clear();
        detail::info().wrapped_height = 0;
        detail::info().title.reset();
        detail::info().body.reset();
    }
    std::lock_guard lock(detail::working().lock);
    detail::working().message.clear();
    detail::working().progress.reset();
    detail::working().message_height = 0;
}

}  // namespace screens
