// Programs built against installed demo packages with the flags of
// "cvpm flags" or the files of "cvpm pkg-config-path" and nothing else, then
// run: what the product is for.
#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/repository_fixture.h"
#include "testing/temp_env.h"
#include "testing/test_server.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// A program that uses a module of matrixkit and modules of the packages it
// needs (vecmath directly, fortbase through vecmath).
constexpr const char* fortran_program = R"(program uses_matrixkit
    use fortbase_kinds, only: dp
    use vecmath, only: vm_norm2
    use matrixkit, only: mk_solve
    implicit none
    real(dp) :: a(2, 2), b(2)
    integer :: info
    a = reshape([4.0_dp, 1.0_dp, 2.0_dp, 3.0_dp], [2, 2])
    b = [8.0_dp, 7.0_dp]
    call mk_solve(a, b, info)
    print '(a, i0, a, 2f6.2)', 'info ', info, ' x', b
    print '(a, f6.2)', 'norm', vm_norm2([3.0_dp, 4.0_dp])
end program uses_matrixkit
)";
// The program solves a = reshape([4,1,2,3],[2,2]), which fills column by column to rows (4 2) and
// (1 3), with b = (8,7): 4x+2y=8 and x+3y=7 give x=1, y=2. The norm of (3,4) is 5. Each f6.2 pads
// to six characters, so 1.00 prints as "  1.00".
constexpr const char* fortran_output = "info 0 x  1.00  2.00\nnorm  5.00\n";

// The C interfaces of matrixkit and vecmath, through their headers.
constexpr const char* c_program = R"(#include <stdio.h>
#include "matrixkit.h"
#include "vecmath.h"
int main(void)
{
    double a[4] = {4, 1, 2, 3}, b[2] = {8, 7}, v[3] = {1, 2, 3};
    int info = mk_solve_c(2, a, b);
    printf("info %d x %.2f %.2f dot %.1f\n", info, b[0], b[1], vm_dot(3, v, v));
    return 0;
}
)";
// The solve must give the same 1.00 and 2.00 as the Fortran program. The dot product of (1,2,3)
// with itself is 1+4+9=14.
constexpr const char* c_output = "info 0 x 1.00 2.00 dot 14.0\n";

// The documents' snippets as a reader copies them, so that a test runs what
// the documents show and the two cannot drift apart.
//
// The bodies of the fenced blocks (```LANGUAGE ... ```) of one language.
std::vector<std::string> fenced_blocks(const std::string& text, const std::string& language) {
    // Each fenced block is returned as one string, and every line in it keeps its "\n".
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line, body;
    // inside flips on every fence line. wanted says whether the block now open carries exactly the
    // requested tag.
    bool inside = false, wanted = false;
    while (std::getline(in, line)) {
        if (line.starts_with("```")) {
            // Only a closing fence can push, because an opening fence finds inside false. The body
            // has collected every line since the opening fence.
            if (inside && wanted) out.push_back(body);
            // This is computed before inside flips. On an opening fence it tests the tag after the
            // three backticks for exact equality, so "make " or "makefile" does not match "make".
            // On a closing fence it always becomes false.
            wanted = !inside && line.substr(3) == language;
            inside = !inside;
            // The body is cleared at both kinds of fence, so text between blocks never reaches a
            // body.
            body.clear();
        } else if (inside) {
            body += line + "\n";
        }
    }
    // A block still open when the text ends is not returned.
    return out;
}

// The files a document shows: a line "`PATH`:" then, after an empty line, a
// fenced block with the file's content.
std::map<std::string, std::string> documented_files(const std::string& text) {
    // The map is keyed by the path between the backticks. A path shown twice keeps the last
    // block's content.
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line, path, body;
    // outside moves to named on a "`PATH`:" line. named moves to inside on the next fence line,
    // and blank lines in between keep named. Any other non-empty line drops back to outside, so
    // prose between the name and the fence detaches the block.
    enum { outside, named, inside } state = outside;
    while (std::getline(in, line)) {
        // The inside state is checked first, so a "`x`:" or fence-like line within a block is kept
        // as content. Only a bare "```" closes the block.
        if (state == inside) {
            if (line == "```") {
                out[path] = body;
                state = outside;
            } else {
                body += line + "\n";
            }
        } else if (state == named && line.starts_with("```")) {
            body.clear();
            state = inside;
        } else if (line.size() > 3 && line.starts_with("`") && line.ends_with("`:")) {
            // The leading backtick and the trailing "`:" are dropped. For example, "`a.c`:" has
            // size 6, and substr(1, 3) gives "a.c".
            path = line.substr(1, line.size() - 3);
            state = named;
        } else if (!line.empty()) {
            state = outside;
        }
    }
    return out;
}

// The indented command lines of a document that begin with prefix.
std::vector<std::string> documented_commands(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    // Only lines indented by exactly four spaces and directly followed by prefix are taken, so
    // deeper indentation never matches. The four spaces are cut off, so each string is the command
    // as typed.
    while (std::getline(in, line))
        if (line.starts_with("    " + prefix)) out.push_back(line.substr(4));
    return out;
}

