#pragma once
// Compiler and linker flags as words of a command line, and the one rule for
// writing a flag that several packages give only once.
#include <string>
#include <string_view>
#include <vector>

namespace m_compiler_flags {

// The flags of a text, split at blanks and tabs. An option that takes its
// value as the next word ("-l m", "-Xlinker --as-needed", "-I dir") stays
// one flag with that word, so that removing a repeat never separates them.
std::vector<std::string> split_flags(std::string_view text);

// flags with each repeat written once: for a library (-lNAME or "-l NAME")
// its last occurrence, since a static library must follow every library that
// uses it; for anything else its first. Joined by single blanks.
std::string join_without_repeats(const std::vector<std::string>& flags);

// True when text holds a blank, a tab or a line end: a word with one would be
// split in two by a shell's $(...).
bool has_blank(std::string_view text);

// True when a shell acts on a character of text even inside a word: "`",
// "$", ";", "&", "|", "<", ">" or a control character. make's $(shell ...)
// hands its output to the shell of every recipe that uses it, so such a flag
// or folder would run as a command when the user builds. Quotes are left
// alone: -DNAME="x" is common, and a quote alone runs nothing.
bool shell_acts_on(std::string_view text);

}  // namespace m_compiler_flags
