/*
 * Checks the package record's conversions against fixed texts: reading JSON from text, files and
 * whole index arrays, writing JSON with blank-padded list entries, the date and four-line texts,
 * and the name comparisons and sort. Most cases are tables of inputs and expected values run in a
 * loop, with the input echoed on failure. The event-driven reader is checked against
 * package_from_json on the parsed document, and a few answers are also spelled out, so a fault
 * shared by both readers still shows.
 */
#include "packages/package_info.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/temp_env.h"

using namespace package_info;

namespace {
package named(const std::string& name) {
    package p;
    // Only the name is set; every other member keeps its default (id 0, date 0-0-0, license -1,
    // texts and lists unset).
    p.name = name;
    return p;
}
// Blank-pads to list_entry_width, the form the record files carry; every caller passes a text of
// at most 40 bytes.
std::string pad40(const std::string& s) { return s + std::string(40 - s.size(), ' '); }
}  // namespace

// A present object turns each missing text into "" rather than unset, while missing lists stay
// unset; this is what separates it from the absent-object record.
TEST(PackageFromJson, OnlyNameGivesEmptyValuesAndUnsetLists) {
    auto p = package_from_json_text(R"({"name":"solo"})");
    EXPECT_EQ(p.name, "solo");
    EXPECT_EQ(p.description, "");
    EXPECT_EQ(p.version, "");
    EXPECT_EQ(p.homepage, "");
    EXPECT_EQ(p.url, "");
    EXPECT_EQ(p.id, 0);
    EXPECT_EQ(p.date, (std::array<std::int32_t, 3>{0, 0, 0}));
    EXPECT_EQ(p.license, -1);
    EXPECT_FALSE(p.tags || p.languages || p.platforms || p.depends || p.conflicts);
}

TEST(PackageFromJson, AbsentObjectAndBadTextLeaveEverythingUnset) {
    // Empty text, non-JSON, an array and a number: none is a JSON object, so each gives the
    // absent-object record.
    for (const char* text : {"", "not json", "[1,2]", "42"}) {
        auto p = package_from_json_text(text);
        EXPECT_FALSE(p.name || p.description || p.version || p.homepage || p.url) << text;
        EXPECT_EQ(p.license, -1) << text;
    }
    EXPECT_FALSE(package_from_json_file("/nonexistent/file.json").name);
}

TEST(PackageFromJson, LicenceReadsTheFirstIntegerItem) {
    // A number is taken as is; a text is read for a leading integer after blanks, ended by a blank
    // or comma: "2 or later" gives 2 and "  -7,x" gives -7. "12abc" gives -1 because the digits
    // run into letters, and 99999999999 gives -1 because it does not fit in 32 bits.
    struct row { const char* json; std::int32_t license; } rows[] = {
        {R"({"license":3})", 3},           {R"({"license":"3"})", 3},
        {R"({"license":"2 or later"})", 2}, {R"({"license":"  -7,x"})", -7},
        {R"({"license":"GPL"})", -1},       {R"({"license":""})", -1},
        {R"({"license":"12abc"})", -1},     {R"({"license":99999999999})", -1},
    };
    for (auto& r : rows) EXPECT_EQ(package_from_json_text(r.json).license, r.license) << r.json;
}

TEST(PackageFromJson, ListEntriesAreCutToFortyWithoutTrailingBlanks) {
    // What the record files carry (blank-padded to 40) and what a server sends
    // (any length) read as the same entries.
    struct row {
        std::string in;
        std::string entry;
    } rows[] = {
        {"num", "num"},
        {pad40("num"), "num"},
        {std::string(50, 't'), std::string(40, 't')},
        {std::string(38, 'a') + "  bcd", std::string(38, 'a')},  // cut at 40, then trimmed
        {"  lead", "  lead"},                                      // leading blanks belong to the entry
        {std::string(40, ' '), ""},
    };
    for (const auto& r : rows) {
        // The entries hold no quote or backslash, so plain concatenation makes valid JSON.
        // "platform":[] must give a set but empty list, unlike a missing key.
        auto p = package_from_json_text(R"({"tags":[")" + r.in + R"("], "platform":[]})");
        ASSERT_TRUE(p.tags) << r.in;
        EXPECT_EQ(*p.tags, std::vector<std::string>{r.entry}) << r.in;
        ASSERT_TRUE(p.platforms);
        EXPECT_TRUE(p.platforms->empty());
    }
}