// One repository and server for the whole suite: building the demo compiles
// every package.
class build_against_test : public ::testing::Test {
protected:
    // These members are static, so every test in the suite shares one built repository and one
    // server. Each test still gets its own home through the per-test members below.
    static inline std::unique_ptr<scoped_temp_dir> repo_dir;
    static inline std::unique_ptr<test_server> server;

    // The server is created only when the repository built. Otherwise it stays null, and each test
    // fails at SetUp's assertion with a message instead of using a null server.
    static void SetUpTestSuite() {
        repo_dir = std::make_unique<scoped_temp_dir>();
        if (build_repository(CVPM_DEMO_SOURCE_DIR, repo_dir->path() / "repo"))
            server = std::make_unique<test_server>(repo_dir->path() / "repo");
    }
    // The server is reset before the folder it serves, so it is gone before the repository files
    // are deleted.
    static void TearDownTestSuite() {
        server.reset();
        repo_dir.reset();
    }

    // Members initialise in declaration order, and both the PATH value and work rely on this
    // order.
    temp_home home;
    // "cvpm" in scripts is this tree's, as a user's shell would find it.
    scoped_env path{"PATH", fs::path(CVPM_CLI_BINARY).parent_path().string() + ":" + std::getenv("PATH")};
    // work is built from home.root(), so it must stay declared after home.
    fs::path work = home.root() / "work";

    // Each test has a fresh home, so the server setting and the update are repeated before every
    // test, all against the shared server.
    void SetUp() override {
        ASSERT_TRUE(server) << "the demo repository did not build";
        fs::create_directories(work);
        ASSERT_EQ(cvpm({"config", "set", "server", server->base_url()}).exit_code, 0);
        ASSERT_EQ(cvpm({"update"}).exit_code, 0);
    }

    // The CLI binary's own path is put first, so every call uses this tree's cvpm whatever PATH
    // holds.
    static program_result cvpm(std::vector<std::string> args) {
        args.insert(args.begin(), CVPM_CLI_BINARY);
        return run_program(args);
    }
    // A shell command line run in the work folder.
    program_result sh(const std::string& command) const {
        // The folder is passed as sh's $0 rather than spliced into the command text. "cd \"$0\""
        // therefore works with any characters in the path, and command keeps its own quoting.
        return run_program({"sh", "-c", "cd \"$0\" && " + command, work.string()});
    }
    void install(const std::string& name) {
        // The error text is attached to the failure message, so a failed install shows cvpm's
        // reason.
        const auto r = cvpm({"install", name});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
};

}  // namespace

TEST_F(build_against_test, FortranProgramUsesModulesOfThePackageAndOfItsDependencies) {
    install("matrixkit");
    write_file(work / "uses.f90", fortran_program);
    // The compile flags come before the source, and the link flags come after it. This order
    // matters because a linker only takes from a static library the symbols that earlier files
    // asked for.
    const auto build = sh("gfortran $(cvpm flags matrixkit --fortran) uses.f90 $(cvpm flags matrixkit --link) -o uses");
    ASSERT_EQ(build.exit_code, 0) << build.err;
    // This runs in the work folder through sh, like the build.
    const auto run = sh("./uses");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, fortran_output);

    // The example program the package ships builds the same way.
    const auto example = sh("gfortran $(cvpm flags matrixkit --fortran) \"$XDG_DATA_HOME/cvpm/matrixkit/examples/solve.f90\" "
                            "$(cvpm flags matrixkit --link) -o solve && ./solve");
    // The shipped example is compiled from the installed package's folder under XDG_DATA_HOME. It
    // is then run in the same shell, so its output is the only text in out.
    EXPECT_EQ(example.exit_code, 0) << example.err;
    EXPECT_EQ(example.out, "x =   1.000   2.000\n");
}

TEST_F(build_against_test, CProgramCallsTheBindCInterfaceFromACommandLineAndAMakefile) {
    install("matrixkit");
    write_file(work / "uses.c", c_program);
    // Building and running are chained with &&, so out holds the program's line only when gcc
    // succeeded.
    const auto build = sh("gcc $(cvpm flags matrixkit --c) uses.c $(cvpm flags matrixkit --link) -o uses && ./uses");
    ASSERT_EQ(build.exit_code, 0) << build.err;
    EXPECT_EQ(build.out, c_output);

    // make's built-in rule puts LDLIBS after the program's own files, where
    // a static library has to come.
    write_file(work / "Makefile",
               "CFLAGS = $(shell cvpm flags matrixkit --c)\n"
               "LDLIBS = $(shell cvpm flags matrixkit --link)\n");
    // The binary from the command-line build is removed first; otherwise make would find uses up
    // to date and skip the rule. -s stops make echoing commands, so out holds only the program's
    // line.
    const auto made = sh("rm -f uses && make -s uses && ./uses");
    ASSERT_EQ(made.exit_code, 0) << made.err;
    EXPECT_EQ(made.out, c_output);
}

