// Shared test fixtures: a temporary BASE_DIR per test, scoped environment
// variables and small file helpers.
#pragma once

#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace velmaro::testing {

// Creates a fresh temporary directory, points BASE_DIR at it for the test and
// removes it afterwards.
class TempBaseDir : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    const std::filesystem::path& dir() const { return dir_; }
    // Writes config.json (raw text) into the base directory.
    void write_config(const std::string& text) const;

  private:
    std::filesystem::path dir_;
};

// Sets (or unsets, with nullopt) an environment variable for a scope.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

std::string read_file(const std::filesystem::path& path);

// The instant of a UTC calendar time on the hour (a mail's INTERNALDATE).
std::time_t utc_time(int year, int month, int day, int hour);
void write_file(const std::filesystem::path& path, const std::string& text);

} // namespace velmaro::testing