TEST(PackageToJson, ListEntriesAreWrittenPaddedToFortyAndReadBackUnpadded) {
    // The record files have always carried the padding: a record read from
    // one writes back the same bytes.
    const std::string file_text = R"({"name":"","description":"","version":"","homepage":"","url":"",)"
                                  R"("_id":3,"date":[0,0,0],"license":-1,"tags":[")" + pad40("linear algebra") +
                                  R"(",")" + std::string(40, ' ') + R"("],"platform":[")" + pad40("x64") +
                                  R"("],"languages":[")" + pad40("Fortran") + R"("]})";
    const auto p = package_from_json_text(file_text);
    EXPECT_EQ(p.tags, (std::vector<std::string>{"linear algebra", ""}));
    EXPECT_EQ(p.platforms, std::vector<std::string>{"x64"});
    EXPECT_EQ(p.languages, std::vector<std::string>{"Fortran"});
    EXPECT_EQ(package_to_json(p), file_text);
}

TEST(PackageToJson, MembersInOrderAndOnlySetLists) {
    package p = named("mathkit");
    p.description = "Linear algebra";
    p.version = "1.2.0";
    p.id = 42;
    p.date = {2023, 5, 9};
    p.license = 3;
    p.platforms = std::vector<std::string>{"x64"};
    p.depends = std::vector<std::int32_t>{7, 9};
    // Unset homepage and url are written as "", while the unset lists (tags, languages, conflicts)
    // and the unset digest are left out entirely.
    EXPECT_EQ(package_to_json(p),
              R"({"name":"mathkit","description":"Linear algebra","version":"1.2.0","homepage":"","url":"",)"
              R"("_id":42,"date":[2023,5,9],"license":3,"platform":[")" + pad40("x64") +
                  R"("],"dependencies":[7,9]})");

    package empty_tags;
    // A set but empty list is written as [], so set-and-empty and unset stay distinct.
    empty_tags.tags = std::vector<std::string>{};
    const auto text = package_to_json(empty_tags);
    EXPECT_NE(text.find(R"("tags":[])"), std::string::npos);
    EXPECT_EQ(text.find("platform"), std::string::npos);
    EXPECT_EQ(text.find("languages"), std::string::npos);
}

TEST(PackageToJson, RoundTripGivesAnEqualRecord) {
    package p = named("roundtrip");
    // Escaped quote, backslash and a two-byte UTF-8 letter must survive writing and reading.
    p.description = "with \"quotes\" and \\ and \xc3\xa9";
    p.version = "2.0-rc1";
    p.homepage = "https://example.com/";
    p.url = "package/archives/roundtrip.zip";
    p.id = 123456;
    p.date = {2024, 12, 31};
    p.license = -1;
    p.tags = std::vector<std::string>{"a", "b"};
    p.languages = std::vector<std::string>{"Fortran"};
    p.platforms = std::vector<std::string>{};
    p.depends = std::vector<std::int32_t>{};
    p.conflicts = std::vector<std::int32_t>{1, -5};
    // The defaulted operator== also compares the base members id, date and version, and the unset
    // digest must stay unset.
    EXPECT_EQ(package_from_json_text(package_to_json(p)), p);

    package unset_texts;  // unset texts come back as empty texts
    auto back = package_from_json_text(package_to_json(unset_texts));
    // This is why the record above sets every text: unset and "" do not survive a round trip as
    // distinct values.
    EXPECT_EQ(back.name, "");
    EXPECT_EQ(back.url, "");
}

