// Selection: which entries the user asked for, by the paths after the archive's name.
//
// A plain path selects the entry of that path, and with a directory everything below
// it; either separator may be used, and runs of them count as one. A path containing
// '*', '?' or '[' is a glob matched against whole '/'-joined paths ('*' also matches
// '/'). No path at all selects everything. Each path remembers whether it matched, so
// that the ones that matched nothing can be reported.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvask {

class Selection {
public:
    Selection() = default;
    explicit Selection(const std::vector<std::string>& paths);

    bool selects_everything() const { return patterns_.empty(); }

    // Whether the entry at `path` is selected by one of the paths (not counting a
    // selected directory above it, which the caller knows).
    bool selects(std::string_view path);

    // Whether an entry below the directory `path` could be selected.
    bool may_select_below(std::string_view path) const;

    // The paths, as the user gave them, that selected nothing.
    std::vector<std::string> unmatched() const;

private:
    struct Pattern {
        std::string given;
        std::string normal;   // separators as '/', none leading, trailing or doubled
        bool glob = false;
        std::string prefix;   // the literal part before the first wildcard
        bool matched = false;
    };
    std::vector<Pattern> patterns_;
};

// Whether `text` matches the glob `pattern` as a whole: '*' any run of bytes, '?' any
// one byte, "[...]" one byte of a set with ranges, negated by a leading '!' or '^'.
bool glob_matches(std::string_view pattern, std::string_view text);

}  // namespace morvask
