// The examples of README.md run against the program: each "$ morvask ..." line of a
// ```console block, run in a folder holding a copy of examples/, must print exactly the
// lines that follow it (standard output, then standard error). Commands that need more
// than that folder (a damaged copy, a pipe, several commands) are left to the reader.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

struct Example {
    std::string line;
    std::vector<std::string> args;
    std::string expected;
};

// The words of a command line, with '...' quoting.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> result;
    std::string word;
    bool quoted = false, any = false;
    for (const char c : line) {
        if (c == '\'') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any) result.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any) result.push_back(word);
    return result;
}

// Whether an example can run in a folder holding only the sample archive: one morvask
// command, no pipe or redirection, no archive the folder lacks.
bool runnable(const std::string& command) {
    return command.rfind("morvask ", 0) == 0 && command.find_first_of(";|&>") == std::string::npos &&
           command.find("damaged.vfs") == std::string::npos && command.find("data.vfs") == std::string::npos;
}

// Collects examples from the lines of a block: a "$ morvask ..." line starts one (if it
// can run here), the lines after it are what it prints, up to the next command or the
// block's end (end_block()).
class ExampleCollector {
public:
    void take(const std::string& line) {
        if (line.rfind("$ ", 0) == 0) {
            const std::string command = line.substr(2);
            current_ = nullptr;
            if (runnable(command)) {
                std::vector<std::string> args = words(command);
                args.erase(args.begin());
                examples_.push_back({line, args, {}});
                current_ = &examples_.back();
            }
            return;
        }
        if (current_) current_->expected += line + "\n";
    }
    void end_block() { current_ = nullptr; }
    std::vector<Example> examples() && { return std::move(examples_); }

private:
    std::vector<Example> examples_;
    Example* current_ = nullptr;
};

std::vector<Example> console_examples(const fs::path& file) {
    std::ifstream in(file);
    ExampleCollector collector;
    bool in_block = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("```", 0) == 0) {
            in_block = line == "```console";
            collector.end_block();
            continue;
        }
        if (in_block) collector.take(line);
    }
    return std::move(collector).examples();
}

// A line of the manual as it reads: roff's escapes for '-', '\\' and quotes undone.
std::string unroff(std::string line) {
    const std::pair<const char*, const char*> escapes[] = {{"\\-", "-"}, {"\\(aq", "'"}, {"\\e", "\\"}, {"\\(dq", "\""}};
    for (const auto& [from, to] : escapes) {
        for (std::size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + std::strlen(to))) {
            line.replace(at, std::strlen(from), to);
        }
    }
    return line;
}

// The examples of the manual's EXAMPLES section: each "$ morvask ..." line of a .nf/.fi
// block, with the lines after it up to the next command or the block's end.
std::vector<Example> manual_examples(const fs::path& file) {
    std::ifstream in(file);
    ExampleCollector collector;
    bool in_section = false, in_block = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(".SH ", 0) == 0) in_section = line == ".SH EXAMPLES";
        if (!in_section) continue;
        if (line == ".nf" || line == ".fi") {
            in_block = line == ".nf";
            collector.end_block();
            continue;
        }
        if (in_block) collector.take(unroff(line));
    }
    return std::move(collector).examples();
}

// The manual's examples run against the program, each in a folder of its own holding
// the sample archive, and print what they say.
TEST(Documentation, ManualExamplesPrintWhatTheySay) {
#ifdef _WIN32
    GTEST_SKIP() << "the host's own words differ on Windows";
#endif
    const fs::path sources(MORVASK_SOURCE_DIR);
    const std::vector<Example> examples = manual_examples(sources / "morvask.1");
    EXPECT_GE(examples.size(), 4u) << "the manual's examples were not found";
    for (const Example& example : examples) {
        TempDir place;
        fs::copy_file(sources / "examples" / "sample.vfs", place / "sample.vfs");
        const auto result = testing_support::run_morvask(example.args, place.path());
        EXPECT_EQ(result.output + result.errors, example.expected) << example.line;
        EXPECT_EQ(result.status, 0) << example.line;
    }
}

// The usage errors the manual's DIAGNOSTICS quotes: the bold lines of the block that
// follows "A wrong command line".
std::vector<std::string> manual_usage_errors(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> errors;
    bool in_list = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("A wrong command line", 0) == 0) in_list = true;
        if (!in_list) continue;
        if (line == ".fi") break;
        if (line.rfind(".B \"", 0) == 0 && line.size() > 5) errors.push_back(unroff(line.substr(4, line.size() - 5)));
    }
    return errors;
}

// Each usage error the manual quotes is one the program gives, word for word.
TEST(Documentation, ManualQuotesTheProgramsUsageErrors) {
    const std::vector<std::vector<std::string>> wrong_lines = {
        {"-Z", "a.vfs"}, {"-c", "-k", "new.vfs"}, {"--list=3", "a.vfs"}, {"-C", "", "a.vfs"},
        {"-x", "a.vfs", ""}, {"-j"}, {"-l", "-t", "a.vfs"}, {"-l"}, {"-j0", "a.vfs"},
        {"-c", "--block-size=0", "new.vfs"}, {"-c"}, {"-c", "new.vfs", "path"},
        {"-x", "-k", "--skip-old-files", "a.vfs"}, {"-c", "-"},
    };
    TempDir place;
    std::vector<std::string> given;
    for (const std::vector<std::string>& args : wrong_lines) {
        const auto result = testing_support::run_morvask(args, place.path());
        EXPECT_EQ(result.status, 2) << args.front();
        const std::string first = result.errors.substr(0, result.errors.find('\n'));
        given.push_back(first.rfind("morvask: ", 0) == 0 ? first.substr(9) : first);
    }
    const std::vector<std::string> quoted = manual_usage_errors(fs::path(MORVASK_SOURCE_DIR) / "morvask.1");
    EXPECT_GE(quoted.size(), 4u) << "the manual's usage errors were not found";
    for (const std::string& error : quoted) {
        EXPECT_NE(std::find(given.begin(), given.end(), error), given.end()) << error;
    }
}

TEST(Documentation, ReadmeExamplesPrintWhatTheySay) {
#ifdef _WIN32
    GTEST_SKIP() << "the host's own words differ on Windows";
#endif
    const fs::path sources(MORVASK_SOURCE_DIR);
    TempDir place;
    fs::create_directories(place / "examples");
    fs::copy_file(sources / "examples" / "sample.vfs", place / "examples" / "sample.vfs");
    const std::vector<Example> examples = console_examples(sources / "README.md");
    EXPECT_GE(examples.size(), 8u) << "the README's examples were not found";
    for (const Example& example : examples) {
        const auto result = testing_support::run_morvask(example.args, place.path());
        EXPECT_EQ(result.output + result.errors, example.expected) << example.line;
    }
}

}  // namespace