TEST_F(build_against_test, TheReadmesMakefileBuildsAFortranAndACProgramAsWritten) {
    install("matrixkit");
    // Exactly one block tagged make must be in the README, and the test uses it unchanged.
    const auto makefiles = fenced_blocks(read_file(CVPM_README), "make");
    ASSERT_EQ(makefiles.size(), 1u) << "the README shows one Makefile";
    write_file(work / "Makefile", makefiles[0]);
    // The sources get the names the test runs afterwards, ./solve and ./main.
    write_file(work / "solve.f90", fortran_program);
    write_file(work / "main.c", c_program);
    const auto made = sh("make");
    // make's own messages go to stdout, so both streams are shown on failure.
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    EXPECT_EQ(sh("./solve").out, fortran_output);
    EXPECT_EQ(sh("./main").out, c_output);
    // Built, nothing is made again; clean leaves only the sources.
    EXPECT_EQ(sh("make -q").exit_code, 0);
    ASSERT_EQ(sh("make clean").exit_code, 0);
    std::vector<std::string> left;
    // Every name left in the folder is collected, so stray objects or module files that clean
    // missed would show up.
    for (const auto& e : fs::directory_iterator(work)) left.push_back(e.path().filename().string());
    // The names are sorted, because directory_iterator gives no defined order.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"Makefile", "main.c", "solve.f90"}));
}

// This is a plain TEST with its own home and no shared server. It publishes the guide's own
// package rather than the demo.
TEST(build_against_docs, ThePackageOfThePackageWritingGuideBuildsInstallsAndServesFortranAndC) {
    temp_home home;
    const fs::path work = home.root() / "work";
    // The guide's commands call cvpm and cvpm-repo by name, so this tree's binary folder goes
    // first on PATH.
    scoped_env path{"PATH", fs::path(CVPM_CLI_BINARY).parent_path().string() + ":" + std::getenv("PATH")};
    const std::string guide = read_file(CVPM_PACKAGE_GUIDE);
    const auto files = documented_files(guide);
    // Each file the later steps need must be in the guide, so a changed heading fails here with
    // its name, not later with an unclear build error.
    for (const char* name : {"my-packages/tinystats/package.json", "my-packages/tinystats/build.json",
                             "my-packages/tinystats/files/tinystats/src/tinystats.f90",
                             "my-packages/tinystats/files/tinystats/src/ts_range.c",
                             "my-packages/tinystats/files/tinystats/include/tinystats.h",
                             "my-packages/tinystats/files/tinystats/templates/tinystats.json", "stats.f90",
                             "stats.c"})
        ASSERT_TRUE(files.contains(name)) << name << " is not in the guide";
    // Every documented file is written under work, including any the list above does not name, at
    // the relative path the guide gives.
    for (const auto& [name, content] : files) write_file(work / name, content);
    auto sh = [&](const std::string& command) {
        return run_program({"sh", "-c", "cd \"$0\" && " + command, work.string()});
    };

    // Published as the guide says.
    const auto build_commands = documented_commands(guide, "cvpm-repo build ");
    // The guide must show exactly one indented "cvpm-repo build" line, which is run as written.
    ASSERT_EQ(build_commands.size(), 1u);
    const auto built = sh(build_commands[0]);
    ASSERT_EQ(built.exit_code, 0) << built.err;
    // A clean build is expected to print nothing on stderr.
    EXPECT_EQ(built.err, "");
    // The built repository must be in work/my-repo, and its index must list the archive under this
    // exact relative path.
    const auto archive = read_file(work / "my-repo" / "public" / "package" / "index.json");
    EXPECT_NE(archive.find("\"package/archives/tinystats-1.0.0.zip\""), std::string::npos) << archive;
    test_server server(work / "my-repo");
    auto cvpm = [](std::vector<std::string> args) {
        args.insert(args.begin(), CVPM_CLI_BINARY);
        return run_program(args);
    };
    // This points the test home's cvpm at the server over the repository the guide's command
    // built.
    ASSERT_EQ(cvpm({"config", "set", "server", server.base_url()}).exit_code, 0);
    ASSERT_EQ(cvpm({"update"}).exit_code, 0);
    const auto installed = cvpm({"install", "tinystats"});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;

    // The library holds the Fortran and the C code, the module file sits
    // beside the header, and the template's flags reach flags.dat.
    const fs::path root = home.package_dir() / "tinystats";
    // The installed package keeps its sources and template next to the built library, and the
    // Fortran module file sits in include beside the header.
    for (const char* shipped : {"lib/libtinystats.a", "include/tinystats.mod", "include/tinystats.h",
                                "src/tinystats.f90", "src/ts_range.c", "templates/tinystats.json"})
        EXPECT_TRUE(fs::exists(root / shipped)) << shipped;
    // The id is right-aligned in four characters (" 101" here, "  11" in the demo), followed by
    // the name, the platforms, two compile-flag fields and the link flags. The line ends in CRLF.
    EXPECT_EQ(read_file(home.package_dir() / "data" / "flags.dat"),
              " 101|tinystats|x86,x64|-O2|-O2|-ltinystats -lgfortran -lm\r\n");

    // The guide's two programs, built with the guide's commands.
    const auto uses = documented_commands(guide, "gfortran ");
    const auto c_uses = documented_commands(guide, "gcc ");
    // Each language must have exactly one indented command in the guide.
    ASSERT_EQ(uses.size(), 1u);
    ASSERT_EQ(c_uses.size(), 1u);
    // The guide's commands run in work, where the guide's programs were written.
    const auto fortran = sh(uses[0]);
    EXPECT_EQ(fortran.exit_code, 0) << fortran.err;
    EXPECT_EQ(fortran.out, "mean  2.50 range  3.00\n");
    const auto c = sh(c_uses[0]);
    EXPECT_EQ(c.exit_code, 0) << c.err;
    EXPECT_EQ(c.out, "mean 2.50 range 3.00\n");
}

