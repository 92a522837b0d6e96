// A library that tests put in LD_PRELOAD of a real cvpm process to make one
// chosen system call fail, as a full or failing disk would:
//
//   CVPM_FAULT_RENAME=SUFFIX      rename() to a path ending in SUFFIX fails with EIO
//   CVPM_FAULT_RENAME_EXIT=SUFFIX the process dies (exit 9) instead of that rename
//   CVPM_FAULT_FSYNC_DIR=1        fsync() of a folder fails with EIO
//
// Only the test suite builds and loads it.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool ends_with(const char* text, const char* suffix) {
    if (!text || !suffix || !*suffix) return false;
    const std::size_t n = std::strlen(text), m = std::strlen(suffix);
    return n >= m && std::strcmp(text + n - m, suffix) == 0;
}

template <class F>
F real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
    if (ends_with(to, std::getenv("CVPM_FAULT_RENAME_EXIT"))) ::_exit(9);
    if (ends_with(to, std::getenv("CVPM_FAULT_RENAME"))) {
        errno = EIO;
        return -1;
    }
    static const auto next = real<int (*)(const char*, const char*)>("rename");
    return next(from, to);
}

extern "C" int fsync(int fd) {
    const char* flag = std::getenv("CVPM_FAULT_FSYNC_DIR");
    struct stat st {};
    if (flag && *flag == '1' && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    static const auto next = real<int (*)(int)>("fsync");
    return next(fd);
}
