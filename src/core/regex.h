// A thin wrapper over PCRE2 for Unicode text: every pattern is compiled with
// UTF and UCP (\w, \d, \b and case-insensitivity cover CJK, full-width digits
// and non-ASCII letters) and JIT-compiled when the platform allows. Compile each
// pattern once (a function-local static) and share it between threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmaro {

class Regex {
  public:
    enum Flags : unsigned { none = 0, caseless = 1, multiline = 2, dotall = 4 };

    // Offsets of one match: groups[0] is the whole match; an unset group has
    // start == npos.
    struct Match {
        std::vector<std::pair<std::size_t, std::size_t>> groups;
        bool has(std::size_t i) const { return i < groups.size() && groups[i].first != npos; }
        std::string_view view(std::string_view subject, std::size_t i = 0) const;
        std::string str(std::string_view subject, std::size_t i = 0) const {
            return std::string(view(subject, i));
        }
    };
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // A bad pattern is a programming error and throws std::logic_error.
    explicit Regex(std::string_view pattern, unsigned flags = none);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // Leftmost match at or after byte offset `start`. The subject must be valid
    // UTF-8; invalid text throws ValueError.
    bool search(std::string_view subject, std::size_t start = 0, Match* match = nullptr) const;
    bool search(std::string_view subject, Match& match) const { return search(subject, 0, &match); }

    // All non-overlapping matches, left to right.
    std::vector<Match> find_all(std::string_view subject) const;

    // Every match replaced by `replacement` taken literally.
    std::string replace_all(std::string_view subject, std::string_view replacement) const;

  private:
    void* code_; // pcre2_code_8*
};

} // namespace velmaro