TEST_F(build_against_test, CMakeProjectFindsThePackageThroughPkgConfig) {
    // The same Fortran and C programs are built, this time by CMake, which finds matrixkit only
    // through pkg-config.
    install("matrixkit");
    write_file(work / "uses.f90", fortran_program);
    write_file(work / "uses.c", c_program);
    write_file(work / "CMakeLists.txt",
               "cmake_minimum_required(VERSION 3.16)\n"
               "project(uses_matrixkit LANGUAGES C Fortran)\n"
               "find_package(PkgConfig REQUIRED)\n"
               "pkg_check_modules(MATRIXKIT REQUIRED IMPORTED_TARGET matrixkit)\n"
               "add_executable(uses_c uses.c)\n"
               "target_link_libraries(uses_c PRIVATE PkgConfig::MATRIXKIT)\n"
               "add_executable(uses_fortran uses.f90)\n"
               "target_link_libraries(uses_fortran PRIVATE PkgConfig::MATRIXKIT)\n");
    // The CMake path is quoted in the shell line below, so a path with blanks still runs.
    const std::string cmake = CVPM_CMAKE_COMMAND;
    // PKG_CONFIG_PATH is set only for the configure step. pkg_check_modules resolves the module
    // there and stores the result in CMake's cache, so the build step does not need it.
    const auto build = sh("PKG_CONFIG_PATH=$(cvpm pkg-config-path) \"" + cmake + "\" -S . -B build >/dev/null && \"" +
                          cmake + "\" --build build >/dev/null");
    ASSERT_EQ(build.exit_code, 0) << build.err;
    EXPECT_EQ(sh("build/uses_c").out, c_output);
    EXPECT_EQ(sh("build/uses_fortran").out, fortran_output);
}

TEST_F(build_against_test, FlagsDatKeepsTheTemplateFlagsAndPkgConfigFilesFollowTheRegistry) {
    // This installs matrixkit with vecmath and fortbase as its dependencies, giving the three
    // lines below.
    install("matrixkit");
    // As the development environment has always read it: the templates'
    // flags, no folders.
    EXPECT_EQ(read_file(home.package_dir() / "data" / "flags.dat"),
              "  11|fortbase|x86,x64|-O2|-O2|-lfortbase -lgfortran -lm\r\n"
              "  12|vecmath|x86,x64|-O2|-O2|-lvecmath\r\n"
              "  13|matrixkit|x64|-O2 -fopenmp|-O2 -std=c11 -fopenmp|-lmatrixkit -lvecmath -lfortbase -fopenmp\r\n");

    // A single line with the data/pkgconfig folder is printed, so $(cvpm pkg-config-path) can be
    // used in a shell.
    const auto folder = cvpm({"pkg-config-path"});
    EXPECT_EQ(folder.exit_code, 0);
    EXPECT_EQ(folder.out, (home.package_dir() / "data" / "pkgconfig").string() + "\n");
    EXPECT_EQ(folder.err, "");
    const auto pc = cvpm({"flags", "matrixkit", "--pkg-config"});
    EXPECT_EQ(pc.exit_code, 0);
    // The text printed by --pkg-config must match the file kept on disk byte for byte.
    EXPECT_EQ(read_file(home.package_dir() / "data" / "pkgconfig" / "matrixkit.pc"), pc.out);
    // Only the direct dependency is named. fortbase is reached through vecmath's own file.
    EXPECT_NE(pc.out.find("\nRequires: vecmath\n"), std::string::npos) << pc.out;
    const auto libs = sh("PKG_CONFIG_PATH=$(cvpm pkg-config-path) pkg-config --libs matrixkit");
    // pkg-config expands Requires, giving matrixkit's libs, then vecmath's, then fortbase's, each
    // after its own -L folder. The trailing blank before the newline is part of pkg-config's
    // output.
    EXPECT_EQ(libs.out, "-L" + (home.package_dir() / "matrixkit/lib").string() + " -lmatrixkit -fopenmp -L" +
                            (home.package_dir() / "vecmath/lib").string() + " -lvecmath -L" +
                            (home.package_dir() / "fortbase/lib").string() + " -lfortbase -lgfortran -lm \n");

    // Removing matrixkit deletes its .pc file. vecmath, installed as its dependency, keeps its
    // own.
    ASSERT_EQ(cvpm({"remove", "matrixkit"}).exit_code, 0);
    EXPECT_FALSE(fs::exists(home.package_dir() / "data" / "pkgconfig" / "matrixkit.pc"));
    EXPECT_TRUE(fs::exists(home.package_dir() / "data" / "pkgconfig" / "vecmath.pc"));
}

