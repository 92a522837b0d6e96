#pragma once
// Record comparison for the round-trip targets: the JSON form writes an unset
// text as an empty one, so the two are the same record there.
#include "packages/package_info.h"

namespace fuzz_support {

inline package_info::package with_texts_set(package_info::package p) {
    for (auto* text : {&p.name, &p.description, &p.version, &p.homepage, &p.url})
        if (!*text) *text = std::string();
    return p;
}

}  // namespace fuzz_support
