/*
 * Generates a synthetic repository in three stages: the closure packages, then the large ones,
 * then the catalogue. Each package gets a record pushed onto one ordered index and a zip archive
 * under the published folder. After that, the code writes an empty restricted list, a users table
 * with one account, and the index itself. Every random choice comes from a single random_source
 * passed by reference and drawn in id order, so every name, record and archive byte depends only
 * on the seed and the options. Archives use the store method so their sizes follow the requested
 * byte counts.
 */
#include "tools/repo/synth.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/common/md5_hex.h"
#include "tools/repo/package_source.h"
#include "tools/repo/repository_builder.h"
#include "tools/repo/zip_writer.h"

namespace repo_tool {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// splitmix64: tiny, fast, and the same sequence on every platform, unlike the
// standard distributions.
class random_source {
public:
    explicit random_source(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Uniform enough in [0, n) for n far below 2^64.
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
    // chance(20) is true for draws 0..19 out of 100, that is 20 percent of the time.
    bool chance(unsigned percent) { return below(100) < percent; }
    template <class T, std::size_t N>
    const T& pick(const std::array<T, N>& a) {
        // Each pick costs exactly one draw, so changing the order of picks changes everything
        // generated after it.
        return a[below(N)];
    }

private:
    std::uint64_t state_;
};

// Catalogue names repeat stems and suffixes freely; the id appended in write_bulk_packages keeps
// every name unique.
constexpr std::array<const char*, 24> name_stems = {
    "lapack", "fft",    "sparse", "ode",    "quad",    "netcdf", "hdf",   "mesh",
    "spline", "stats",  "rng",    "blas",   "eigen",   "interp", "optim", "poly",
    "plot",   "units",  "json",   "csv",    "geom",    "fluid",  "wave",  "kinetic"};
constexpr std::array<const char*, 10> name_suffixes = {
    "kit", "lib", "tools", "core", "pack", "ext", "f", "c", "util", "solver"};
constexpr std::array<const char*, 48> words = {
    "fast",      "portable",   "Fortran",   "C",          "library",    "routines",
    "for",       "solving",    "sparse",    "dense",      "linear",     "systems",
    "with",      "double",     "precision", "support",    "and",        "optional",
    "parallel",  "OpenMP",     "kernels",   "a",          "small",      "interface",
    "to",        "the",        "numerical", "integration","of",         "ordinary",
    "differential", "equations", "reading", "writing",    "scientific", "data",
    "files",     "plotting",   "results",   "tested",     "on",         "many",
    "compilers", "including",  "legacy",    "code",       "modern",     "modules"};
constexpr std::array<const char*, 16> tag_vocabulary = {
    "linear algebra", "numerics", "io", "plotting", "statistics", "geometry",
    "physics", "utilities", "strings", "parallel", "graphics", "signal processing",
    "optimisation", "interpolation", "random numbers", "units"};

// Appends whole sentences of 6 to 15 words until the text reaches min_chars. The result is at
// least min_chars long and may overshoot by up to one sentence.
std::string sentence_text(random_source& rng, std::size_t min_chars) {
    std::string s;
    while (s.size() < min_chars) {
        std::size_t n = 6 + rng.below(10);
        for (std::size_t i = 0; i < n; ++i) {
            std::string w = rng.pick(words);
            // Only a sentence's first word is capitalised; every entry in words is non-empty, so
            // w[0] exists.
            if (i == 0) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
            // The separating space is dropped only for the very first word of the whole text.
            s += (i == 0 ? (s.empty() ? "" : " ") : " ") + w;
        }
        s += ".";
    }
    return s;
}

json random_date(random_source& rng) {
    // Year 2015..2025, month 1..12, day 1..28; capping days at 28 makes every combination a real
    // date.
    return json::array({2015 + static_cast<int>(rng.below(11)), 1 + static_cast<int>(rng.below(12)),
                        1 + static_cast<int>(rng.below(28))});
}

// About 60% get both platforms, 30% x64 only, 5% an empty array and 5% no member at all, signalled
// by present being false.
json random_platforms(random_source& rng, bool& present) {
    present = true;
    std::size_t r = rng.below(100);
    if (r < 60) return json::array({"x86", "x64"});
    if (r < 90) return json::array({"x64"});
    if (r < 95) return json::array();
    present = false;
    return json();
}

json random_languages(random_source& rng) {
    std::size_t r = rng.below(4);
    if (r == 0) return json::array({"Fortran"});
    if (r == 1) return json::array({"C"});
    if (r == 2) return json::array({"Fortran", "C"});
    return json::array({"Fortran", "C", "C++"});
}

json random_tags(random_source& rng) {
    std::set<std::string> tags;
    // The set drops repeats, so drawing continues until n distinct tags exist; n is at most 4 of
    // 16 choices, so the loop ends.
    std::size_t n = 1 + rng.below(4);
    while (tags.size() < n) tags.insert(rng.pick(tag_vocabulary));
    return json(std::vector<std::string>(tags.begin(), tags.end()));
}

// The record's members before make_index_record puts them in index order.
json base_members(random_source& rng, std::int64_t id, const std::string& name) {
    json m = json::object();
    m["_id"] = id;
    m["name"] = name;
    // Three draws in turn; for example 2, 13 and 7 give "2.13.7".
    m["version"] = std::to_string(rng.below(5)) + "." + std::to_string(rng.below(20)) + "." +
                   std::to_string(rng.below(10));
    // At least 200 and up to 499 characters are asked for, so no description is shorter than 200.
    m["description"] = sentence_text(rng, 200 + rng.below(300));
    m["homepage"] = "https://example.org/projects/" + name;
    m["date"] = random_date(rng);
    m["license"] = static_cast<int>(rng.below(6));
    m["tags"] = random_tags(rng);
    m["languages"] = random_languages(rng);
    bool has_platforms = false;
    json platforms = random_platforms(rng, has_platforms);
    if (has_platforms) m["platform"] = platforms;
    return m;
}

// Printable filler: lines of letters, generated eight bytes per draw.
zip_writer::byte_source filler(random_source& rng) {
    // The lambda holds rng by reference and its column by value across calls, so it must not
    // outlive the random_source and its draws interleave with every other use of rng.
    return [&rng, column = std::size_t{0}](char* out, std::size_t n) mutable {
        std::size_t i = 0;
        while (i < n) {
            std::uint64_t r = rng.next();
            // Each 64-bit draw supplies up to eight bytes, low byte first; bytes left over when n
            // is reached are discarded, so the next call starts on a fresh draw.
            for (int k = 0; k < 8 && i < n; ++k, ++i, r >>= 8) {
                // column counts across calls: 71 letters, then a newline at the 72nd byte, then it
                // restarts at 0.
                if (++column == 72) {
                    out[i] = '\n';
                    column = 0;
                } else {
                    out[i] = static_cast<char>('a' + (r & 0xff) % 26);
                }
            }
        }
        // The whole request is always filled, so add_file never sees the source end early.
        return n;
    };
}

std::string template_json(const std::string& name) {
    json project = {{"Name", name + " project"},
                    {"Options",
                     {{"Fortran Flags", "-O2 -I" + name + "/include"},
                      {"C Flags", "-O2 -std=c99"},
                      {"Link Flags", "-l" + name}}}};
    // The project object is serialised to a string and stored as the value of "json", so the file
    // holds JSON text nested inside JSON.
    return json{{"json", project.dump()}}.dump(2) + "\n";
}

// F files totalling `total` bytes (the remainder goes to the first file),
// plus, when asked, a template.
bool write_sized_archive(const fs::path& out, const std::string& url, const std::string& name,
                         std::time_t mtime, std::size_t files, std::uint64_t total,
                         bool with_template, random_source& rng, std::string* why) {
    auto zip = zip_writer::create(published_dir(out) / url, zip_writer::compression::store, why);
    if (!zip) return false;
    // At least one file keeps the division defined; for example 10003 bytes over 4 files gives
    // 2500 each and 2503 for the first.
    files = std::max<std::size_t>(files, 1);
    std::uint64_t each = total / files;
    std::uint64_t first = each + total % files;
    auto source = filler(rng);
    for (std::size_t i = 0; i < files; ++i) {
        char entry[64];
        // Zero-padded five-digit numbers keep entry names in sorted order up to 99999 parts.
        std::snprintf(entry, sizeof entry, "/src/part_%05zu.f90", i + 1);
        if (!zip->add_file(name + entry, i == 0 ? first : each, mtime, source, why)) return false;
    }
    // The template follows the source parts, and its bytes come on top of total.
    if (with_template && !zip->add_file(name + "/templates/" + name + ".json", template_json(name), mtime, why))
        return false;
    return zip->finish(why);
}

bool write_small_archive(const fs::path& out, const std::string& url, const std::string& name,
                         const std::string& description, std::time_t mtime, std::string* why) {
    auto zip = zip_writer::create(published_dir(out) / url, zip_writer::compression::store, why);
    if (!zip) return false;
    // The module name takes at most the first 20 characters of the package name, followed by _m.
    std::string source = "module " + name.substr(0, std::min<std::size_t>(name.size(), 20)) +
                         "_m\n  implicit none\nend module\n";
    // Fortran names cannot contain '-', so a name like lapack-kit-57 becomes lapack_kit_57.
    std::replace(source.begin(), source.end(), '-', '_');
    return zip->add_file(name + "/README.txt", description + "\n", mtime, why) &&
           zip->add_file(name + "/src/" + name + ".f90", source, mtime, why) && zip->finish(why);
}

std::string url_for(const std::string& name, const json& members) {
    // The version is part of the file name, so the URL is fixed once base_members has drawn it.
    return "package/archives/" + name + "-" + members["version"].get<std::string>() + ".zip";
}

using index_records = nlohmann::ordered_json;

// The closure: node 0 is the root, node i (1..K) is id i+1. Tree edges
// i -> 3i+1..3i+3 reach every node; extra edges go only from inner nodes
// to leaves, so a closure walk that re-expands shared nodes stays linear.
bool is_closure_leaf(std::size_t node, std::size_t k) { return 3 * node + 1 > k; }

std::vector<std::int64_t> closure_dependencies(std::size_t node, std::size_t k,
                                               const std::vector<std::size_t>& leaves, random_source& rng) {
    std::vector<std::int64_t> deps;
    // Children are nodes 3·node+1..3·node+3, capped at k, each stored as node+1. For example, node
    // 1's children 4, 5 and 6 become ids 5, 6 and 7.
    for (std::size_t c = 3 * node + 1; c <= std::min(3 * node + 3, k); ++c)
        deps.push_back(static_cast<std::int64_t>(c) + 1);
    // An inner node gains one extra edge 20% of the time, and only when the drawn leaf has a
    // higher number and is not already a child. Leaves have no children, so these edges cannot
    // form a cycle.
    if (!is_closure_leaf(node, k) && !leaves.empty() && rng.chance(20)) {
        std::size_t leaf = leaves[rng.below(leaves.size())];
        std::int64_t leaf_id = static_cast<std::int64_t>(leaf) + 1;
        if (leaf > node && std::find(deps.begin(), deps.end(), leaf_id) == deps.end())
            deps.push_back(leaf_id);
    }
    return deps;
}

bool write_closure_packages(const fs::path& out, const synth_options& o, random_source& rng,
                            index_records& index, std::string* why) {
    const std::size_t k = o.closure;
    std::vector<std::size_t> leaves;
    // Node 0 is never a candidate leaf, so the root is never anyone's dependency.
    for (std::size_t n = 1; n <= k; ++n)
        if (is_closure_leaf(n, k)) leaves.push_back(n);
    for (std::size_t node = 0; node <= k; ++node) {
        const std::int64_t id = static_cast<std::int64_t>(node) + 1;
        const std::string name =
            node == 0 ? std::string("closure-root") : "closure-dep-" + std::to_string(node);
        json m = base_members(rng, id, name);
        // Every closure package lists both platforms, overriding whatever base_members drew.
        m["platform"] = json::array({"x86", "x64"});
        m["dependencies"] = closure_dependencies(node, k, leaves, rng);
        m["conflicts"] = json::array();
        std::string url = url_for(name, m);
        if (!write_sized_archive(out, url, name, entry_time_for_date(m["date"]), o.files,
                                 o.file_size, /*with_template=*/true, rng, why))
            return false;
        index.push_back(make_index_record(m, url));
    }
    return true;
}

bool write_large_packages(const fs::path& out, const synth_options& o, std::int64_t first_large,
                          random_source& rng, index_records& index, std::string* why) {
    for (std::size_t i = 0; i < o.large; ++i) {
        // Large ids follow the closure directly: K+2 onward when o.closure is K.
        const std::int64_t id = first_large + static_cast<std::int64_t>(i);
        const std::string name = "large-" + std::to_string(i + 1);
        json m = base_members(rng, id, name);
        m["dependencies"] = json::array();
        std::string url = url_for(name, m);
        if (!write_sized_archive(out, url, name, entry_time_for_date(m["date"]), o.files,
                                 o.large_size, /*with_template=*/false, rng, why))
            return false;
        index.push_back(make_index_record(m, url));
    }
    return true;
}

// Dependencies point to higher ids only, so the catalogue has no cycles.
void add_bulk_relations(json& m, std::int64_t id, std::int64_t first_bulk, std::int64_t last_id,
                        random_source& rng) {
    // 90% of catalogue packages get a dependencies array of 0 to 3 entries; the rest have no such
    // member.
    if (!rng.chance(10)) {
        std::vector<std::int64_t> deps;
        std::size_t n = rng.below(4);
        // Targets come from id+1..last_id, so edges point only upward and last_id gets an empty
        // list. For example, id 58 with last_id 60 draws 59 or 60; duplicate draws are dropped, so
        // fewer than n may remain.
        for (std::size_t d = 0; d < n && id < last_id; ++d) {
            std::int64_t dep = id + 1 + static_cast<std::int64_t>(rng.below(
                                            static_cast<std::size_t>(last_id - id)));
            if (std::find(deps.begin(), deps.end(), dep) == deps.end()) deps.push_back(dep);
        }
        m["dependencies"] = deps;
    }
    // 5% of the time a conflict names one earlier catalogue id in first_bulk..id-1; the first
    // catalogue package never gets one.
    if (rng.chance(5) && id > first_bulk)
        m["conflicts"] = json::array(
            {first_bulk + static_cast<std::int64_t>(
                              rng.below(static_cast<std::size_t>(id - first_bulk)))});
}

bool write_bulk_packages(const fs::path& out, std::int64_t first_bulk, std::int64_t last_id,
                         random_source& rng, index_records& index, std::string* why) {
    // When packages equals closure+1+large, first_bulk is last_id+1 and no catalogue package is
    // written.
    for (std::int64_t id = first_bulk; id <= last_id; ++id) {
        const std::string name = std::string(rng.pick(name_stems)) + "-" +
                                 rng.pick(name_suffixes) + "-" + std::to_string(id);
        json m = base_members(rng, id, name);
        add_bulk_relations(m, id, first_bulk, last_id, rng);
        std::string url = url_for(name, m);
        if (!write_small_archive(out, url, name, m["description"].get<std::string>(),
                                 entry_time_for_date(m["date"]), why))
            return false;
        index.push_back(make_index_record(m, url));
    }
    return true;
}

}  // namespace

bool synth_repository(const fs::path& out, const synth_options& o, std::string* why) {
    // For example, closure 12 and large 2 need packages of at least 15: the root, 12 dependencies
    // and 2 large archives.
    if (o.packages < o.closure + 1 + o.large) {
        if (why) *why = "--packages must be at least 1 + --closure + --large";
        return false;
    }
    // One generator for everything, drawn from in id order, so that the
    // same seed gives the same repository.
    random_source rng(o.seed);
    index_records index = index_records::array();
    const std::int64_t first_large = static_cast<std::int64_t>(o.closure) + 2;
    const std::int64_t first_bulk = first_large + static_cast<std::int64_t>(o.large);
    const std::int64_t last_id = static_cast<std::int64_t>(o.packages);
    // The stages run in this order because they share rng and because index must end up in id
    // order.
    if (!write_closure_packages(out, o, rng, index, why) ||
        !write_large_packages(out, o, first_large, rng, index, why) ||
        !write_bulk_packages(out, first_bulk, last_id, rng, index, why))
        return false;

    tool_common::users_table users;
    // The account maps to md5_hex of the email followed by the password.
    users[synth_account_email] =
        tool_common::md5_hex(std::string(synth_account_email) + synth_account_password);
    // write_index reads each archive its records name to add the sha256, so the index is written
    // after every archive exists.
    return write_restricted_list(out, {}, why) && write_users(out, users, why) &&
           write_index(out, index, why);
}

}  // namespace repo_tool
