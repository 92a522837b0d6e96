#pragma once
// A shared library opened at run time (dlopen), for the libraries that most
// commands never need: a program linked to libcurl and libarchive pays for
// loading and relocating their whole closure (some forty objects) at every
// start, even for a command that reads one local file.
//
// The owner closes the library when it goes away. The network and archive
// layers keep theirs for the whole process on purpose (see curl_library.cpp
// and archive_library.cpp): their functions may still run on other threads
// while the process ends.
#include <optional>
#include <string>
#include <utility>

namespace config {

class shared_library {
public:
    // The library of that name (a soname such as "libcurl.so.4", found as the
    // dynamic loader finds any library), bound as a linked library is (lazily); nothing,
    // and the loader's reason in why, when it cannot be loaded.
    static std::optional<shared_library> open(const std::string& name, std::string* why = nullptr);

    shared_library(shared_library&& other) noexcept;
    shared_library& operator=(shared_library&& other) noexcept;
    shared_library(const shared_library&) = delete;
    shared_library& operator=(const shared_library&) = delete;
    ~shared_library();

    // The address of a symbol of the library; nullptr, and why, when it has
    // none of that name.
    void* symbol(const char* name, std::string* why = nullptr) const;

    // A function of the library as the pointer type F (decltype(&c_function));
    // nullptr and why when the library lacks it.
    template <typename F>
    F function(const char* name, std::string* why = nullptr) const {
        return reinterpret_cast<F>(symbol(name, why));
    }

    const std::string& name() const { return name_; }

private:
    shared_library(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}

    void* handle_ = nullptr;
    std::string name_;
};

}  // namespace config
