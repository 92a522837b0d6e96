// Suggestions for mistyped names and the search over the catalogue.
#include <gtest/gtest.h>

#include "packages/catalogue_names.h"
#include "packages/catalogue_search.h"
#include "packages/local_database_test_support.h"

namespace {

using catalogue_names::edit_distance;
using catalogue_names::similar_names;
using local_database_testing::make_package;
using strings = std::vector<std::string>;

TEST(catalogue_names, edit_distance_counts_a_swap_of_neighbours_as_one_edit_and_ignores_case) {
    struct {
        const char* a;
        const char* b;
        std::size_t distance;
    } cases[] = {
        {"install", "install", 0}, {"INSTALL", "install", 0}, {"instal", "install", 1},
        {"isntall", "install", 1},  // swapped neighbours
        {"intsall", "install", 1},  {"unstall", "install", 1}, {"", "abc", 3},
        {"abc", "", 3},             {"kitten", "sitting", 3},  {"ca", "abc", 3},  // no edit of an edited part
    };
    for (const auto& c : cases) EXPECT_EQ(edit_distance(c.a, c.b), c.distance) << c.a << " / " << c.b;
}

TEST(catalogue_names, suggestions_are_within_two_edits_or_a_third_of_the_length_closest_first) {
    const strings catalogue{"mathkit", "matrixkat", "matrixkit", "matrixkits", "blaslite", "fft",
                            "superlu-dist-extended", "lapack95", "lapack", "lapackx"};
    struct {
        const char* typed;
        strings expected;
    } cases[] = {
        {"matrixkt", {"matrixkat", "matrixkit", "matrixkits"}},  // 1, 1 (catalogue order among equals), 2
        {"MATRIXKT", {"matrixkat", "matrixkit", "matrixkits"}},  // case is not an edit
        {"matrixkit", {"matrixkat", "matrixkits", "mathkit"}},   // the name itself is no suggestion; at most three
        {"blas", {}},                                            // 4 edits from blaslite, 2 allowed
        {"ff", {"fft"}},
        // 17 characters: 5 edits allowed, so 4 missing characters still match.
        {"superlu-dist-extd", {"superlu-dist-extended"}},
        {"lapak", {"lapack", "lapackx"}},  // lapack95 is 3 edits away
        {"zzzzzz", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(similar_names(c.typed, catalogue), c.expected) << c.typed;
    EXPECT_EQ(similar_names("lapak", catalogue, 1), strings{"lapack"});
    EXPECT_EQ(similar_names("lapak", {"lapack", "LAPACK", "lapack"}), (strings{"lapack", "LAPACK"}));
}

TEST(catalogue_names, a_choice_reads_as_a_sentence) {
    EXPECT_EQ(catalogue_names::quoted_choice({"a"}), "'a'");
    EXPECT_EQ(catalogue_names::quoted_choice({"a", "b"}), "'a' or 'b'");
    EXPECT_EQ(catalogue_names::quoted_choice({"a", "b", "c"}), "'a', 'b' or 'c'");
}

TEST(catalogue_search, every_word_somewhere_and_names_first_in_catalogue_order) {
    std::vector<package_info::package> catalogue;
    auto add = [&](const std::string& name, const std::string& description, strings tags = {}) {
        auto p = make_package(static_cast<std::int32_t>(catalogue.size() + 1), 2024, 1, 1, "1.0", name);
        p.description = description;
        if (!tags.empty()) p.tags = tags;
        catalogue.push_back(p);
    };
    add("arpack", "Eigenvalue solver for large Sparse matrices");
    add("fftpack", "Fast Fourier transforms", {"signal", "Spectral"});
    add("matrixkit", "Dense matrices");
    add("sparsekit", "Tools for sparse matrices");
    add("superlu", "Direct solver", {"sparse"});
    add("umfpack", "Unsymmetric multifrontal method", {"SPARSE", "lu"});

    auto names = [&](const strings& words) {
        strings out;
        for (const auto k : catalogue_search::search(catalogue, words))
            out.push_back(std::string(package_info::text_of(catalogue[k].name)));
        return out;
    };
    struct {
        strings words;
        strings expected;
    } cases[] = {
        // Name matches first, then description and tag matches, each in catalogue order.
        {{"sparse"}, {"sparsekit", "arpack", "superlu", "umfpack"}},
        {{"SPARSE", "Solver"}, {"arpack", "superlu"}},   // both words, in any field, any case
        {{"spectral"}, {"fftpack"}},                      // a tag, compared without its padding
        {{"pack"}, {"arpack", "fftpack", "umfpack"}},
        {{"pack", "sparse"}, {"arpack", "umfpack"}},      // name holds only one word: not in the first group
        {{"kit", "matrix"}, {"matrixkit"}},
        {{"lu", "pack"}, {"arpack", "umfpack"}},  // "Eigenvalue" holds "lu"
        {{"nothing-like-it"}, {}},
        {{}, {"arpack", "fftpack", "matrixkit", "sparsekit", "superlu", "umfpack"}},
    };
    for (const auto& c : cases) EXPECT_EQ(names(c.words), c.expected) << ::testing::PrintToString(c.words);
}

}  // namespace
