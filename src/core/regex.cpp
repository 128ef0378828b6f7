#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/regex.h"

#include "core/errors.h"
#include "core/text.h"

#include <memory>
#include <pcre2.h>
#include <stdexcept>

namespace velmaro {

namespace {

pcre2_code* as_code(void* p) { return static_cast<pcre2_code*>(p); }

// Match data is per thread so that one compiled pattern serves all threads.
pcre2_match_data* thread_match_data() {
    struct Holder {
        pcre2_match_data* data = pcre2_match_data_create(64, nullptr);
        ~Holder() { pcre2_match_data_free(data); }
    };
    thread_local Holder holder;
    return holder.data;
}

} // namespace

std::string_view Regex::Match::view(std::string_view subject, std::size_t i) const {
    if (!has(i)) return {};
    return subject.substr(groups[i].first, groups[i].second - groups[i].first);
}

Regex::Regex(std::string_view pattern, unsigned flags) {
    uint32_t options = PCRE2_UTF | PCRE2_UCP;
    if (flags & caseless) options |= PCRE2_CASELESS;
    if (flags & multiline) options |= PCRE2_MULTILINE;
    if (flags & dotall) options |= PCRE2_DOTALL;
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     options, &error, &offset, nullptr);
    if (!code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        throw std::logic_error("bad pattern at " + std::to_string(offset) + ": " +
                               reinterpret_cast<const char*>(message));
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE); // falls back to the interpreter when JIT is off
    code_ = code;
}

Regex::~Regex() { pcre2_code_free(as_code(code_)); }

namespace {

// PCRE2 checks the UTF-8 of the whole subject on every call, which makes a
// loop of searches over one long text quadratic. The subject last found valid
// on this thread is remembered so that searches that go on through it (at a
// later offset) skip the check.
struct CheckedSubject {
    const char* data = nullptr;
    std::size_t size = 0;
};
thread_local CheckedSubject last_checked;

} // namespace

bool Regex::search(std::string_view subject, std::size_t start, Match* match) const {
    if (start > subject.size()) return false;
    uint32_t options = 0;
    if (subject.data() == last_checked.data && subject.size() == last_checked.size && start > 0) {
        // A later offset must still start at a character boundary.
        if (start < subject.size() && (static_cast<unsigned char>(subject[start]) & 0xC0) == 0x80)
            throw ValueError("search offset inside a character");
        options = PCRE2_NO_UTF_CHECK;
    } else if (!is_valid_utf8(subject)) {
        throw ValueError("invalid UTF-8 text");
    } else {
        last_checked = {subject.data(), subject.size()};
        options = PCRE2_NO_UTF_CHECK;
    }
    pcre2_match_data* data = thread_match_data();
    int rc = pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                         start, options, data, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21)
        throw ValueError("invalid UTF-8 text");
    if (rc < 0) throw std::runtime_error("regex match failed: " + std::to_string(rc));
    if (match) {
        uint32_t pairs = 0;
        pcre2_pattern_info(as_code(code_), PCRE2_INFO_CAPTURECOUNT, &pairs);
        ++pairs;
        PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
        uint32_t available = pcre2_get_ovector_count(data);
        match->groups.assign(pairs, {npos, npos});
        for (uint32_t i = 0; i < pairs && i < available && i < static_cast<uint32_t>(rc); ++i) {
            if (ovector[2 * i] == PCRE2_UNSET) continue;
            match->groups[i] = {ovector[2 * i], ovector[2 * i + 1]};
        }
    }
    return true;
}

std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
    std::vector<Match> out;
    std::size_t pos = 0;
    Match m;
    while (pos <= subject.size() && search(subject, pos, &m)) {
        auto [begin, end] = m.groups[0];
        out.push_back(m);
        if (end == begin) {
            // Step over one whole code point after an empty match.
            if (end >= subject.size()) break;
            pos = end + 1;
            while (pos < subject.size() && (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80) ++pos;
        } else {
            pos = end;
        }
    }
    return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
    std::string out;
    std::size_t copied = 0;
    for (const Match& m : find_all(subject)) {
        out.append(subject.substr(copied, m.groups[0].first - copied));
        out.append(replacement);
        copied = m.groups[0].second;
    }
    out.append(subject.substr(copied));
    return out;
}

} // namespace velmaro
