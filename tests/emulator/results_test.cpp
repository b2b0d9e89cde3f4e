/*
 * Drives module models in memory through handle_request, then checks the files made from their
 * state: the request log and the flash image. Each test starts its modules, sends them raw request
 * bytes, has the writers put the outcome in the fixture's folder, and reads the file back byte for
 * byte. The flash tests also go the other way, loading a file into a fresh module. The folder
 * exists only while a test runs, so nothing carries over from one test to the next.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module_results.h"

namespace {

using kald12_model::module_mode;

// Command and argument go in low byte first, followed by data_bytes bytes of 0xA5. The length is 4
// + data_bytes, so 16 data bytes make a request of 20, the length the log test expects.
std::vector<std::uint8_t> request(std::uint16_t command, std::uint16_t argument,
                                  std::size_t data_bytes = 0) {
    // Sized at once: g++ 12 at -O3 takes growing a 4-byte vector for a write past its end.
    std::vector<std::uint8_t> bytes(4 + data_bytes, 0xA5);
    bytes[0] = static_cast<std::uint8_t>(command & 0xFF);
    bytes[1] = static_cast<std::uint8_t>(command >> 8);
    bytes[2] = static_cast<std::uint8_t>(argument & 0xFF);
    bytes[3] = static_cast<std::uint8_t>(argument >> 8);
    return bytes;
}

// Binary mode keeps every byte as stored, which the flash comparisons need. A file that can't be
// opened gives an empty string, so the caller's comparison fails instead of throwing.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class module_results : public ::testing::Test {
  protected:
    // The process id keeps test processes that run side by side out of each other's files. Tests
    // within one process share the path and rely on TearDown to empty it.
    std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) /
                                   ("kald12-results-" + std::to_string(::getpid()));
    void SetUp() override { std::filesystem::create_directories(folder); }
    void TearDown() override { std::filesystem::remove_all(folder); }
};

TEST_F(module_results, the_request_log_has_one_line_per_request_by_module) {
    kald12_model::module_settings loader;
    loader.start_mode = module_mode::loader;
    auto first = kald12_model::start_module({});
    auto second = kald12_model::start_module(loader);
    kald12_model::handle_request(first, request(kald12_model::VERSION_COMMAND, 0));
    // One byte is too short for a command word, yet it must still be logged: as command 0x0000,
    // argument 0, length 1.
    kald12_model::handle_request(first, std::vector<std::uint8_t>{0x07});
    kald12_model::handle_request(second, request(kald12_model::DATA_SEND_COMMAND, 4080, 16));
    kald12_model::handle_request(second, request(kald12_model::DATA_WRITE_COMMAND, 39));

    // The number paired with each module becomes the first column of its lines. The list holds
    // pointers, so the modules must outlive it.
    const std::vector<kald12_emu::logged_module> modules{{1, &first}, {2, &second}};
    ASSERT_TRUE(kald12_emu::write_request_log(folder / "requests.log", modules));
    EXPECT_EQ(read_text(folder / "requests.log"), "1 operative version 0 4\n"
                                                  "1 operative 0x0000 0 1\n"
                                                  "2 loader data-send 4080 20\n"
                                                  "2 loader data-write 39 4\n");
}

TEST_F(module_results, the_flash_file_is_the_whole_flash_with_0xff_where_never_written) {
    kald12_model::module_settings loader;
    loader.start_mode = module_mode::loader;
    auto module = kald12_model::start_module(loader);
    kald12_model::handle_request(module, request(kald12_model::DATA_SEND_COMMAND, 0, 60));
    kald12_model::handle_request(module, request(kald12_model::DATA_WRITE_COMMAND, 2));

    ASSERT_TRUE(kald12_emu::write_flash(folder / "flash.bin", module));
    const std::string flash = read_text(folder / "flash.bin");
    // This has to be an ASSERT: substr throws when its start lies past the end, as it would with a
    // file cut short.
    ASSERT_EQ(flash.size(), kald12_model::FLASH_SIZE);
    constexpr std::size_t BLOCK_2 = 2 * kald12_model::BLOCK_BUFFER_SIZE;
    // Only the 60 data bytes reach the flash, at the start of block 2; the request's four leading
    // bytes do not.
    EXPECT_EQ(flash.substr(BLOCK_2, 60), std::string(60, '\xA5'));
    EXPECT_EQ(flash.substr(0, BLOCK_2), std::string(BLOCK_2, '\xFF'));
    // The rest of block 2 counts as never written too: the data send filled only its first 60
    // bytes.
    EXPECT_EQ(flash.substr(BLOCK_2 + 60), std::string(flash.size() - BLOCK_2 - 60, '\xFF'));
}

TEST_F(module_results, a_flash_file_read_back_is_the_flash_written) {
    kald12_model::module_settings loader;
    loader.start_mode = module_mode::loader;
    auto written = kald12_model::start_module(loader);
    kald12_model::handle_request(written, request(kald12_model::DATA_SEND_COMMAND, 100, 60));
    kald12_model::handle_request(written, request(kald12_model::DATA_WRITE_COMMAND, 39));
    ASSERT_TRUE(kald12_emu::write_flash(folder / "flash.bin", written));

    // A fresh module has had no data write, so the 0xA5 bytes can reach its flash only through the
    // file.
    auto read = kald12_model::start_module({});
    ASSERT_TRUE(kald12_emu::read_flash(folder / "flash.bin", read));
    EXPECT_EQ(read.flash, written.flash);
}

TEST_F(module_results, a_flash_file_of_another_size_is_refused_and_changes_nothing) {
    const auto erased = kald12_model::start_module({});
    // One byte too few and one too many pin the accepted size from both sides. The zero content
    // differs from the 0xFF of an unwritten flash, so even a partial load would show.
    for (const std::size_t size : {kald12_model::FLASH_SIZE - 1, kald12_model::FLASH_SIZE + 1}) {
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // read_flash opens the file.
        std::ofstream(folder / "odd.bin", std::ios::binary) << std::string(size, '\0');
        auto module = kald12_model::start_module({});
        EXPECT_FALSE(kald12_emu::read_flash(folder / "odd.bin", module)) << size;
        EXPECT_EQ(module.flash, erased.flash);
    }
    auto module = kald12_model::start_module({});
    EXPECT_FALSE(kald12_emu::read_flash(folder / "missing.bin", module));
}

// The subfolder "missing" is never created, so neither file can be opened. Both writers must
// return false and leave the parent folder uncreated.
TEST_F(module_results, an_unwritable_path_is_reported) {
    const auto module = kald12_model::start_module({});
    const std::vector<kald12_emu::logged_module> modules{{1, &module}};
    EXPECT_FALSE(kald12_emu::write_flash(folder / "missing" / "flash.bin", module));
    EXPECT_FALSE(kald12_emu::write_request_log(folder / "missing" / "requests.log", modules));
}

} // namespace