// The archive digest passes through the record file untouched (case and
// malformed values included): judging it is the installer's job, and a
// refresh must not drop it.
TEST(PackageToJson, Sha256IsKeptOnlyWhenTheRecordHasIt) {
    const std::string digest(64, 'A');
    const struct { const char* what; std::string json; std::optional<std::string> expected; } rows[] = {
        {"upper-case digest", R"({"name":"v","sha256":")" + digest + R"("})", digest},
        {"malformed digest", R"({"name":"v","sha256":"xyz"})", "xyz"},
        {"number", R"({"name":"v","sha256":12})", "12"},
        {"no member", R"({"name":"v"})", std::nullopt},
    };
    for (const auto& r : rows) {
        const package p = package_from_json_text(r.json);
        EXPECT_EQ(p.sha256, r.expected) << r.what;
        const std::string written = package_to_json(p);
        EXPECT_EQ(package_from_json_text(written).sha256, r.expected) << r.what;
        // The member is written exactly when the record holds a digest.
        EXPECT_EQ(written.find("sha256") != std::string::npos, r.expected.has_value()) << r.what;
    }
}

TEST(PackageFromJsonFile, ReadsARecordFile) {
    testing_support::scoped_temp_dir dir;
    const auto path = (dir.path() / "7.json").string();
    // A leading blank and a trailing CRLF around the object are accepted.
    testing_support::write_file(path, " {\"name\":\"file\",\"_id\":7}\r\n");
    auto p = package_from_json_file(path);
    EXPECT_EQ(p.name, "file");
    EXPECT_EQ(p.id, 7);
}

TEST(PackageDateString, FixedColumnsWithAsterisksWhenTooWide) {
    struct row { std::array<std::int32_t, 3> date; const char* text; } rows[] = {
        {{2023, 5, 9}, "2023-05-09"},  {{2024, 12, 1}, "2024-12-01"}, {{0, 0, 0}, "   0-00-00"},
        {{10000, 1, 1}, "****-01-01"}, {{-999, 1, 1}, "-999-01-01"}, {{2024, 100, -1}, "2024-**-**"},
    };
    for (auto& r : rows) {
        bare_package b;
        b.date = r.date;
        EXPECT_EQ(package_date_string(b), r.text);
        // The member function must give the same fixed width of 10.
        EXPECT_EQ(b.package_date_string().size(), 10u);
    }
}

TEST(PackageToMultilineString, FourLines) {
    package p = named("x");
    // Trailing blanks are trimmed, so "1.0  " shows as "1.0".
    p.version = "1.0  ";
    p.date = {2023, 5, 9};
    p.description = "Does things";
    EXPECT_EQ(package_to_multiline_string(p),
              "Version: 1.0\nUpdated on: 2023-05-09\nDescription: Does things\nPlatforms:");
    p.platforms = std::vector<std::string>{"x86", "x64"};
    EXPECT_EQ(package_to_multiline_string(p),
              "Version: 1.0\nUpdated on: 2023-05-09\nDescription: Does things\nPlatforms: x86 x64");
    p.description = std::string(3000, 'd');
    // The whole text, not just the description, is cut to 2048 bytes.
    EXPECT_EQ(package_to_multiline_string(p).size(), 2048u);
}

TEST(PackageToMultilineString, CutAt2048WithoutSplittingACharacter) {
    package p = named("x");
    p.version = "1.0";
    p.date = {2023, 5, 9};
    // head is 49 bytes. For the two-byte letter with shift 1: 49 + 1998 'd' bytes = 2047, and the
    // letter would end at 2049, so it is dropped whole and the text is 2047 bytes ending in 'd'.
    const std::size_t head = std::string("Version: 1.0\nUpdated on: 2023-05-09\nDescription: ").size();
    for (const std::string c : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
        // The character starts `shift` bytes before the limit, so it does not fit.
        for (std::size_t shift = 1; shift < c.size(); ++shift) {
            p.description = std::string(2048 - head - shift, 'd') + c + "tail";
            const std::string text = package_to_multiline_string(p);
            EXPECT_EQ(text.size(), 2048 - shift) << c.size() << "-byte character, " << shift << " byte(s) in";
            EXPECT_EQ(text.back(), 'd');
        }
        // One that ends exactly at the limit stays.
        p.description = std::string(2048 - head - c.size(), 'd') + c + "tail";
        EXPECT_TRUE(package_to_multiline_string(p).ends_with(c));
    }
}

