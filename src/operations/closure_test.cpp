// The dependency closure: the order users see in an install plan, and that
// shared dependencies (diamonds) cost what their edges cost, not one walk per
// path through them.
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "config/config.h"
#include "operations/package_installer.h"
#include "packages/local_database.h"
#include "testing/temp_env.h"

namespace {

using package_info::package;
using ids = std::vector<std::int32_t>;

package record(std::int32_t id, std::optional<ids> depends) {
    package p;
    p.id = id;
    p.name = "p" + std::to_string(id);
    p.version = "1.0";
    p.depends = std::move(depends);
    return p;
}

// The closure as the plain recursion computes it, without any sharing, on
// data without cycles: the reference the real one must match.
std::optional<ids> reference_closure(std::int32_t id, const std::map<std::int32_t, std::optional<ids>>& deps) {
    const auto it = deps.find(id);
    if (it == deps.end() || !it->second) return std::nullopt;
    ids p = *it->second;
    for (const auto d : *it->second) {
        const auto subs = reference_closure(d, deps);
        if (!subs) continue;
        const ids before = p;
        for (const auto s : *subs)
            if (std::find(before.begin(), before.end(), s) == before.end()) p.push_back(s);
    }
    return p;
}

class closure_test : public ::testing::Test {
protected:
    testing_support::temp_home home;
    void SetUp() override { config::load_config(); }
    void save(const std::map<std::int32_t, std::optional<ids>>& deps) {
        std::vector<package> list;
        for (const auto& [id, d] : deps) list.push_back(record(id, d));
        ASSERT_TRUE(local_database::save_available(list));
    }
};

}  // namespace

TEST_F(closure_test, DirectDependenciesFirstThenEachOnesOwn) {
    // A needs B and C, B needs D, C needs D and E, D has an empty list, E none.
    save({{1, ids{2, 3}}, {2, ids{4}}, {3, ids{4, 5}}, {4, ids{}}, {5, std::nullopt}});
    EXPECT_EQ(package_installer::calculate_dependencies(local_database::load_one_package(1)), (ids{2, 3, 4, 5}));
    EXPECT_EQ(package_installer::calculate_dependencies(local_database::load_one_package(5)), std::nullopt);
    EXPECT_EQ(package_installer::calculate_dependencies(local_database::load_one_package(4)), ids{});
}

TEST_F(closure_test, SameResultAsThePlainRecursionOnRandomAcyclicData) {
    std::mt19937 rng(7);
    for (int round = 0; round < 40; ++round) {
        std::map<std::int32_t, std::optional<ids>> deps;
        const int n = 12;
        for (int id = 1; id <= n; ++id) {
            if (rng() % 5 == 0) {
                deps[id] = std::nullopt;
                continue;
            }
            ids d;
            // Only higher ids, so there is no cycle; repeats are allowed.
            for (int k = 0, count = static_cast<int>(rng() % 4); k < count && id < n; ++k)
                d.push_back(id + 1 + static_cast<int>(rng() % (n - id)));
            deps[id] = d;
        }
        save(deps);
        for (int id = 1; id <= n; ++id)
            EXPECT_EQ(package_installer::calculate_dependencies(local_database::load_one_package(id)),
                      reference_closure(id, deps))
                << "round " << round << ", package " << id;
    }
}

// Two packages per layer, each needing both of the next layer: every path
// through the layers is a different way to reach the bottom. Walked once per
// path this would not finish in a lifetime; the result names each package once.
TEST_F(closure_test, DiamondsOfAThousandPackages) {
    const int layers = 500;
    std::map<std::int32_t, std::optional<ids>> deps;
    deps[1] = ids{2, 3};
    for (int layer = 0; layer < layers; ++layer) {
        const int a = 2 + 2 * layer, b = a + 1;
        const ids next = layer + 1 < layers ? ids{a + 2, b + 2} : ids{};
        deps[a] = next;
        deps[b] = next;
    }
    save(deps);
    const auto closure = package_installer::calculate_dependencies(local_database::load_one_package(1));
    ASSERT_TRUE(closure);
    ASSERT_EQ(closure->size(), static_cast<std::size_t>(2 * layers));
    for (int k = 0; k < 2 * layers; ++k) EXPECT_EQ((*closure)[k], 2 + k);
}

// Cyclic data ends, and a package never depends on itself through the cycle
// more than the data says.
TEST_F(closure_test, CyclesTerminate) {
    save({{1, ids{2}}, {2, ids{3}}, {3, ids{1, 2}}});
    const auto closure = package_installer::calculate_dependencies(local_database::load_one_package(1));
    ASSERT_TRUE(closure);
    EXPECT_EQ(*closure, (ids{2, 3, 1}));
}
