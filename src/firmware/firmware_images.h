// The firmware the program installs: one built-in image per supported hardware revision, held
// as read-only data and sent as stored. The images are enciphered for the module's loader; the
// program never looks into them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

constexpr std::size_t IMAGE_SIZE = 163840;

// Hardware revision words: major number in the high byte, minor in the low byte.
constexpr std::uint16_t HW_REV_1_1 = 0x0101;
constexpr std::uint16_t HW_REV_1_2 = 0x0102;

// A read-only view of one built-in image: its first byte and its size.
using firmware_image = std::span<const std::uint8_t, IMAGE_SIZE>;

extern const std::array<std::uint8_t, IMAGE_SIZE> image_hw_1_1;
extern const std::array<std::uint8_t, IMAGE_SIZE> image_hw_1_2;

// What the build knows of each image: its revision, its SHA-256 (worked out when the build was
// configured) and whether it is one of the stand-ins committed for trying and testing.
struct image_identity {
    std::uint16_t hw_revision;
    const char* sha256; // 64 lower-case hexadecimal digits
    bool stand_in;
};
extern const std::array<image_identity, 2> image_identities;

// The identity of the image for a hardware revision word, or null for a revision without one.
const image_identity* find_image_identity(std::uint16_t hw_revision);

// True when the build carries a stand-in for any image: it must not go near a real module.
bool carries_stand_in_images();
// What such a build says at the start of an update, without a line end.
constexpr const char* STAND_IN_WARNING = "kald12-update: this build carries stand-in images, not "
                                         "real firmware: for trying and testing only";

// The image for a hardware revision word, or nothing for a revision without one (0 included).
std::optional<firmware_image> find_firmware_image(std::uint16_t hw_revision);