TEST(PackageCompare, ByFoldedNameOnly) {
    struct row { const char* a; const char* b; bool lt; bool gt; } rows[] = {
        {"abc", "ABC", false, false}, {"alpha", "Zeta", true, false}, {"a_b", "ab", true, false},
        {"abc ", "abc", false, false}, {"ab", "abc", true, false},     {"\xC9", "e", false, true},
    };
    for (auto& r : rows) {
        EXPECT_EQ(package_lt(named(r.a), named(r.b)), r.lt) << r.a << " < " << r.b;
        EXPECT_EQ(package_gt(named(r.a), named(r.b)), r.gt) << r.a << " > " << r.b;
    }
}

TEST(SortAlphabetically, StableAndCaseBlind) {
    std::vector<package> pkgs = {named("b"), named("A"), named("a"), named("Zeta"), named("alpha")};
    // The ids tell apart "A" and "a", which compare equal, so the check below can see that the
    // sort kept them in their original order.
    pkgs[1].id = 1;
    pkgs[2].id = 2;
    sort_alphabetically(pkgs);
    std::vector<std::string> names;
    for (auto& p : pkgs) names.push_back(*p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "alpha", "b", "Zeta"}));
    EXPECT_EQ(pkgs[0].id, 1);  // equal names keep their order
    std::vector<package> none;
    sort_alphabetically(none);
    EXPECT_TRUE(none.empty());
}

TEST(PackageFromJson, DeeplyNestedValuesDoNotCrash) {
    // 100000 nesting levels: the name before them and the tag after them must still be read, and
    // each too-deep value gives "".
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    auto p = package_from_json_text(R"({"name":"deep","description":)" + deep + R"(,"tags":[)" + deep + "]}");
    EXPECT_EQ(p.name, "deep");
    EXPECT_EQ(p.description, "");
    ASSERT_TRUE(p.tags);
    EXPECT_EQ((*p.tags)[0], "");
    // Shallow structures still come out as their text.
    EXPECT_EQ(package_from_json_text(R"({"description":[1,[2]]})").description, "[1,[2]]");
}

TEST(PackageFromJson, ListEntriesAreNotCutInsideAUtf8Character) {
    // 39 letters then a two-byte letter: cutting at 40 bytes would split it.
    const std::string tag = std::string(39, 'a') + "\xc3\xa9" + "tail";
    auto p = package_from_json_text(R"({"tags":[")" + tag + R"("]})");
    ASSERT_TRUE(p.tags);
    EXPECT_EQ((*p.tags)[0], std::string(39, 'a'));
    EXPECT_EQ(package_from_json_text(package_to_json(p)), p);  // reads back the same
}

