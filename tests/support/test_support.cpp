/*
 * Gives tests a throwaway base directory, scoped environment variables, file helpers and a UTC
 * time builder. TempBaseDir creates its directory in SetUp and deletes it in TearDown.
 */
#include "test_support.h"

#include "core/paths.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velmaro::testing {
namespace fs = std::filesystem;

void TempBaseDir::SetUp() {
    std::string pattern = (fs::temp_directory_path() / "velmaro-test-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    // A failed ASSERT returns from SetUp, leaving dir_ empty and set_base_dir uncalled.
    ASSERT_NE(made, nullptr);
    dir_ = made;
    set_base_dir(dir_);
}

void TempBaseDir::TearDown() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    fs::remove_all(dir_, ec);
}

void TempBaseDir::write_config(const std::string& text) const { write_file(dir_ / "config.json", text); }

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is copied before setenv or unsetenv can overwrite it, so the destructor can
    // restore it.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

std::time_t utc_time(int year, int month, int day, int hour) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    // timegm reads the fields as UTC, not local time; tm counts months from 0 and years from 1900.
    return ::timegm(&tm);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

} // namespace velmaro::testing
