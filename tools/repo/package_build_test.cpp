// cvpm-repo build compiling what a package's build.json names, with the real
// gfortran, gcc and ar; what it ships is checked by building programs
// against the unpacked archives.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "testing/temp_env.h"
#include "testing/test_server.h"
#include "tools/tools_test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::scoped_env;
using testing_support::scoped_temp_dir;
using testing_support::write_file;

// core_kinds must be compiled before core_twice, which needs core_kinds.mod; the bad-case test
// reverses this order on purpose.
const std::map<std::string, std::string> core_files = {
    {"core/src/core_kinds.f90", "module core_kinds\n    implicit none\n    integer, parameter :: wp = kind(1.0d0)\n"
                                "end module core_kinds\n"},
    // Uses core_kinds: the order of build.json's sources matters.
    {"core/src/core_twice.f90", "module core_twice\n    use core_kinds, only: wp\n    implicit none\ncontains\n"
                                "    pure function twice(x) result(y)\n        real(wp), intent(in) :: x\n"
                                "        real(wp) :: y\n        y = 2 * x\n    end function twice\n"
                                "end module core_twice\n"},
};
// app pairs a Fortran function exported to C through bind(c) with a C file that calls it. Its
// library therefore needs both gfortran and gcc, and its header folder must reach gcc as an
// include folder.
const std::map<std::string, std::string> app_files = {
    {"app/include/app.h", "double app_twice(double x);\ndouble app_four_times(double x);\n"},
    {"app/src/app.f90", "module app\n    use core_twice, only: twice\n    use, intrinsic :: iso_c_binding\n"
                        "    implicit none\ncontains\n"
                        "    function app_twice(x) result(y) bind(c, name=\"app_twice\")\n"
                        "        real(c_double), value :: x\n        real(c_double) :: y\n        y = twice(x)\n"
                        "    end function app_twice\nend module app\n"},
    {"app/src/helper.c", "#include \"app.h\"\ndouble app_four_times(double x) { return app_twice(app_twice(x)); }\n"},
};

// Places build.json beside the package's package.json, in the folder the source reader looks in.
void write_build(const fs::path& dir, const std::string& folder, const std::string& build_json) {
    write_file(dir / folder / "build.json", build_json);
}

// app (id 1) needs core (id 2), so core has to be compiled first although
// its id comes later; docs has nothing to compile.
void write_sources(const fs::path& dir) {
    tools_test::write_package_source(dir, "app", {{"_id", 1}, {"name", "app"}, {"version", "1.0"}, {"dependencies", {2}}},
                                     app_files);
    // Only sources are given, so app takes the defaults app/lib/libapp.a and app/include for its
    // modules.
    write_build(dir, "app", R"({"sources": ["app/src/app.f90", "app/src/helper.c"]})");
    tools_test::write_package_source(dir, "core", {{"_id", 2}, {"name", "core"}, {"version", "2.0"}}, core_files);
    // core overrides both defaults and adds a Fortran flag, so the archive test sees lib64/ and
    // mod/ in place of lib/ and include/.
    write_build(dir, "core",
                R"({"sources": ["core/src/core_kinds.f90", "core/src/core_twice.f90"],
                    "library": "core/lib64/libcore.a", "modules": "core/mod", "fortran_flags": ["-fno-range-check"]})");
    // No version, so its archive is docs.zip; no build.json, so it ships only its text file.
    tools_test::write_package_source(dir, "docs", {{"_id", 3}, {"name", "docs"}}, {{"docs/guide.txt", "read me\n"}});
}

// name_version is the archive's file name without .zip, as read_archive_path forms it.
std::vector<std::string> archive_entries(const fs::path& repo, const std::string& name_version) {
    return tools_test::zip_entries(repo / "public/package/archives" / (name_version + ".zip"));
}

// The archives unpacked into one folder, as the client would install them.
fs::path unpack_all(const fs::path& repo, const fs::path& into) {
    // unzip -o overwrites, so every archive lands in one tree, each under its own name folder.
    for (const auto& e : fs::directory_iterator(repo / "public/package/archives"))
        EXPECT_EQ(run_program({"unzip", "-qo", e.path().string(), "-d", into.string()}).exit_code, 0);
    return into;
}