// Records read from parser events, with or without only some members, must
// be the records the parsed document gives, for objects as odd as a server or
// a damaged disk can make them.
TEST(PackageFromJson, ReadWithoutADocumentAsFromTheParsedOne) {
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    // Cases, in order: escapes and a surrogate pair, multi-byte text, empty object, id only,
    // non-text values, duplicate keys, numbers given as text, fractional and mixed items, list
    // items of every type, decoy keys inside nested values, a deep value before a member, and a
    // license list with a digest.
    const std::vector<std::string> objects = {
        R"({"name":"esc\"ape\\d\n\t\u00e9\ud83d\ude00","version":"1\/2","description":"a\u0000b"})",
        R"({"name":"Grüße – 数学","description":"∑ ✓","platform":["x86","Überall-ganz-lange-Plattform-mit-Umlauten-ä"]})",
        R"({})",
        R"({"_id":5})",
        R"({"name":5,"version":1.50,"description":null,"homepage":true,"url":{"a":[1,{"b":2}]},"sha256":["x"]})",
        R"({"name":"first","name":"second","date":[2020,1,2],"date":[2021],"tags":["a"],"tags":"none"})",
        R"({"date":"2020","_id":"12","license":"2 or later"})",
        R"({"date":[2020.7,"5"," 6 ",{}],"_id":-3.9,"license":3.0})",
        R"({"tags":["a",1,null,[2],{"k":"v"}],"platform":"x64","languages":[],"dependencies":[1,"2",2.9,"x",4294967296,-3],"conflicts":{}})",
        R"({"extra":{"name":"inner","date":[1,1,1]},"name":"outer","more":[{"version":"no"}]})",
        R"({"name":)" + deep + R"(,"version":"after the deep one"})",
        R"({"license":[1],"sha256":"ab12"})",
    };
    namespace m = members;
    for (const auto& text : objects) {
        const auto parsed = nlohmann::json::parse(text);
        const package expected = package_from_json(&parsed);
        EXPECT_EQ(package_from_json_text(text), expected) << text;
        // Only some members: those are as above, the others as in an absent object.
        const package listed = package_from_json_text(text, m::name | m::version | m::date);
        EXPECT_EQ(listed.name, expected.name) << text;
        EXPECT_EQ(listed.version, expected.version) << text;
        EXPECT_EQ(listed.date, expected.date) << text;
        EXPECT_FALSE(listed.description || listed.tags || listed.depends) << text;
        // Asked for the name alone, reading stops at the first one: only a
        // key given twice (which the client never writes) shows it.
        if (text != objects[5]) {
            EXPECT_EQ(package_from_json_text(text, m::name).name, expected.name) << text;
        }
    }
    // A full read keeps the last duplicate ("second"), but reading that stops at the first name
    // gives "first".
    EXPECT_EQ(package_from_json_text(objects[5], m::name).name, "first");
    // The same objects as one index, with elements that are no objects.
    std::string index = "[";
    std::vector<package> expected;
    for (const auto& text : objects) {
        index += text + ",";
        const auto parsed = nlohmann::json::parse(text);
        expected.push_back(package_from_json(&parsed));
    }
    // The number, the text, null and the nested array are no objects, so each gives a default
    // record (the four pushed below). The nested name is not read.
    index += R"(3,"text",null,[{"name":"nested"}],{"name":"last"}])";
    for (int k = 0; k < 4; ++k) expected.push_back(package{});
    expected.push_back(package_from_json_text(R"({"name":"last"})"));
    // The array reader must equal package_from_json applied to each element.
    EXPECT_EQ(packages_from_json_array(index), expected);

    // A few answers spelled out, so that both readers cannot drift together.
    EXPECT_EQ(package_from_json_text(objects[0]).name, "esc\"ape\\d\n\t\xc3\xa9\xf0\x9f\x98\x80");
    const auto odd = package_from_json_text(objects[4]);
    EXPECT_EQ(odd.name, "5");
    // Non-text values become their compact JSON text: 5 as "5", 1.50 as "1.5", and an object
    // verbatim.
    EXPECT_EQ(odd.version, "1.5");
    EXPECT_EQ(odd.url, R"({"a":[1,{"b":2}]})");
    const auto twice = package_from_json_text(objects[5]);
    EXPECT_EQ(twice.name, "second");
    // The last date, [2021], fills only the year; the last tags value, "none", is no array, so
    // tags stay unset.
    EXPECT_EQ(twice.date, (std::array<std::int32_t, 3>{2021, 0, 0}));
    EXPECT_FALSE(twice.tags);
    EXPECT_EQ(package_from_json_text(objects[9]).name, "outer");
    // The name too deep to render gives "", yet the version after it is still read.
    EXPECT_EQ(package_from_json_text(objects[10]).name, "");
    EXPECT_EQ(package_from_json_text(objects[10]).version, "after the deep one");
}

TEST(PackageFromJson, OnlyAWholeArrayIsAnIndexAndABrokenRecordGivesNothing) {
    // Each case fails to be exactly one JSON array: empty text, an object, an unclosed array, two
    // arrays, trailing text, a string, and invalid UTF-8 inside an element.
    for (const char* text : {"", "{}", "[1,2", "[] []", "[{\"name\":\"a\"}] x", "\"[]\"", "[{\"name\":\"\xff\"}]"})
        EXPECT_FALSE(packages_from_json_array(text)) << text;
    EXPECT_EQ(packages_from_json_array("[]"), std::vector<package>{});
    // Broken before the members asked for: the absent-object record.
    EXPECT_FALSE(package_from_json_text(R"({"name":"a",)", members::name | members::version).name);
    EXPECT_FALSE(package_from_json_text(R"({"name":"a"} trailing)").name);
}
