/*
 * Checks how fileProviderError turns a BridgeError or a std::system_error into the host's
 * fp::Error, and what terminalRefusal builds from a sentence. Two parameterized suites split the
 * bridge errors into those mapped into NSFileProviderErrorDomain with code -1004 and those kept in
 * the bridge's own domain. Each case is named from its error text and index through caseName. The
 * remaining tests pin the code split between payload cases, the pass-through of system errors and
 * the fixed -2010 refusal.
 */
#include "extension/provider/error_mapping.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "extension/bridge/bridge_error.hpp"
#include "tests/support/case_name.hpp"

namespace ostrel {
namespace {

namespace fp = platform::fileprovider;

class UnavailableTest : public ::testing::TestWithParam<BridgeError> {};

TEST_P(UnavailableTest, BecomesServerUnreachableWithTheSentence) {
  const BridgeError& error = GetParam();
  // The whole Error is compared, so domain, code and the bridge's own errorDescription must all
  // match; the sentence is carried over, not replaced by a generic one.
  EXPECT_EQ(fileProviderError(error),
            (fp::Error{"NSFileProviderErrorDomain", -1004, error.errorDescription()}));
}

INSTANTIATE_TEST_SUITE_P(Cases, UnavailableTest,
                         ::testing::Values(BridgeError::appNotRunning(), BridgeError::notSignedIn(),
                                           BridgeError::notReady(), BridgeError::clearingPrevious(),
                                           BridgeError::clearingStuck()),
    [](const auto& test) { return ::ostrel::testing::caseName(test.param.errorDescription(), test.index); });

class PassedOnTest : public ::testing::TestWithParam<BridgeError> {};

TEST_P(PassedOnTest, KeepsItsOwnDomainAndSentence) {
  const BridgeError& error = GetParam();
  fp::Error host = fileProviderError(error);
  EXPECT_EQ(host.domain, "com.ostrel.fileprovider.bridge");
  EXPECT_EQ(host.localizedDescription, error.errorDescription());
  // Only the bridge domain is pinned; the code just has to differ from -1004, so none of these
  // cases collapses into the unavailable mapping.
  EXPECT_NE(host.code, -1004);
}

INSTANTIATE_TEST_SUITE_P(Cases, PassedOnTest,
                         ::testing::Values(BridgeError::http(500, "boom"), BridgeError::malformed("enumerate"),
                                           BridgeError::tooLarge("too big"), BridgeError::refused("no"),
                                           BridgeError::unreachable("cloud"), BridgeError::said("said")),
    [](const auto& test) { return ::ostrel::testing::caseName(test.param.errorDescription(), test.index); });

TEST(FileProviderError, PayloadCasesAreToldApartByCode) {
  // Both errors carry the same text "x", so only the code can tell an HTTP failure from a said
  // one.
  EXPECT_NE(fileProviderError(BridgeError::http(500, "x")).code, fileProviderError(BridgeError::said("x")).code);
}

TEST(FileProviderError, OtherErrorsPassWithTheirCode) {
  fp::Error host = fileProviderError(std::system_error(ENOSPC, std::generic_category(), "write"));
  EXPECT_EQ(host.domain, fp::systemErrorDomain);
  EXPECT_EQ(host.code, ENOSPC);
  // The description's wording is left unchecked; only its presence is required.
  EXPECT_TRUE(host.localizedDescription.has_value());
}

TEST(TerminalRefusal, IsExcludedFromSyncWithTheSentenceEvenWhenEmpty) {
  EXPECT_EQ(terminalRefusal("Nope."), (fp::Error{"NSFileProviderErrorDomain", -2010, "Nope."}));
  // An empty sentence is kept as an empty but present description rather than dropped.
  EXPECT_EQ(terminalRefusal(""), (fp::Error{"NSFileProviderErrorDomain", -2010, ""}));
}

}  // namespace
}  // namespace ostrel
