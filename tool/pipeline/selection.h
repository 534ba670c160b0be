// Selection: which entries the user asked for, by the paths after the archive's name.
//
// A plain path selects the entry of that path, and with a directory everything below
// it; either separator may be used, and runs of them count as one. A path containing
// '*', '?' or '[' is a glob matched against whole '/'-joined paths ('*' also matches
// '/'). No path at all selects everything. Each path remembers whether it matched, so
// that the ones that matched nothing can be reported.
//
// An archive may hold hundreds of thousands of entries and a command line thousands of
// paths, so an entry is not compared with every path: plain paths are found in a hash
// table, and a glob is tried only on entries whose first bytes its tokens before the
// first '*' take (or, for a glob that begins with '*', whose last bytes its tokens after
// the last '*' take), found by walking the entry's path through a tree of those tokens.
// Globs are compiled once, runs of '*' made one. Only globs that begin and end with '*'
// are tried on every entry, and only until they have matched once.
//
// "**/" at the start of a component also matches no folder at all: such a glob is
// compiled once with each "**/" kept and once dropped.
//
// An exclude pattern leaves out every entry it matches, and with a directory
// everything below it, whatever selected them. A pattern without a separator is matched
// against each entry's name at any depth ("Thumbs.db", "*~"); one with a separator
// against the whole path ("maps/**/*.bak"); a trailing separator matches directories
// only (".git/"). With ignore_case, paths and patterns match whatever the case of their
// ASCII letters.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace morvask {

// A glob compiled: '*' any run of bytes, '?' any one byte, "[...]" one byte of a set
// with ranges, negated by a leading '!' or '^'; a '[' without its ']' is an ordinary
// byte. Runs of '*' count as one. Every other token stands for exactly one byte.
class Glob {
public:
    explicit Glob(std::string_view pattern);

    // Whether `text` matches the whole glob.
    bool matches(std::string_view text) const;

    // The tokens before the first '*' (all of them when there is none), which every
    // match begins with, and those after the last '*', which every match ends with.
    std::size_t leading() const { return leading_; }
    std::size_t trailing() const { return trailing_; }
    std::size_t size() const { return tokens_.size(); }
    // Whether token `i` (not a '*') takes the byte `c`; whether it is the same as token
    // `j` of `other`.
    bool token_matches(std::size_t i, unsigned char c) const;
    bool same_token(std::size_t i, const Glob& other, std::size_t j) const;

private:
    struct Token {
        enum class Kind : std::uint8_t { Byte, Any, Star, Set };
        Kind kind;
        unsigned char byte;  // Byte
        std::uint32_t set;   // Set: index in sets_
    };

    std::vector<Token> tokens_;
    std::vector<std::bitset<256>> sets_;
    std::size_t leading_ = 0;
    std::size_t trailing_ = 0;
};

// Whether `text` matches the glob `pattern` as a whole (see Glob).
bool glob_matches(std::string_view pattern, std::string_view text);

struct SelectionFilters {
    std::vector<std::string> excludes;   // patterns as given
    bool ignore_case = false;
    // Files with no more than this many path components are left out: what
    // --strip-components would leave without a name.
    unsigned strip_components = 0;
};

// `pattern` with each "**/" that begins a component both kept and dropped, so that it
// also matches no folder at all: "**/a" gives "**/a" and "a". At most 2^6 variants:
// occurrences past the sixth are kept only.
std::vector<std::string> double_star_variants(const std::string& pattern);

class Selection {
public:
    Selection() = default;
    explicit Selection(const std::vector<std::string>& paths, SelectionFilters filters = {});
    Selection(const Selection&) = delete;  // its trees refer to its globs
    Selection& operator=(const Selection&) = delete;

    // No path given and no filter: every entry, with nothing to check.
    bool selects_everything() const { return patterns_.empty() && excludes_.empty() && strip_components_ == 0; }
    // No path given: every entry the filters leave.
    bool selects_every_path() const { return patterns_.empty(); }

    // Whether the entry at `path` is left out by a filter (and with a directory,
    // everything below it).
    bool excludes(std::string_view path, bool is_directory) const;

    // Whether the entry at `path` is selected by one of the paths (not counting a
    // selected directory above it, which the caller knows).
    bool selects(std::string_view path);

    // Whether an entry below the directory `path` could be selected.
    bool may_select_below(std::string_view path) const;

    // The paths, as the user gave them, that selected nothing.
    std::vector<std::string> unmatched() const;

private:
    // The leading (or, read backwards, the trailing) tokens of globs, one per level:
    // walking a path through it meets every glob whose tokens take the path's first (or
    // last) bytes. A node lies at one depth, so a walk visits each node at most once.
    class TokenTree {
    public:
        explicit TokenTree(const std::vector<Glob>& globs) : globs_(globs) {}
        // Adds glob `glob` by its leading tokens, or by its trailing ones read backwards.
        void add(std::uint32_t glob, bool trailing);
        // Calls `found(glob)` for each glob whose tokens take the first bytes of `text`
        // (the last ones, read backwards, if `reversed`).
        template <typename Found>
        void each_taking(std::string_view text, bool reversed, Found found) const;
        // Whether some glob's tokens take the first bytes of `text`, or take all of
        // `text` and more.
        bool meets(std::string_view text) const;

    private:
        struct Edge {
            std::uint32_t glob;   // whose token it is
            std::uint32_t token;
            std::uint32_t child;
        };
        struct Node {
            std::vector<Edge> edges;
            std::vector<std::uint32_t> globs;  // whose tokens end here
        };
        const std::vector<Glob>& globs_;
        std::vector<Node> nodes_{Node{}};
    };

    struct Pattern {
        std::string given;
        std::string normal;  // separators as '/', none leading, trailing or doubled
        bool matched = false;
    };
    // Tries glob `index` on `path` and marks its pattern matched if it matches; a glob
    // already matched is not tried again once `selected` is known. Returns `selected`,
    // or whether the glob matched.
    bool try_glob(std::uint32_t index, std::string_view path, bool selected);

    std::vector<Pattern> patterns_;
    // Plain paths: by path, the patterns that give it; every directory above one.
    std::unordered_map<std::string, std::vector<std::uint32_t>> plain_;
    std::unordered_set<std::string> above_plain_;
    // Globs, each with the index of its pattern, and where each is found: by its
    // leading tokens, or if it begins with '*' by its trailing ones, or else anywhere.
    std::vector<Glob> globs_;
    std::vector<std::uint32_t> glob_pattern_;
    TokenTree by_start_{globs_};
    TokenTree by_end_{globs_};
    std::vector<std::uint32_t> anywhere_;
    TokenTree below_{globs_};  // every glob by its leading tokens, for may_select_below

    struct Exclude {
        std::vector<Glob> variants;
        bool whole_path = false;  // has a separator: matched against the whole path
        bool directories_only = false;
    };
    // `path` as patterns see it: lower-cased with ignore_case.
    std::string folded(std::string_view path) const;

    std::vector<Exclude> excludes_;
    bool ignore_case_ = false;
    unsigned strip_components_ = 0;
};

}  // namespace morvask
