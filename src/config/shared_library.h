#pragma once
// A shared library opened at run time (dlopen), for the libraries that most
// commands never need: a program linked to libcurl and libarchive pays for
// loading and relocating their whole closure (some forty objects) at every
// start, even for a command that reads one local file.
//
// The owner closes the library when it goes away; a library_on_first_use
// (below) keeps its library for the whole process on purpose.
#include <mutex>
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
    // The same into slot; false, and why, when the library lacks it.
    template <typename F>
    bool bind(F& slot, const char* name, std::string* why) const {
        slot = function<F>(name, why);
        return slot != nullptr;
    }

    const std::string& name() const { return name_; }

private:
    shared_library(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}

    void* handle_ = nullptr;
    std::string name_;
};

// A library opened the first time a caller needs it, once per process (any
// thread; the others wait), with the table of its functions that start fills
// (binding each with shared_library::bind, and doing any start-up the library
// needs). It is never closed: a thread may still be inside it while the
// process ends, and a library's own global state (a started libcurl) is never
// torn down. Make one per library and keep it for the process's life.
template <typename Table>
class library_on_first_use {
public:
    // The reason the library cannot serve, complete ("cannot load NAME: ..."),
    // or empty when table is ready.
    using starter = std::string (*)(const shared_library& library, Table& table);

    library_on_first_use(const char* name, starter start) : name_(name), start_(start) {}
    library_on_first_use(const library_on_first_use&) = delete;
    library_on_first_use& operator=(const library_on_first_use&) = delete;

    // False, and why, when the library cannot be loaded or started; the
    // answer never changes.
    bool load(std::string* why = nullptr) {
        std::call_once(once_, [this] {
            std::string opened;
            library_ = shared_library::open(name_, &opened);
            why_ = library_ ? start_(*library_, table_) : "cannot load " + std::string(name_) + ": " + opened;
        });
        if (why_.empty()) return true;
        if (why) *why = why_;
        return false;
    }

    // The table, loading it first if need be. Precondition: load() succeeds,
    // which holds whenever an object of the library exists to pass to it.
    const Table& table() {
        load();
        return table_;
    }

private:
    const char* name_;
    starter start_;
    std::once_flag once_;
    std::optional<shared_library> library_;
    Table table_{};
    std::string why_;
};

}  // namespace config
