// A test fixture base that starts one throwaway server of type T (dovecot,
// aiosmtpd) for its whole test suite. Where T cannot run here, server_ stays
// null and skip_reason_ says why, so that each test can skip.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace velmaro::testing {

template <typename T, typename Base = ::testing::Test> class SuiteServerTest : public Base {
  protected:
    static void SetUpTestSuite() {
        skip_reason_ = T::unavailable_reason();
        if (skip_reason_.empty()) owned_ = std::make_unique<T>();
        server_ = owned_.get();
    }
    static void TearDownTestSuite() {
        server_ = nullptr;
        owned_.reset();
    }

    static inline T* server_ = nullptr;
    static inline std::string skip_reason_;

  private:
    static inline std::unique_ptr<T> owned_;
};

} // namespace velmaro::testing
