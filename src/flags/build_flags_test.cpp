/*
 * Tests the build-flag pieces, starting with flag joining and folder extraction from file lists,
 * then link_order and build_flags_for over packages registered in a temporary local database by
 * flags_test::fixture. Paths in expected flags are built from root(), the fixture's package
 * directory.
 */
#include "flags/build_flags.h"

#include <gtest/gtest.h>

#include "flags/flag_words.h"
#include "flags/flags_test_fixture.h"
#include "flags/package_folders.h"

using flags_test::template_text;
using namespace m_compiler_flags;

namespace {

// order_of dereferences find_installed directly, so it only suits names of installed packages.
struct build_flags_test : flags_test::fixture {
    std::vector<std::string> order_of(const std::string& name) {
        std::vector<std::string> names;
        const auto installed = local_database::load_installed();
        for (const auto& p : link_order(*find_installed(name, installed), installed))
            names.emplace_back(package_info::text_of(p.name));
        return names;
    }
};

}  // namespace

// Repeated flags keep their first place, but a library keeps its last place; "-l m" and "-lm"
// count as the same library, and the spelling kept is the one at the last place.
TEST(flag_words, RepeatsAreWrittenOnceLibrariesAtTheirLastPlace) {
    struct row {
        const char* flags;
        const char* joined;
    } rows[] = {
        {"-lm -lfoo -lm", "-lfoo -lm"},
        {"-O2 -g -O2 -fopenmp -fopenmp", "-O2 -g -fopenmp"},
        {"-I/a -I/b -I/a", "-I/a -I/b"},
        // An option and its value stay together and count as one flag.
        {"-Xlinker -a -Xlinker -b -Xlinker -a", "-Xlinker -a -Xlinker -b"},
        {"-l m -lfoo -lm", "-lfoo -lm"},
        {"-lfoo -l m -lfoo", "-l m -lfoo"},
        {"  -a\t-b \r\n -c  ", "-a -b -c"},
        {"-I", "-I"},
        {"", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(join_without_repeats(split_flags(r.flags)), r.joined) << r.flags;
}

// .mod and .smod make module folders, .h header folders, and .a, .so and versioned .so files
// library folders; "lib64/../shared" is normalized, other files are ignored, and each folder
// appears once in first-seen order.
TEST(package_folders, FoldersOfModulesHeadersAndLibrariesOnceEachInListOrder) {
    const auto f = folders_of_files({
        "/p/mk/include/mk.mod",
        "/p/mk/include/mk.h",
        "/p/mk/include/sub.smod",
        "/p/mk/src/mk.f90",
        "/p/mk/lib/libmk.a",
        "/p/mk/lib64/../shared/libmk.so.1.2",
        "/p/mk/lib/libmk.so",
        "/p/mk/other/mk.h",
        "/p/mk/doc/notes.solo",
        "/p/mk/templates/t.json",
    });
    EXPECT_EQ(f.module_folders, (std::vector<std::string>{"/p/mk/include"}));
    EXPECT_EQ(f.header_folders, (std::vector<std::string>{"/p/mk/include", "/p/mk/other"}));
    EXPECT_EQ(f.library_folders, (std::vector<std::string>{"/p/mk/lib", "/p/mk/shared"}));
}

// Trace: app's dependencies are walked reversed, 5, 2, 3; gap finishes after leaf, mid after base,
// then app, giving leaf, gap, base, mid, app. Reversed, that is app, mid, base, gap, leaf, and gap
// is dropped as not installed.
TEST_F(build_flags_test, LinkOrderPutsEveryPackageBeforeThePackagesItNeeds) {
    // app needs mid and base; mid needs base as well, so base must come
    // after mid although app names it first. gap is not installed, but what
    // it needs is.
    add({.id = 1, .name = "app", .depends = std::vector<std::int32_t>{3, 2, 5}});
    add({.id = 2, .name = "mid", .depends = std::vector<std::int32_t>{3}});
    add({.id = 3, .name = "base", .depends = std::vector<std::int32_t>{}});
    add({.id = 5, .name = "gap", .depends = std::vector<std::int32_t>{6}, .installed = false});
    add({.id = 6, .name = "leaf"});
    EXPECT_EQ(order_of("app"), (std::vector<std::string>{"app", "mid", "base", "leaf"}));
    // Lookup ignores case, and the closure starts at the named package.
    EXPECT_EQ(order_of("MID"), (std::vector<std::string>{"mid", "base"}));
}

// From a, b is visited while a is still open, so b skips it; reversing the finishing order b, a
// gives a, b.
TEST_F(build_flags_test, LinkOrderCutsACycle) {
    add({.id = 1, .name = "a", .depends = std::vector<std::int32_t>{2}});
    add({.id = 2, .name = "b", .depends = std::vector<std::int32_t>{1}});
    EXPECT_EQ(order_of("a"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(order_of("b"), (std::vector<std::string>{"b", "a"}));
}

// Trace of link flags: the -L folders come first, then templates in link order; -fopenmp keeps its
// first place, while -lvm and -lfb move to their last occurrences, giving "-lmk -fopenmp -lvm -lfb
// -lgfortran". mk/include is named once although it holds both .mod and .h files.
TEST_F(build_flags_test, FlagsOfTheClosureWithFoldersDependentsFirst) {
    add({.id = 1, .name = "mk", .depends = std::vector<std::int32_t>{2},
         .files = {"mk/include/mk.mod", "mk/include/mk.h", "mk/lib/libmk.a"},
         .template_json = template_text("-O2 -fopenmp", "-std=c11", "-lmk -lvm -lfb -fopenmp")});
    add({.id = 2, .name = "vm", .depends = std::vector<std::int32_t>{3},
         .files = {"vm/include/vm.mod", "vm/lib/libvm.a"},
         .template_json = template_text("-O2", "", "-lvm -lfb")});
    // No platforms: no flags.dat line, but its template still counts here.
    add({.id = 3, .name = "fb", .files = {"fb/mods/fb.mod", "fb/lib/libfb.a", "fb/c/fb.h"},
         .template_json = template_text("", "-DFB", "-lfb -lgfortran"), .platforms = std::nullopt});
    const auto answer = build_flags_for("Mk");
    ASSERT_TRUE(answer.flags) << answer.why_not;
    const auto r = root();
    // The platforms come from the root package, which is first in link order.
    EXPECT_EQ(answer.flags->platforms, "x64");
    EXPECT_EQ(answer.flags->fortran_flags,
              "-I" + r + "mk/include -I" + r + "vm/include -I" + r + "fb/mods -I" + r + "fb/c -O2 -fopenmp");
    EXPECT_EQ(answer.flags->c_flags, "-I" + r + "mk/include -I" + r + "fb/c -std=c11 -DFB");
    EXPECT_EQ(answer.flags->link_flags, "-L" + r + "mk/lib -L" + r + "vm/lib -L" + r + "fb/lib -lmk -fopenmp -lvm -lfb -lgfortran");
}

// Without folders only template words remain, and without a template only the -L folder remains.
TEST_F(build_flags_test, PackagesWithoutFoldersOrTemplate) {
    add({.id = 1, .name = "plain", .files = {"plain/README.txt", "plain/src/p.f90"},
         .template_json = template_text("-O1", "-DP", "-lplain")});
    add({.id = 2, .name = "bare", .files = {"bare/lib/libbare.a"}});
    const auto plain = build_flags_for("plain");
    ASSERT_TRUE(plain.flags);
    EXPECT_EQ(plain.flags->fortran_flags, "-O1");
    EXPECT_EQ(plain.flags->c_flags, "-DP");
    EXPECT_EQ(plain.flags->link_flags, "-lplain");
    const auto bare = build_flags_for("bare");
    ASSERT_TRUE(bare.flags);
    EXPECT_EQ(bare.flags->fortran_flags, "");
    EXPECT_EQ(bare.flags->link_flags, "-L" + root() + "bare/lib");
}

// The blank in a dependency's folder refuses mk as well as spaced, while an uninstalled record and
// an unknown name get the same message.
TEST_F(build_flags_test, RefusedForPackagesNotInstalledAndFoldersWithBlanks) {
    add({.id = 1, .name = "mk", .depends = std::vector<std::int32_t>{2}, .files = {"mk/lib/libmk.a"}});
    add({.id = 2, .name = "spaced", .files = {"spaced/my include/s.h"}});
    add({.id = 3, .name = "absent", .installed = false});
    for (const char* name : {"mk", "spaced"}) {
        const auto answer = build_flags_for(name);
        EXPECT_FALSE(answer.flags) << name;
        EXPECT_NE(answer.why_not.find("'" + root() + "spaced/my include'"), std::string::npos) << answer.why_not;
        EXPECT_NE(answer.why_not.find("blank"), std::string::npos) << answer.why_not;
    }
    for (const char* name : {"absent", "nosuch"}) {
        const auto answer = build_flags_for(name);
        EXPECT_FALSE(answer.flags) << name;
        EXPECT_EQ(answer.why_not, "no package named '" + std::string(name) + "' is installed");
    }
}