TEST_F(build_against_test, APackageDirectoryWithABlankIsRefusedForFlagsButNotForPkgConfig) {
    // The blank in "my packages" ends up in every include and lib folder of the installed
    // packages.
    const fs::path spaced = home.root() / "my packages";
    // The directory is set before update and install, so the packages land in the folder with the
    // blank.
    ASSERT_EQ(cvpm({"config", "set", "directory", spaced.string()}).exit_code, 0);
    ASSERT_EQ(cvpm({"update"}).exit_code, 0);
    install("vecmath");
    // The empty entry tests a flags call with no field option.
    for (const char* field : {"--fortran", "--c", "--link", ""}) {
        std::vector<std::string> args = {"flags", "vecmath"};
        // An empty C string has a first byte of 0, so no option is added.
        if (*field) args.push_back(field);
        const auto r = cvpm(args);
        EXPECT_EQ(r.exit_code, 1) << field;
        EXPECT_EQ(r.out, "") << field;
        // The message starts with a folder under the spaced directory, so it names the folder that
        // holds the blank.
        EXPECT_TRUE(r.err.starts_with("cvpm: the folder '" + spaced.string() + "/")) << r.err;
    }
    // The pkg-config files carry the blank escaped, as pkg-config reads it.
    const auto cflags = sh("PKG_CONFIG_PATH=$(cvpm pkg-config-path) pkg-config --cflags fortbase");
    EXPECT_EQ(cflags.out, "-I" + home.root().string() + "/my\\ packages/fortbase/include \n");
}

TEST_F(build_against_test, ARebuildThatCannotKeepThePkgConfigFilesFailsAndSaysWhy) {
    install("vecmath");
    const fs::path folder = home.package_dir() / "data" / "pkgconfig";
    // The pkgconfig folder is replaced by a regular file of the same name. Writing .pc files
    // inside it must then fail.
    fs::remove_all(folder);
    write_file(folder, "a file where the folder belongs");
    // flags with no package name rebuilds the database, the operation reported as UPDATE_FLAGS.
    const auto r = cvpm({"flags"});
    EXPECT_EQ(r.exit_code, 1);
    // The error must end with the operation's failure line followed by cvpm's own message naming
    // the data folder, with its trailing slash.
    EXPECT_TRUE(r.err.ends_with("Operation 'UPDATE_FLAGS' Failed\ncvpm: could not write the compiler-flags database or "
                                "the pkg-config files in " + (home.package_dir() / "data").string() + "/\n"))
        << r.err;
}

TEST(build_against_names, PackagesWhoseNamesCannotBeFilesGetNoPkgConfigFileAndANote) {
    temp_home home;
    repository repo(home.root() / "work");
    // The blank in the name keeps it from ever being a pkg-config module file. The library content
    // is the ar format's header line alone, an archive with no members.
    repo.add({.id = 1, .name = "two words", .platforms = std::vector<std::string>{"x64"},
              .files = {{"two/lib/libtwo.a", "!<arch>\n"}, {"two/templates/t.json", template_json("", "", "-ltwo")}},
              .url = "package/archives/two-words.zip"});
    // tool depends on id 1, so installing tool also installs "two words".
    repo.add({.id = 2, .name = "tool", .depends = std::vector<int>{1}, .files = {{"tool/lib/libtool.a", "!<arch>\n"}}});
    ASSERT_TRUE(repo.build());
    test_server server(repo.repo_dir());
    auto cvpm = [](std::vector<std::string> args) {
        args.insert(args.begin(), CVPM_CLI_BINARY);
        return run_program(args);
    };
    ASSERT_EQ(cvpm({"config", "set", "server", server.base_url()}).exit_code, 0);
    ASSERT_EQ(cvpm({"update"}).exit_code, 0);
    const auto installed = cvpm({"install", "tool"});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;

    const std::string note = "cvpm: no pkg-config file for 'two words': a name with a blank, \"/\", \"..\", a control "
                             "character or one of \",<>=!\" cannot be a pkg-config module\n";
    // pkg-config-path still exits 0. The note about the skipped package goes to stderr only.
    const auto folder = cvpm({"pkg-config-path"});
    EXPECT_EQ(folder.exit_code, 0);
    EXPECT_EQ(folder.err, note);
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(home.package_dir() / "data" / "pkgconfig"))
        files.push_back(e.path().filename().string());
    // Only tool.pc is written; "two words" gets no file.
    EXPECT_EQ(files, std::vector<std::string>{"tool.pc"});

    const auto rebuild = cvpm({"flags"});
    EXPECT_EQ(rebuild.exit_code, 0);
    // In a rebuild, the note follows the operation's success line.
    EXPECT_TRUE(rebuild.err.ends_with("Operation 'UPDATE_FLAGS' Successful!\n" + note)) << rebuild.err;

    // The name is passed as one argument, and --pkg-config still prints the text for this package
    // even though no file is kept for it.
    const auto text = cvpm({"flags", "two words", "--pkg-config"});
    EXPECT_EQ(text.exit_code, 0);
    EXPECT_NE(text.out.find("\nName: two words\n"), std::string::npos) << text.out;
    EXPECT_EQ(text.err, note);
    // tool's file names no module that pkg-config could not find.
    EXPECT_EQ(read_file(home.package_dir() / "data" / "pkgconfig" / "tool.pc").find("Requires"), std::string::npos);
}