// The folder is passed as $0 after the script, so a path with spaces needs no quoting inside
// command.
testing_support::program_result sh(const std::string& command, const fs::path& dir) {
    return run_program({"sh", "-c", "cd \"$0\" && " + command, dir.string()});
}

// Each test builds the three packages fresh into a temporary repository; ASSERT in SetUp skips the
// test body when the build fails.
class package_build_test : public ::testing::Test {
protected:
    void SetUp() override {
        write_sources(source);
        ASSERT_TRUE(testing_support::build_repository(source, out));
    }
    scoped_temp_dir tmp;
    fs::path source = tmp.path() / "src";
    fs::path out = tmp.path() / "repo";
};

}  // namespace

// app's module file lands in app/include beside its header because modules defaults to
// <name>/include. Entries are expected in sorted order.
TEST_F(package_build_test, archives_ship_the_library_and_module_files_beside_the_sources) {
    EXPECT_EQ(archive_entries(out, "app-1.0"),
              (std::vector<std::string>{"app/include/app.h", "app/include/app.mod", "app/lib/libapp.a",
                                        "app/src/app.f90", "app/src/helper.c"}));
    EXPECT_EQ(archive_entries(out, "core-2.0"),
              (std::vector<std::string>{"core/lib64/libcore.a", "core/mod/core_kinds.mod", "core/mod/core_twice.mod",
                                        "core/src/core_kinds.f90", "core/src/core_twice.f90"}));
    EXPECT_EQ(archive_entries(out, "docs"), std::vector<std::string>{"docs/guide.txt"});
}

// The C program needs -lgfortran because both libraries hold Fortran code, and -lapp comes before
// -lcore so that libapp's use of twice is resolved from libcore. app_twice(1.5) gives 3.0 and
// app_four_times(1.5) gives 6.0.
TEST_F(package_build_test, plain_programs_link_against_what_the_archives_ship) {
    const fs::path root = unpack_all(out, tmp.path() / "installed");
    write_file(root / "main.c", "#include <stdio.h>\n#include \"app.h\"\n"
                                "int main(void) { printf(\"%.1f %.1f\\n\", app_twice(1.5), app_four_times(1.5)); return 0; }\n");
    const auto c = sh("gcc -Iapp/include main.c -Lapp/lib -Lcore/lib64 -lapp -lcore -lgfortran -o c_main && ./c_main", root);
    ASSERT_EQ(c.exit_code, 0) << c.err;
    EXPECT_EQ(c.out, "3.0 6.0\n");

    // The Fortran program uses the shipped .mod files directly. twice(2.0) is 4.0, printed with
    // f4.1 as a four-character field, hence the leading space.
    write_file(root / "main.f90", "program main\n    use core_kinds, only: wp\n    use core_twice, only: twice\n"
                                  "    print '(f4.1)', twice(2.0_wp)\nend program main\n");
    const auto f = sh("gfortran -Icore/mod main.f90 -Lcore/lib64 -lcore -o f_main && ./f_main", root);
    ASSERT_EQ(f.exit_code, 0) << f.err;
    EXPECT_EQ(f.out, " 4.0\n");
}

TEST_F(package_build_test, rebuilding_elsewhere_gives_identical_archives) {
    // Another temporary folder for the compiler's output: no path of the
    // build machine may end up in what is shipped.
    scoped_temp_dir other_tmp;
    // gcc and gfortran put their temporary files under TMPDIR, so this moves them into a fresh
    // folder. Byte-equal archives then show that no temporary path is recorded.
    scoped_env tmpdir("TMPDIR", other_tmp.path().string());
    const fs::path again = tmp.path() / "again";
    ASSERT_TRUE(testing_support::build_repository(source, again));
    for (const auto* name : {"app-1.0.zip", "core-2.0.zip"})
        EXPECT_EQ(read_file(out / "public/package/archives" / name), read_file(again / "public/package/archives" / name)) << name;
    // Nothing of the compiler's output stays behind.
    EXPECT_TRUE(fs::is_empty(other_tmp.path()));
}

