// The quoting of modulefiles and of "cvpm env" lines, checked by the
// interpreters that read them: a catalogue text must come back as the same
// bytes and run nothing.
#include "flags/modules.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/temp_env.h"
#include "testing/test_server.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// Texts a hostile catalogue or archive could hand over; each would run the
// touch if it escaped its string.
std::vector<std::string> hostile_texts(const fs::path& marker) {
    // The marker path is spliced into each hostile text, so any text that escaped its quoting
    // would create that file.
    const std::string m = marker.string();
    return {
        "plain text",
        "]] os.execute(\"touch " + m + "\") --[[",
        "\") os.execute(\"touch " + m + "\") print(\"",
        "\\\") os.execute(\"touch " + m + "\") --",
        "line one\nos.execute(\"touch " + m + "\")\n-- line three",
        "'; touch " + m + "; echo '",
        "\"$(touch " + m + ")\" `touch " + m + "`",
        "back\\slash\\' quote",
        "\r\x01" "23\x7f tab\tend",
        "caf\xc3\xa9 and a stray \xff byte",
        "",
    };
}

}  // namespace

// Each quoted text is printed back without a trailing newline (io.write, printf %s), so an exact
// byte match proves the round trip, even for the empty text and stray non-UTF-8 bytes. Only Lua's
// exit code is asserted; sh and fish are judged by their output.
TEST(ModuleQuoting, LuaShAndFishReadEveryQuotedTextBackAsItWasAndRunNothing) {
    temp_home home;
    const fs::path marker = home.root() / "injected";
    for (const auto& text : hostile_texts(marker)) {
        const auto lua = run_program({"lua", "-e", "io.write(" + m_compiler_flags::lua_quoted(text) + ")"});
        EXPECT_EQ(lua.exit_code, 0) << lua.err;
        EXPECT_EQ(lua.out, text) << "lua: " << m_compiler_flags::lua_quoted(text);
        const auto sh = run_program({"sh", "-c", "printf %s " + m_compiler_flags::sh_quoted(text)});
        EXPECT_EQ(sh.out, text) << "sh: " << m_compiler_flags::sh_quoted(text);
        // --no-config stops fish from reading startup files that could print or change anything
        // around the checked output.
        const auto fish = run_program({"fish", "--no-config", "-c", "printf %s " + m_compiler_flags::fish_quoted(text)});
        EXPECT_EQ(fish.out, text) << "fish: " << m_compiler_flags::fish_quoted(text);
        // The marker is checked after all three interpreters have run each text, and the failure
        // message names that text.
        EXPECT_FALSE(fs::exists(marker)) << text;
    }
}