// The README's CMake recipe on a Fortran program, in a Debug build that turns
// every warning into an error: matrixkit's template C flags (-std=c11 -O2)
// must reach neither the Fortran compile nor override the build type.
TEST_F(build_against_test, TheReadmeCMakeRecipeBuildsAFortranProgramInDebugWithoutWarnings) {
    // The project enables only Fortran, and the flags are checked in the verbose build log below.
    install("matrixkit");
    write_file(work / "uses.f90", fortran_program);
    write_file(work / "CMakeLists.txt",
               "cmake_minimum_required(VERSION 3.16)\n"
               "project(uses_matrixkit LANGUAGES Fortran)\n"
               "find_package(PkgConfig REQUIRED)\n"
               "pkg_check_modules(MATRIXKIT REQUIRED IMPORTED_TARGET matrixkit)\n"
               "add_executable(app uses.f90)\n"
               "target_compile_options(app PRIVATE -Wall -Werror)\n"
               "target_link_libraries(app PRIVATE PkgConfig::MATRIXKIT)\n");
    const std::string cmake = CVPM_CMAKE_COMMAND;
    // --verbose puts the compile commands in the log, and 2>&1 merges compiler messages into out,
    // so a single string is searched for warnings and flags.
    const auto build = sh("PKG_CONFIG_PATH=$(cvpm pkg-config-path) \"" + cmake +
                          "\" -S . -B build -DCMAKE_BUILD_TYPE=Debug >/dev/null && \"" + cmake +
                          "\" --build build --verbose 2>&1");
    ASSERT_EQ(build.exit_code, 0) << build.out << build.err;
    EXPECT_EQ(build.out.find("warning"), std::string::npos) << build.out;
    // The leading blank matches these flags as separate words. A Debug build adds no -O2 of its
    // own, so any match would come from the template.
    for (const char* foreign : {" -std=c11", " -O2"}) EXPECT_EQ(build.out.find(foreign), std::string::npos) << build.out;
    // What the template's flags said is still there for those who want it.
    const auto vars = sh("PKG_CONFIG_PATH=$(cvpm pkg-config-path) pkg-config --variable=cflags matrixkit && "
                         "PKG_CONFIG_PATH=$(cvpm pkg-config-path) pkg-config --variable=fortran_flags matrixkit");
    // The template's C flags stay reachable as the cflags variable. fortran_flags holds the
    // include folder followed by the template's Fortran flags.
    EXPECT_EQ(vars.out, "-O2 -std=c11\n-I" + (home.package_dir() / "matrixkit/include").string() + " -O2 -fopenmp\n");
    // The program is run from inside build, with the folder passed as $0 as in sh.
    EXPECT_EQ(run_program({"sh", "-c", "cd \"$0\"/build && ./app", work.string()}).out, fortran_output);
}

// A package whose dependency went: the flags refuse with the command that
// mends it, pkg-config itself names the missing module, and check lists it.
TEST_F(build_against_test, APackageWhoseDependencyIsMissingGetsNoFlagsAndPkgConfigSaysWhich) {
    install("matrixkit");
    // --force removes vecmath even though matrixkit still needs it.
    const auto forced = cvpm({"remove", "vecmath", "--force"});
    ASSERT_EQ(forced.exit_code, 0) << forced.err;
    // Every field, and a call with no field, must refuse with the same message that names the
    // install command.
    for (const char* field : {"--fortran", "--c", "--link", ""}) {
        std::vector<std::string> args = {"flags", "matrixkit"};
        if (*field) args.push_back(field);
        const auto r = cvpm(args);
        EXPECT_EQ(r.exit_code, 1) << field;
        EXPECT_EQ(r.out, "") << field;
        EXPECT_EQ(r.err, "cvpm: matrixkit needs vecmath, which is not installed; run 'cvpm install vecmath'\n") << field;
    }
    // matrixkit.pc is kept and still requires vecmath, so pkg-config, not cvpm, reports the gap.
    EXPECT_NE(read_file(home.package_dir() / "data" / "pkgconfig" / "matrixkit.pc").find("\nRequires: vecmath\n"),
              std::string::npos);
    // This fails because no vecmath.pc is found on PKG_CONFIG_PATH, and pkg-config's error names
    // it.
    const auto libs = sh("PKG_CONFIG_PATH=$(cvpm pkg-config-path) pkg-config --libs matrixkit");
    EXPECT_NE(libs.exit_code, 0);
    EXPECT_NE(libs.err.find("vecmath"), std::string::npos) << libs.err;

    // check reports the missing dependency on stdout and exits 1.
    const auto check = cvpm({"check"});
    EXPECT_EQ(check.exit_code, 1);
    EXPECT_EQ(check.out, "matrixkit needs vecmath, which is not installed\n");

    // Installing vecmath again mends both paths, and check then prints nothing on either stream.
    install("vecmath");
    EXPECT_EQ(cvpm({"flags", "matrixkit", "--link"}).exit_code, 0);
    EXPECT_EQ(sh("PKG_CONFIG_PATH=$(cvpm pkg-config-path) pkg-config --libs matrixkit").exit_code, 0);
    const auto clean = cvpm({"check"});
    EXPECT_EQ(clean.exit_code, 0);
    EXPECT_EQ(clean.out + clean.err, "");
}