// Each case gets its own source and output folder, and only core is written, so no dependency is
// involved.
TEST(package_build_errors, bad_build_steps_are_refused_and_no_index_is_written) {
    struct bad_case {
        const char* what;
        std::string build_json;
        std::function<void(const fs::path&)> more;  // further files of the source
        const char* said = "";  // a piece of the error message
    };
    // The wrong-order case passes read_build_step and fails only in gfortran, because core_kinds
    // is not compiled yet. Its message is build_packages' "core: " prefix plus failure_text. The
    // last case ships a file at core's default library entry, which add_to_files refuses.
    const std::vector<bad_case> cases = {
        {"build.json that is not JSON", "{ sources", {}, "not valid JSON"},
        {"misspelt member", R"({"source": ["core/src/core_kinds.f90"]})", {}, "unknown member \"source\""},
        {"no sources", R"({"sources": []})", {}, "names no file"},
        {"source not shipped", R"({"sources": ["core/src/missing.f90"]})", {}, "not among the package's files"},
        {"source neither Fortran nor C", R"({"sources": ["core/README"]})",
         [](const fs::path& dir) { write_file(dir / "core/files/core/README", "x"); }, "neither Fortran nor C"},
        {"library outside the files", R"({"sources": ["core/src/core_kinds.f90"], "library": "../libcore.a"})", {},
         "\"library\""},
        {"sources in the wrong order", R"({"sources": ["core/src/core_twice.f90", "core/src/core_kinds.f90"]})", {},
         "core: gfortran core/src/core_twice.f90 failed"},
        {"a made file that is also shipped", R"({"sources": ["core/src/core_kinds.f90"]})",
         [](const fs::path& dir) { write_file(dir / "core/files/core/lib/libcore.a", "x"); },
         "core/lib/libcore.a is made by the build and also shipped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scoped_temp_dir tmp;
        const fs::path src = tmp.path() / "src";
        tools_test::write_package_source(src, "core", {{"_id", 2}, {"name", "core"}}, core_files);
        write_build(src, "core", c.build_json);
        if (c.more) c.more(src);
        // Runs the real tool binary, so the exit code and stderr are what a user of the command
        // sees.
        auto r = run_program({testing_support::repo_binary().string(), "build", src.string(), (tmp.path() / "out").string()});
        EXPECT_NE(r.exit_code, 0);
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(tmp.path() / "out/package/index.json"));
    }
}

// The demo repository: every package with sources ships a library, the module
// files of its Fortran sources and a template with the flags its users need.
TEST(demo_repository, every_package_with_sources_ships_its_library_modules_and_template) {
    scoped_temp_dir tmp;
    const fs::path repo = tmp.path() / "repo";
    ASSERT_TRUE(testing_support::build_repository(CVPM_DEMO_SOURCE_DIR, repo));
    const json index = tools_test::read_json(repo / "public/package/index.json");
    std::size_t with_sources = 0;
    // Records are matched to archives through their url, read relative to public/. Entries are
    // tested by prefix below the package's own name folder.
    for (const auto& rec : index) {
        const std::string name = rec["name"];
        SCOPED_TRACE(name);
        const auto entries = tools_test::zip_entries(repo / "public" / rec["url"].get<std::string>());
        auto any = [&](const std::string& prefix, const std::string& suffix) {
            return std::any_of(entries.begin(), entries.end(), [&](const std::string& e) {
                return e.starts_with(name + "/" + prefix) && e.ends_with(suffix);
            });
        };
        // Only .f90 below src/ counts as Fortran here, a narrower test than the tool's list of
        // suffixes.
        const bool fortran = any("src/", ".f90"), c = any("src/", ".c");
        if (!fortran && !c) continue;
        ++with_sources;
        EXPECT_TRUE(any("lib/lib", ".a"));
        if (fortran) {
            EXPECT_TRUE(any("include/", ".mod"));
        }
        // The build adds only the library and the modules, so templates have to be among the
        // package's shipped files.
        EXPECT_TRUE(any("templates/", ".json"));
    }
    // Every record must have had sources, so a demo package with nothing to compile fails this
    // test.
    EXPECT_EQ(with_sources, index.size());
}