// Both functions get the same inputs: a word can be refused as a file name yet still give a stem.
// Worked case: "../../../.bashrc" has ten characters outside A-Z and 0-9 before "bashrc", so it
// gives ten "_" then BASHRC. A leading digit gains "_", as in "3dplot" giving _3DPLOT. The two
// bytes of the accented letter give two "_", and the empty word gives "_".
TEST(ModuleNames, WordsThatCanBeFileNamesAndVariableStems) {
    struct {
        const char* word;
        bool usable;
        const char* stem;
    } cases[] = {
        {"matrixkit", true, "MATRIXKIT"},
        {"plotline-classic", true, "PLOTLINE_CLASSIC"},
        {"1.2.0", true, "_1_2_0"},
        {"gsl+blas_2", true, "GSL_BLAS_2"},
        {"3dplot", true, "_3DPLOT"},
        {"..", false, "__"},
        {".hidden", false, "_HIDDEN"},
        {"-rf", false, "_RF"},
        {"a/b", false, "A_B"},
        {"../../../.bashrc", false, "__________BASHRC"},
        {"x y", false, "X_Y"},
        {"caf\xc3\xa9", false, "CAF__"},
        {"", false, "_"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(m_compiler_flags::is_module_word(c.word), c.usable) << c.word;
        EXPECT_EQ(m_compiler_flags::variable_stem(c.word), c.stem) << c.word;
    }
}

// The generated modulefile runs under Lua with stub functions that print each call and its
// %q-escaped arguments. The output must equal a hand-written call sequence, so any extra statement
// the texts smuggled in would show up. The homepage also carries a quote, a long-bracket close and
// a newline ahead of the text.
TEST(ModuleFile, HostileRecordTextsStayArgumentsOfTheirCalls) {
    temp_home home;
    const fs::path marker = home.root() / "injected";
    // lib is left unset, so the expected calls contain no EVIL_LIB setenv.
    m_compiler_flags::module_environment env;
    env.name = "evil";
    env.version = "1.0";
    env.depends = {"base"};
    env.root = "/pkgs/evil";
    env.include = "/pkgs/evil/include";
    env.paths = {{"CPATH", {"/pkgs/evil/include", "/pkgs/evil/more"}}};
    for (const auto& text : hostile_texts(marker)) {
        env.description = text;
        env.homepage = "https://example.org/\"]]\n" + text;
        // Each call the modulefile makes is printed, one per line, with its
        // arguments escaped the same way: anything else it ran would show
        // (or would touch the marker).
        const std::string prelude = R"(
local function show(name) return function(...)
  local out = name
  for _, a in ipairs({...}) do out = out .. " " .. string.format("%q", a) end
  print(out)
end end
whatis = show("whatis"); help = show("help"); depends_on = show("depends_on")
prepend_path = show("prepend_path"); setenv = show("setenv")
)";
        // The stubs are defined as globals before the modulefile text, so its calls resolve to
        // them.
        const std::string script = prelude + m_compiler_flags::modulefile_text(env);
        const auto run = run_program({"lua", "-e", script});
        // ASSERT ends this text's check when Lua fails to run the script at all, for example on a
        // syntax error.
        ASSERT_EQ(run.exit_code, 0) << run.err << "\n" << script;
        EXPECT_FALSE(fs::exists(marker)) << script;

        // The same calls through Lua's own quoting, to compare.
        const auto expect = run_program(
            {"lua", "-e",
             prelude + "whatis('Name: evil') whatis('Version: 1.0') " +
                 (text.empty() ? "" : "whatis(" + m_compiler_flags::lua_quoted("Description: " + text) + ") ") +
                 "whatis(" + m_compiler_flags::lua_quoted("URL: " + env.homepage) + ") help(" +
                 m_compiler_flags::lua_quoted("evil 1.0" + (text.empty() ? "" : "\n\n" + text) +
                                              "\n\nHomepage: " + env.homepage) +
                 ") depends_on('base') prepend_path('CPATH', '/pkgs/evil/more') "
                 "prepend_path('CPATH', '/pkgs/evil/include') setenv('EVIL_ROOT', '/pkgs/evil') "
                 "setenv('EVIL_INCLUDE', '/pkgs/evil/include')"});
        // The expected order shows several rules. The Description whatis and the description
        // paragraph of help are left out when the text is empty. Each paths list is prepended
        // last-first: /more then /include, so /include ends up first. The root and include setenvs
        // use the stem EVIL.
        EXPECT_EQ(run.out, expect.out) << script;
    }
}

// The generated lines reach eval as a separate argument ($0 for sh -c, $argv[1] after "--" for
// fish), so the test adds no quoting of its own. CPATH starts as /old to show the old value kept
// at the end. LIBRARY_PATH starts unset to show that no stray ":" is added.
TEST(ModuleEnv, ShAndFishLinesPrependFoldersAndSetTheThreeVariables) {
    m_compiler_flags::module_environment base, top;
    base.name = "fort-base";
    base.root = "/p/fort-base";
    base.include = "/p/fort-base/include";
    base.lib = "/p/fort-base/lib";
    base.paths = {{"CPATH", {"/p/fort-base/include"}}, {"LIBRARY_PATH", {"/p/fort-base/lib"}}};
    top.name = "top";
    top.root = "/p/it's $(here)";
    top.include = "/p/it's $(here)/include";
    top.paths = {{"CPATH", {"/p/it's $(here)/include", "/p/b"}}};
    // base comes before top, so top's folders must end up first in CPATH.
    const std::vector envs = {base, top};
    const std::string show = "printf '%s|%s|%s|%s|%s\\n' \"$CPATH\" \"$LIBRARY_PATH\" \"$FORT_BASE_ROOT\" "
                             "\"$TOP_ROOT\" \"$TOP_INCLUDE\"";
    // Worked: CPATH is top's two folders, then base's folder, then /old. top sets no lib, and its
    // quote and $(here) come back literally.
    const std::string want = "/p/it's $(here)/include:/p/b:/p/fort-base/include:/old|/p/fort-base/lib|/p/fort-base|"
                             "/p/it's $(here)|/p/it's $(here)/include\n";
    const auto sh = run_program({"sh", "-c", "CPATH=/old; unset LIBRARY_PATH; eval \"$0\"; " + show,
                                 m_compiler_flags::sh_lines(envs)});
    EXPECT_EQ(sh.out, want) << m_compiler_flags::sh_lines(envs) << sh.err;
    const auto fish = run_program({"fish", "--no-config", "-c",
                                   "set -gx CPATH /old; set -e LIBRARY_PATH; eval $argv[1]; " + show, "--",
                                   m_compiler_flags::fish_lines(envs)});
    EXPECT_EQ(fish.out, want) << m_compiler_flags::fish_lines(envs) << fish.err;
}