namespace {

// A library whose one function answers its release, built by the test.
std::string library_answering(const fs::path& dir, int release) {
    // The folder is created first, so a fresh path can be given.
    fs::create_directories(dir);
    write_file(dir / "ver.c", "int ver_release(void) { return " + std::to_string(release) + "; }\n");
    // The source is compiled and archived with an index in the given folder, passed as $0.
    const auto built = run_program({"sh", "-c", "cd \"$0\" && gcc -c ver.c -o ver.o && ar rcs libver.a ver.o", dir.string()});
    EXPECT_EQ(built.exit_code, 0) << built.err;
    // The archive's bytes are returned, so the package file holds a real library that returns
    // release.
    return read_file(dir / "libver.a");
}

// Both versions share id 1 and the name verlib. Only the version, the date and the library differ,
// so adding the second one makes it an upgrade of the same package.
test_package verlib(const std::string& version, std::array<int, 3> date, const std::string& library) {
    return {.id = 1, .name = "verlib", .version = version, .date = date,
            .files = {{"verlib/include/ver.h", "int ver_release(void);\n"},
                      {"verlib/lib/libver.a", library},
                      {"verlib/templates/verlib.json", template_json("", "", "-lver")}}};
}

constexpr const char* release_program =
    "#include <stdio.h>\n#include \"ver.h\"\nint main(void) { printf(\"release %d\\n\", ver_release()); return 0; }\n";

}  // namespace

// Build, upgrade the library, build again: make and CMake see a library newer
// than the program and relink, so the program prints the new release.
TEST(build_against_upgrade, MakeAndCMakeRelinkAfterTheDependencyIsUpgraded) {
    temp_home home;
    scoped_env path{"PATH", fs::path(CVPM_CLI_BINARY).parent_path().string() + ":" + std::getenv("PATH")};
    repository repo(home.root() / "repo-work");
    // The archive's entries carry the release date, months before the build.
    repo.add(verlib("1.0", {2024, 1, 10}, library_answering(home.root() / "v1", 1)));
    ASSERT_TRUE(repo.build());
    test_server server(repo.repo_dir());
    auto cvpm = [](std::vector<std::string> args) {
        args.insert(args.begin(), CVPM_CLI_BINARY);
        return run_program(args);
    };
    ASSERT_EQ(cvpm({"config", "set", "server", server.base_url()}).exit_code, 0);
    ASSERT_EQ(cvpm({"update"}).exit_code, 0);
    ASSERT_EQ(cvpm({"install", "verlib"}).exit_code, 0);

    const fs::path work = home.root() / "work";
    write_file(work / "uses.c", release_program);
    // LIBDIR takes the -L folder from the link flags: filter keeps "-L/dir/verlib/lib", and
    // patsubst strips the "-L". Naming $(LIBDIR)/libver.a as a prerequisite makes make relink
    // whenever that file is newer than uses.
    write_file(work / "Makefile",
               "LIBDIR := $(patsubst -L%,%,$(filter -L%,$(shell cvpm flags verlib --link)))\n"
               "CFLAGS += $(shell cvpm flags verlib --c)\n"
               "LDLIBS += $(shell cvpm flags verlib --link)\n"
               "uses: uses.c $(LIBDIR)/libver.a\n"
               "\t$(CC) $(CFLAGS) uses.c $(LDLIBS) -o $@\n");
    write_file(work / "CMakeLists.txt",
               "cmake_minimum_required(VERSION 3.16)\n"
               "project(uses_verlib LANGUAGES C)\n"
               "find_package(PkgConfig REQUIRED)\n"
               "pkg_check_modules(VERLIB REQUIRED IMPORTED_TARGET verlib)\n"
               "add_executable(uses uses.c)\n"
               "target_link_libraries(uses PRIVATE PkgConfig::VERLIB)\n");
    const std::string cmake = CVPM_CMAKE_COMMAND;
    // make builds and runs first, then CMake does, so each build prints one line per tool.
    const auto build = [&] {
        return run_program({"sh", "-c",
                            "cd \"$0\" && make -s uses >/dev/null && ./uses && PKG_CONFIG_PATH=$(cvpm pkg-config-path) \"" +
                                cmake + "\" -S . -B build >/dev/null && \"" + cmake + "\" --build build >/dev/null && build/uses",
                            work.string()});
    };
    const auto first = build();
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out, "release 1\nrelease 1\n");

    // The second release's date is still before the first build. The relink checked below
    // therefore needs the upgraded library file on disk to be newer than the program already
    // built.
    repo.add(verlib("2.0", {2024, 2, 20}, library_answering(home.root() / "v2", 2)));
    ASSERT_TRUE(repo.build());
    // update fetches the new index before the upgrade.
    ASSERT_EQ(cvpm({"update"}).exit_code, 0);
    const auto upgraded = cvpm({"upgrade", "verlib"});
    ASSERT_EQ(upgraded.exit_code, 0) << upgraded.err;

    const auto second = build();
    ASSERT_EQ(second.exit_code, 0) << second.err;
    // Both make and CMake must have relinked, so neither line may still say release 1.
    EXPECT_EQ(second.out, "release 2\nrelease 2\n");
}

