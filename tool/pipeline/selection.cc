#include "pipeline/selection.h"

#include <algorithm>

namespace morvask {

namespace {

// Backslashes count as '/', runs of separators collapse to one, and separators at either end are
// dropped: `\a//b\` becomes `a/b`.
std::string normalise(std::string_view path) {
    std::string out;
    for (const char c : path) {
        const bool separator = c == '/' || c == '\\';
        if (separator) {
            if (!out.empty() && out.back() != '/') out += '/';
        } else {
            out += c;
        }
    }
    if (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

// Parses the bracket expression at pattern[p] (just after '[') into `set`; returns the
// index past its ']', or npos when there is no ']' (the '[' is then an ordinary byte).
std::size_t parse_set(std::string_view pattern, std::size_t p, std::bitset<256>& set) {
    // A leading '!' or '^' negates the set. The flip happens only once the closing ']' is found,
    // and a negated set takes '/' too.
    bool negated = false;
    if (p < pattern.size() && (pattern[p] == '!' || pattern[p] == '^')) {
        negated = true;
        ++p;
    }
    // A ']' right after the opening (or after the negation) is a member, not the end: `[]a]` is
    // the set of ']' and 'a'.
    bool first = true;
    while (p < pattern.size() && (pattern[p] != ']' || first)) {
        first = false;
        const auto low = static_cast<unsigned char>(pattern[p]);
        auto high = low;
        // A '-' between two members makes a range; just before ']' it is a member itself. A range
        // written high to low, as `z-a`, adds nothing, since the loop starts past its end.
        if (p + 2 < pattern.size() && pattern[p + 1] == '-' && pattern[p + 2] != ']') {
            high = static_cast<unsigned char>(pattern[p + 2]);
            p += 2;
        }
        for (unsigned byte = low; byte <= high; ++byte) set.set(byte);
        ++p;
    }
    if (p >= pattern.size()) return std::string_view::npos;
    if (negated) set.flip();
    return p + 1;
}

}  // namespace

Glob::Glob(std::string_view pattern) {
    for (std::size_t p = 0; p < pattern.size();) {
        const char c = pattern[p];
        if (c == '*') {
            // Consecutive stars collapse into one token, so `a**b` compiles as `a*b`.
            if (tokens_.empty() || tokens_.back().kind != Token::Kind::Star) tokens_.push_back({Token::Kind::Star, 0, 0});
            ++p;
        } else if (c == '?') {
            tokens_.push_back({Token::Kind::Any, 0, 0});
            ++p;
        } else if (c == '[') {
            std::bitset<256> set;
            const std::size_t next = parse_set(pattern, p + 1, set);
            if (next == std::string_view::npos) {
                // A '[' with no closing ']' is kept as an ordinary byte, and the bytes after it
                // are read as pattern again.
                tokens_.push_back({Token::Kind::Byte, '[', 0});
                ++p;
            } else {
                tokens_.push_back({Token::Kind::Set, 0, static_cast<std::uint32_t>(sets_.size())});
                sets_.push_back(set);
                p = next;
            }
        } else {
            tokens_.push_back({Token::Kind::Byte, static_cast<unsigned char>(c), 0});
            ++p;
        }
    }
    while (leading_ < tokens_.size() && tokens_[leading_].kind != Token::Kind::Star) ++leading_;
    // leading_ counts the tokens before the first star and trailing_ those after the last: `ab*c?`
    // has 2 and 2, and `*x` has 0 and 1.
    if (leading_ == tokens_.size()) return;  // no '*': every match takes all the tokens
    while (tokens_[tokens_.size() - 1 - trailing_].kind != Token::Kind::Star) ++trailing_;
}

// A star takes no single byte here: matches() handles stars itself, and the trees hold none.
bool Glob::token_matches(std::size_t i, unsigned char c) const {
    const Token& token = tokens_[i];
    switch (token.kind) {
        case Token::Kind::Byte:
            return token.byte == c;
        case Token::Kind::Any:
            return true;
        case Token::Kind::Set:
            return sets_[token.set].test(c);
        case Token::Kind::Star:
            break;
    }
    return false;
}

// Bytes and sets compare by value, so globs from different patterns can share a tree edge; '?'
// tokens are alike by kind alone.
bool Glob::same_token(std::size_t i, const Glob& other, std::size_t j) const {
    const Token& a = tokens_[i];
    const Token& b = other.tokens_[j];
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Token::Kind::Byte:
            return a.byte == b.byte;
        case Token::Kind::Set:
            return sets_[a.set] == other.sets_[b.set];
        case Token::Kind::Any:
        case Token::Kind::Star:
            break;
    }
    return true;
}

bool Glob::matches(std::string_view text) const {
    // Iterative matching with one backtrack point, the last '*' met: a star never needs
    // to give back what the one before it took, since each token takes one byte. Never
    // recursive, however many stars a pattern holds.
    const std::size_t count = tokens_.size();
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, star_text = 0;
    while (t < text.size()) {
        if (p < count && tokens_[p].kind == Token::Kind::Star) {
            star = ++p;
            star_text = t;
            continue;
        }
        if (p < count && token_matches(p, static_cast<unsigned char>(text[t]))) {
            ++p;
            ++t;
            continue;
        }
        // On a mismatch, the last star takes one byte more and the tokens after it restart: `*b`
        // on `ab` fails at 'a', then the star takes 'a' and 'b' matches.
        if (star == std::string_view::npos) return false;
        p = star;
        t = ++star_text;
    }
    while (p < count && tokens_[p].kind == Token::Kind::Star) ++p;
    return p == count;
}

bool glob_matches(std::string_view pattern, std::string_view text) { return Glob(pattern).matches(text); }

// Files the glob at the node its leading tokens reach, or with `trailing` its trailing tokens
// taken from the last one back, reusing an edge whose token is the same. Node 0 is the root and
// never a child, so 0 means no edge was found.
void Selection::TokenTree::add(std::uint32_t glob, bool trailing) {
    const Glob& compiled = globs_[glob];
    const std::size_t count = trailing ? compiled.trailing() : compiled.leading();
    std::uint32_t node = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t token = trailing ? compiled.size() - 1 - k : k;
        std::uint32_t next = 0;
        for (const Edge& edge : nodes_[node].edges) {
            if (globs_[edge.glob].same_token(edge.token, compiled, token)) {
                next = edge.child;
                break;
            }
        }
        if (next == 0) {
            next = static_cast<std::uint32_t>(nodes_.size());
            nodes_[node].edges.push_back({glob, static_cast<std::uint32_t>(token), next});
            nodes_.emplace_back();
        }
        node = next;
    }
    // A glob with no tokens on that side sits at the root and is found for every path.
    nodes_[node].globs.push_back(glob);
}

// Reports every glob whose filed tokens fit the start of the text, or its end when `reversed`,
// each token taking one byte; whether the whole glob matches is left to the caller.
template <typename Found>
void Selection::TokenTree::each_taking(std::string_view text, bool reversed, Found found) const {
    // Depth-first; a node's depth is the number of bytes taken to reach it.
    std::vector<std::pair<std::uint32_t, std::size_t>> stack{{0, 0}};
    while (!stack.empty()) {
        const auto [node, depth] = stack.back();
        stack.pop_back();
        for (const std::uint32_t glob : nodes_[node].globs) found(glob);
        if (depth == text.size()) continue;
        const auto c = static_cast<unsigned char>(reversed ? text[text.size() - 1 - depth] : text[depth]);
        for (const Edge& edge : nodes_[node].edges) {
            if (globs_[edge.glob].token_matches(edge.token, c)) stack.emplace_back(edge.child, depth + 1);
        }
    }
}

// Whether a path beginning with `text` could fit some glob's leading tokens: either a glob's node
// is reached, past which its star takes anything, or the text ends while tokens still fit.
bool Selection::TokenTree::meets(std::string_view text) const {
    std::vector<std::pair<std::uint32_t, std::size_t>> stack{{0, 0}};
    while (!stack.empty()) {
        const auto [node, depth] = stack.back();
        stack.pop_back();
        if (!nodes_[node].globs.empty() || depth == text.size()) return true;
        const auto c = static_cast<unsigned char>(text[depth]);
        for (const Edge& edge : nodes_[node].edges) {
            if (globs_[edge.glob].token_matches(edge.token, c)) stack.emplace_back(edge.child, depth + 1);
        }
    }
    return false;
}

std::vector<std::string> double_star_variants(const std::string& pattern) {
    std::vector<std::string> variants{std::string()};
    int occurrences = 0;
    for (std::size_t i = 0; i < pattern.size();) {
        const bool starts_component = i == 0 || pattern[i - 1] == '/';
        if (starts_component && pattern.compare(i, 3, "**/") == 0 && occurrences < 6) {
            ++occurrences;
            const std::size_t count = variants.size();
            for (std::size_t v = 0; v < count; ++v) variants.push_back(variants[v]);  // dropped
            for (std::size_t v = 0; v < count; ++v) variants[v] += "**/";            // kept
            i += 3;
            continue;
        }
        for (std::string& variant : variants) variant += pattern[i];
        ++i;
    }
    return variants;
}

namespace {

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

std::string Selection::folded(std::string_view path) const {
    return ignore_case_ ? lower_ascii(path) : std::string(path);
}

bool Selection::excludes(std::string_view path, bool is_directory) const {
    // A file with no more components than are stripped is excluded: stripping 1 drops `a.txt` but
    // keeps `d/a.txt`.
    if (!is_directory && strip_components_ > 0) {
        const auto components = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1;
        if (components <= strip_components_) return true;
    }
    if (excludes_.empty()) return false;
    const std::string text = folded(path);
    const std::size_t slash = text.rfind('/');
    const std::string_view name =
        slash == std::string::npos ? std::string_view(text) : std::string_view(text).substr(slash + 1);
    for (const Exclude& exclude : excludes_) {
        if (exclude.directories_only && !is_directory) continue;
        for (const Glob& variant : exclude.variants) {
            // A pattern holding '/' is matched against the whole path; any other is matched only
            // against the last component.
            if (variant.matches(exclude.whole_path ? std::string_view(text) : name)) return true;
        }
    }
    return false;
}

Selection::Selection(const std::vector<std::string>& paths, SelectionFilters filters)
    : ignore_case_(filters.ignore_case), strip_components_(filters.strip_components) {
    for (const std::string& given : filters.excludes) {
        const std::string normal = normalise(folded(given));
        if (normal.empty()) continue;
        Exclude exclude;
        for (const std::string& variant : double_star_variants(normal)) exclude.variants.emplace_back(variant);
        exclude.whole_path = normal.find('/') != std::string::npos;
        exclude.directories_only = given.back() == '/' || given.back() == '\\';
        excludes_.push_back(std::move(exclude));
    }
    for (const std::string& given : paths) {
        const auto index = static_cast<std::uint32_t>(patterns_.size());
        Pattern pattern;
        pattern.given = given;
        pattern.normal = normalise(folded(given));
        // With no '*', '?' or '[' the pattern is a plain path, found by exact lookup. Each
        // directory above it goes in above_plain_, so `a/b/c` adds `a` and `a/b`.
        if (pattern.normal.find_first_of("*?[") == std::string::npos) {
            plain_[pattern.normal].push_back(index);
            for (std::size_t slash = pattern.normal.find('/'); slash != std::string::npos;
                 slash = pattern.normal.find('/', slash + 1)) {
                above_plain_.insert(pattern.normal.substr(0, slash));
            }
        } else {
            for (const std::string& variant : double_star_variants(pattern.normal)) {
                const auto glob = static_cast<std::uint32_t>(globs_.size());
                globs_.emplace_back(variant);
                glob_pattern_.push_back(index);
                const Glob& compiled = globs_.back();
                // A glob is filed by its fixed start, or else by its fixed end; one with neither,
                // like `*x*`, is tried on every path. below_ files every glob by its start.
                if (compiled.leading() > 0) {
                    by_start_.add(glob, false);
                } else if (compiled.trailing() > 0) {
                    by_end_.add(glob, true);
                } else {
                    anywhere_.push_back(glob);
                }
                below_.add(glob, false);
            }
        }
        patterns_.push_back(std::move(pattern));
    }
}

// Returns the entry's new selected state, and marks the glob's pattern matched when the glob
// matches the path.
bool Selection::try_glob(std::uint32_t index, std::string_view path, bool selected) {
    Pattern& pattern = patterns_[glob_pattern_[index]];
    // Trying it again would change nothing: the entry is selected, and so was the glob.
    if (selected && pattern.matched) return true;
    if (!globs_[index].matches(path)) return selected;
    pattern.matched = true;
    return true;
}

bool Selection::selects(std::string_view given_path) {
    const std::string folded_path = folded(given_path);
    const std::string_view path = folded_path;
    bool selected = false;
    if (!plain_.empty()) {
        const auto found = plain_.find(std::string(path));
        if (found != plain_.end()) {
            for (const std::uint32_t index : found->second) patterns_[index].matched = true;
            selected = true;
        }
    }
    // Every candidate is tried even once the path is selected, so each pattern that matches it is
    // marked for unmatched().
    by_start_.each_taking(path, false, [&](std::uint32_t glob) { selected = try_glob(glob, path, selected); });
    by_end_.each_taking(path, true, [&](std::uint32_t glob) { selected = try_glob(glob, path, selected); });
    for (const std::uint32_t glob : anywhere_) selected = try_glob(glob, path, selected);
    return selected;
}

bool Selection::may_select_below(std::string_view given_path) const {
    const std::string path = folded(given_path);
    if (above_plain_.count(path) != 0) return true;
    if (globs_.empty()) return false;
    // The appended '/' makes the directory's path the prefix that every path below it starts with.
    return below_.meets(path + '/');
}

std::vector<std::string> Selection::unmatched() const {
    std::vector<std::string> missing;
    for (const Pattern& pattern : patterns_) {
        if (!pattern.matched) missing.push_back(pattern.given);
    }
    return missing;
}

}  // namespace morvask
