#include "pipeline/selection.h"

namespace morvask {

namespace {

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

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Matches one bracket expression at pattern[p] (just after '['); sets `next` past it.
// A '[' with no closing ']' is an ordinary byte.
bool class_matches(std::string_view pattern, std::size_t p, char c, std::size_t& next, bool& valid) {
    bool negated = false;
    if (p < pattern.size() && (pattern[p] == '!' || pattern[p] == '^')) {
        negated = true;
        ++p;
    }
    bool found = false;
    bool first = true;
    while (p < pattern.size() && (pattern[p] != ']' || first)) {
        first = false;
        const auto low = static_cast<unsigned char>(pattern[p]);
        auto high = low;
        if (p + 2 < pattern.size() && pattern[p + 1] == '-' && pattern[p + 2] != ']') {
            high = static_cast<unsigned char>(pattern[p + 2]);
            p += 2;
        }
        const auto byte = static_cast<unsigned char>(c);
        if (low <= byte && byte <= high) found = true;
        ++p;
    }
    valid = p < pattern.size();
    next = p + 1;
    return found != negated;
}

}  // namespace

bool glob_matches(std::string_view pattern, std::string_view text) {
    // Iterative matching with one backtrack point for the last '*': linear in practice,
    // and never recursive however many stars a pattern holds.
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, star_text = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = ++p;
            star_text = t;
            continue;
        }
        if (p < pattern.size()) {
            if (pattern[p] == '?') {
                ++p;
                ++t;
                continue;
            }
            if (pattern[p] == '[') {
                std::size_t next = 0;
                bool valid = false;
                const bool match = class_matches(pattern, p + 1, text[t], next, valid);
                if (valid && match) {
                    p = next;
                    ++t;
                    continue;
                }
                if (!valid && text[t] == '[') {
                    ++p;
                    ++t;
                    continue;
                }
            } else if (pattern[p] == text[t]) {
                ++p;
                ++t;
                continue;
            }
        }
        if (star == std::string_view::npos) return false;
        p = star;
        t = ++star_text;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

Selection::Selection(const std::vector<std::string>& paths) {
    for (const std::string& given : paths) {
        Pattern pattern;
        pattern.given = given;
        pattern.normal = normalise(given);
        const std::size_t wildcard = pattern.normal.find_first_of("*?[");
        pattern.glob = wildcard != std::string::npos;
        pattern.prefix = pattern.normal.substr(0, wildcard);
        patterns_.push_back(std::move(pattern));
    }
}

bool Selection::selects(std::string_view path) {
    bool selected = false;
    for (Pattern& pattern : patterns_) {
        const bool match = pattern.glob ? glob_matches(pattern.normal, path) : pattern.normal == path;
        if (match) {
            pattern.matched = true;
            selected = true;
        }
    }
    return selected;
}

bool Selection::may_select_below(std::string_view path) const {
    const std::string below = std::string(path) + '/';
    for (const Pattern& pattern : patterns_) {
        if (pattern.glob ? (starts_with(pattern.prefix, below) || starts_with(below, pattern.prefix))
                         : starts_with(pattern.normal, below)) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> Selection::unmatched() const {
    std::vector<std::string> missing;
    for (const Pattern& pattern : patterns_) {
        if (!pattern.matched) missing.push_back(pattern.given);
    }
    return missing;
}

}  // namespace morvask