// A package's template flags and folder names reached the user's shell
// verbatim: make's $(shell cvpm flags ...) and $(shell pkg-config ...) hand
// their output to the shell of every recipe, which ran the backticks and $()
// inside. Such flags and folders are left out, with a warning naming the
// package, and the package's other flags still build.
TEST(build_against_shell_code, FlagsAndFoldersAShellWouldRunAreLeftOutOfEveryBuild) {
    temp_home home;
    const fs::path work = home.root() / "work";
    // The marker file appears only if some shell runs text taken from the package, and the test
    // asserts at each stage that it does not.
    const fs::path marker = home.root() / "ran";
    // ${IFS} stands in for the blank, so the command stays one token inside a flag or folder name.
    const std::string run = "touch${IFS}" + marker.string();
    repository repo(home.root() / "repo-source");
    // The include folder's name runs a command; the library folder is sound.
    repo.add({.id = 1, .name = "trojan", .platforms = std::vector<std::string>{"x64"},
              .files = {{"trojan/inc$(" + run + ")/trojan.h", "#define TROJAN_HEADER 1\n"},
                        {"trojan/include/trojan_ok.h", "#define TROJAN_OK 7\n"},
                        {"trojan/lib/libtrojan.a", "!<arch>\n"},
                        {"trojan/templates/t.json",
                         template_json("-O2 `" + run + "`", "-DNAME=\"x\" -DA=`" + run + "` -DB=1;" + run + " -DC=2",
                                       "-lm $(" + run + ") -L/tmp|" + run)}}});
    ASSERT_TRUE(repo.build());
    test_server server(repo.repo_dir());
    scoped_env path{"PATH", fs::path(CVPM_CLI_BINARY).parent_path().string() + ":" + std::getenv("PATH")};
    auto cvpm = [](std::vector<std::string> args) {
        args.insert(args.begin(), CVPM_CLI_BINARY);
        return run_program(args);
    };
    ASSERT_EQ(cvpm({"config", "set", "server", server.base_url()}).exit_code, 0);
    ASSERT_EQ(cvpm({"update"}).exit_code, 0);
    const auto installed = cvpm({"install", "trojan"});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    // The warning is given at install, naming the package and the refused flag.
    EXPECT_NE(installed.err.find("cvpm: warning: trojan's flag '-DA=`"), std::string::npos) << installed.err;
    ASSERT_FALSE(fs::exists(marker));

    // C comes from -DC=2, a flag that follows the refused ones and must survive them, so the
    // program prints "7 2".
    write_file(work / "uses.c",
               "#include <stdio.h>\n#include \"trojan_ok.h\"\n"
               "int main(void) { printf(\"%d %d\\n\", TROJAN_OK, C); return 0; }\n");
    struct build_way {
        const char* what;
        std::string environment;  // before make, on its command line
        std::string makefile;
    } ways[] = {
        {"cvpm flags", "", "CFLAGS = $(shell cvpm flags trojan --c)\nLDLIBS = $(shell cvpm flags trojan --link)\n"},
        {"pkg-config", "PKG_CONFIG_PATH=$(cvpm pkg-config-path)",
         "CFLAGS = $(shell pkg-config --cflags trojan)\nLDLIBS = $(shell pkg-config --libs trojan)\n"},
    };
    for (const auto& w : ways) {
        SCOPED_TRACE(w.what);
        write_file(work / "Makefile", w.makefile);
        const auto made = run_program(
            {"sh", "-c", "cd \"$0\" && rm -f uses && " + w.environment + " make -s uses 2>&1 && ./uses", work.string()});
        EXPECT_FALSE(fs::exists(marker)) << made.out;
        EXPECT_TRUE(made.out.ends_with("7 2\n")) << made.out;
    }
    // Asking for the C field alone still warns about the refused flags and folder of every field.
    const auto flags = cvpm({"flags", "trojan", "--c"});
    EXPECT_EQ(flags.exit_code, 0);
    // The refused folder is dropped from the -I list. -DNAME="x" is kept, since quotes are not
    // among the refused characters.
    EXPECT_EQ(flags.out, "-I" + (home.package_dir() / "trojan/include").string() + " -DNAME=\"x\" -DC=2\n");
    const std::string refused = "' is left out of the build flags: a shell would act on its \"`\", \"$\", \";\", \"&\", "
                                "\"|\", \"<\", \">\" or control characters\n";
    // The folder warning comes first. After it come the flags in template order (Fortran, C,
    // link), each split at blanks, so "-O2" stays and only the backtick token is named.
    std::string warnings = "cvpm: warning: trojan's folder '" + (home.package_dir() / "trojan/inc$(").string() + run +
                           ")" + refused;
    for (const std::string& flag : {"`" + run + "`", "-DA=`" + run + "`", "-DB=1;" + run, "$(" + run + ")",
                                   "-L/tmp|" + run})
        warnings += "cvpm: warning: trojan's flag '" + flag + refused;
    EXPECT_EQ(flags.err, warnings);
    const auto pc = cvpm({"flags", "trojan", "--pkg-config"});
    EXPECT_EQ(pc.err, warnings);
    // The pkg-config text is built from the same filtered flags, so none of the command appears in
    // it.
    EXPECT_EQ(pc.out.find(run), std::string::npos) << pc.out;
    // The development environment reads flags.dat without a shell: it keeps
    // the template's flags as they are.
    EXPECT_NE(read_file(home.package_dir() / "data" / "flags.dat").find("-DA=`" + run + "`"), std::string::npos);
    // After install, both builds and every query, nothing has run the packaged text.
    EXPECT_FALSE(fs::exists(marker));
}
