// The real record file and UTC clock of the platform edge, on the system the tests run on
// (under Wine for the Windows build).
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/record_file.h"
#include "platform/utc_clock.h"

namespace {

// Binary mode hands the bytes over untranslated, so a CR LF in the file would show up in a
// comparison. A file that cannot be opened reads as an empty string, not as an error.
std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Shares its name with the platform's type, so the tests write ::record_file for that one; the
// bare name would mean this fixture. Each test works in a folder named after itself, which keeps
// their files apart.
class record_file : public ::testing::Test {
  protected:
    std::filesystem::path folder;
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        folder = std::filesystem::temp_directory_path() /
                 (std::string("kald12-record-test-") + test->name());
        // A run that ended before TearDown leaves its folder behind, and an old runs.log in it
        // would be appended to and break the exact comparisons.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
};

TEST_F(record_file, is_created_when_opened_and_then_appended_to_never_truncated) {
    const std::string path = (folder / "runs.log").string();
    constexpr std::string_view first = "first record\n";
    constexpr std::string_view second = "second record\n";
    ::record_file file;
    ASSERT_TRUE(open_record_file(path.c_str(), file)) << record_problem();
    EXPECT_TRUE(std::filesystem::exists(path)) << "made at the run's start";
    ASSERT_TRUE(append_record(file, first)) << record_problem();
    EXPECT_EQ(file.handle, -1) << "closed once appended to";
    ASSERT_TRUE(open_record_file(path.c_str(), file)) << record_problem();
    ASSERT_TRUE(append_record(file, second)) << record_problem();
    EXPECT_EQ(contents(path), "first record\nsecond record\n"); // bytes as given: no CR added
    // Opened and closed with no append between, so the comparison below shows what opening alone
    // does to a file that has content.
    ASSERT_TRUE(open_record_file(path.c_str(), file)) << record_problem();
    close_record_file(file);
    EXPECT_EQ(file.handle, -1);
    EXPECT_EQ(contents(path), "first record\nsecond record\n") << "opening truncates nothing";
}

TEST_F(record_file, in_a_missing_folder_cannot_be_opened_and_says_why) {
    // The parent folder exists and only "missing" does not, so the open would succeed if it
    // created folders on the way.
    const std::string path = (folder / "missing" / "runs.log").string();
    ::record_file file;
    EXPECT_FALSE(open_record_file(path.c_str(), file));
    EXPECT_STRNE(record_problem(), "");
    EXPECT_EQ(file.handle, -1);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(utc_clock, tells_the_time_the_c_library_tells_in_utc) {
    // The two readings bracket utc_now(), so the test holds even when a second turns over between
    // the calls.
    const std::time_t before = std::time(nullptr);
    const utc_time now = utc_now();
    const std::time_t after = std::time(nullptr);
    // Back to seconds since 1970 by the civil calendar.
    const std::chrono::year_month_day date{std::chrono::year{now.year},
                                           std::chrono::month{static_cast<unsigned>(now.month)},
                                           std::chrono::day{static_cast<unsigned>(now.day)}};
    // Must hold before the conversion below: a month such as 13 has no defined day count.
    ASSERT_TRUE(date.ok());
    const auto days = std::chrono::sys_days{date}.time_since_epoch().count();
    constexpr long long SECONDS_PER_DAY = 86400;
    // 1970-01-02 01:00:05 gives 1 * 86400 + 3600 + 5 = 90005. The long long factors keep the sum
    // from overflowing 32 bits, which the day product alone would do from day 24856 on, in 2038.
    const long long seconds =
        days * SECONDS_PER_DAY + now.hour * 3600LL + now.minute * 60LL + now.second;
    EXPECT_GE(seconds, static_cast<long long>(before));
    EXPECT_LE(seconds, static_cast<long long>(after));
}

} // namespace
