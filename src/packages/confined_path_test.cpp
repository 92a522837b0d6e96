#include "packages/confined_path.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The shortcut for text already in normal form must give exactly what
// std::filesystem gives, or two spellings of one installed file would be
// taken for two files (and one of them removed from under its owner).
TEST(LexicallyNormalText, AgreesWithTheStandardLibraryOnEverySpelling) {
    const std::vector<std::string> parts = {"", "/", "//", "a", ".", "..", "b.c", ".d", "..e", "f..", "...", "/./",
                                            "/../"};
    std::vector<std::string> texts = {"/home/u/pkg/src/x.f90", "/home/u/pkg//src/x.f90", "/home/u/pkg/./src/x.f90",
                                      "/home/u/pkg/src/../x.f90", "/home/u/pkg/src/", "//home/u", "///x", "x/", ".",
                                      "..", "./", "../", "/.", "/..", ""};
    // Every join of up to three parts, with and without separators between.
    for (const auto& a : parts)
        for (const auto& b : parts)
            for (const auto& c : parts) {
                texts.push_back(a + b + c);
                texts.push_back(a + "/" + b + "/" + c);
            }
    for (const auto& text : texts)
        EXPECT_EQ(local_database::lexically_normal_text(text),
                  std::filesystem::path(text).lexically_normal().string())
            << "for \"" << text << "\"";
}

}  // namespace
