/*
 * Holds the two built-in firmware images to the .bin files in KALD12_FIRMWARE_DIR, and the lookup
 * by hardware revision to returning the matching image or nothing.
 */
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "firmware/firmware_images.h"

namespace {

std::vector<std::uint8_t> file_bytes(const std::string& name) {
    std::ifstream file(std::string(KALD12_FIRMWARE_DIR) + "/" + name, std::ios::binary);
    // A file that cannot be opened gives an empty vector, not an exception, so the size assertions
    // in the test are what report a missing image.
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(firmware_images, are_the_image_files_byte_for_byte) {
    const auto file_1_1 = file_bytes("image_hw_1_1.bin");
    const auto file_1_2 = file_bytes("image_hw_1_2.bin");
    ASSERT_EQ(file_1_1.size(), IMAGE_SIZE);
    ASSERT_EQ(file_1_2.size(), IMAGE_SIZE);
    EXPECT_TRUE(std::ranges::equal(image_hw_1_1, file_1_1));
    EXPECT_TRUE(std::ranges::equal(image_hw_1_2, file_1_2));
    EXPECT_NE(file_1_1, file_1_2);
}

TEST(firmware_images, are_found_for_revisions_1_1_and_1_2) {
    const auto image_1_1 = find_firmware_image(0x0101);
    const auto image_1_2 = find_firmware_image(0x0102);
    ASSERT_TRUE(image_1_1.has_value());
    ASSERT_TRUE(image_1_2.has_value());
    // Equal addresses show that the lookup returns a view of the built-in array and not of a copy.
    EXPECT_EQ(image_1_1->data(), image_hw_1_1.data());
    EXPECT_EQ(image_1_2->data(), image_hw_1_2.data());
    EXPECT_EQ(image_1_1->size(), IMAGE_SIZE);
    EXPECT_EQ(image_1_2->size(), IMAGE_SIZE);
}

TEST(firmware_images, are_not_found_for_any_other_revision) {
    // 0x0201 is 0x0102 with its bytes swapped, and 0x1101 differs from 0x0101 in one high bit, so
    // a lookup that swaps or masks the revision fails.
    for (const std::uint16_t revision : {0x0000, 0x0100, 0x0103, 0x0201, 0x1101, 0xFFFF}) {
        EXPECT_FALSE(find_firmware_image(revision).has_value()) << "revision " << revision;
    }
}

} // namespace
