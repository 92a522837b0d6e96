// The template and project reader of the flags database. The input is a
// template file as a package installs it; its "json" member (when it has one)
// is also read as a project directly. Whatever the package ships, its entry
// is one line of the flags file, with flags of at most 256 bytes of UTF-8.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "flags/compiler_flags.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_home.h"
#include "text/utf8.h"

namespace {

void check_entry(const m_compiler_flags::package_flag_set& set) {
    for (const auto* flags : {&set.fortran_flags, &set.c_flags, &set.link_flags}) {
        FUZZ_CHECK(flags->size() <= m_compiler_flags::flags_width, "flags are cut at their width");
        FUZZ_CHECK(utf8::is_valid(*flags), "flags are UTF-8, cut between characters");
    }
    const std::string line = m_compiler_flags::package_flag_set_line(set);
    FUZZ_CHECK(line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0, "an entry ends its line");
    FUZZ_CHECK(line.find_first_of("\r\n") == line.size() - 2, "an entry is exactly one line of the flags file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    m_compiler_flags::package_flag_set from_project{.id = 42, .name = "fuzzed", .has_x64 = true};
    m_compiler_flags::package_flag_set_from_project(from_project, text);
    check_entry(from_project);

    const std::string path = fuzz_support::private_home().root + "/template.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    m_compiler_flags::package_flag_set from_template{.id = 42, .name = "fuzzed", .has_x64 = true};
    m_compiler_flags::package_flag_set_from_template(from_template, path);
    check_entry(from_template);
    return 0;
}
