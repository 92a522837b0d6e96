#include "config/shared_library.h"

#include <dlfcn.h>

#include <utility>

namespace config {
namespace {

// dlerror's text of the last failure on this thread, or a plain one when the
// loader kept none.
std::string loader_error(const char* fallback) {
    const char* text = ::dlerror();
    return text && *text ? std::string(text) : std::string(fallback);
}

}  // namespace

std::optional<shared_library> shared_library::open(const std::string& name, std::string* why) {
    ::dlerror();  // forget an older failure, so that the text read below is this one's
    // RTLD_LAZY, as a program linked to the library would bind it: binding
    // every function of the library and of its whole closure now costs more
    // than the few a command calls. Each function the caller needs is looked
    // up (symbol) right after, so a library that lacks one still fails here.
    // RTLD_LOCAL: its symbols serve only the pointers taken from it.
    void* handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        if (why) *why = loader_error("the dynamic loader gave no reason");
        return std::nullopt;
    }
    return shared_library(handle, name);
}

shared_library::shared_library(shared_library&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), name_(std::move(other.name_)) {}

shared_library& shared_library::operator=(shared_library&& other) noexcept {
    if (this != &other) {
        if (handle_) ::dlclose(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        name_ = std::move(other.name_);
    }
    return *this;
}

shared_library::~shared_library() {
    if (handle_) ::dlclose(handle_);
}

void* shared_library::symbol(const char* name, std::string* why) const {
    if (!handle_) {
        if (why) *why = "no library is open";
        return nullptr;
    }
    ::dlerror();
    void* address = ::dlsym(handle_, name);
    if (!address) {
        if (why) *why = loader_error((name_ + " has no " + name).c_str());
        return nullptr;
    }
    return address;
}

}  // namespace config
