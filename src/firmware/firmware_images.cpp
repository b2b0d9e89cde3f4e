/*
 * Finds a built-in image, or its identity, by an exact match of the whole hardware revision word,
 * so 0x0103 gets no image rather than the nearest one.
 */
#include "firmware/firmware_images.h"

#include <algorithm>

namespace {

struct image_row {
    std::uint16_t hw_revision;
    firmware_image image;
};

// The image lookup reads this table and the identity lookup reads image_identities, so a new
// revision needs a row in both.
const std::array<image_row, 2> image_table{{
    {HW_REV_1_1, image_hw_1_1},
    {HW_REV_1_2, image_hw_1_2},
}};

} // namespace

std::optional<firmware_image> find_firmware_image(std::uint16_t hw_revision) {
    for (const auto& row : image_table) {
        if (row.hw_revision == hw_revision) {
            return row.image;
        }
    }
    return std::nullopt;
}

const image_identity* find_image_identity(std::uint16_t hw_revision) {
    for (const image_identity& identity : image_identities) {
        if (identity.hw_revision == hw_revision) {
            return &identity;
        }
    }
    return nullptr;
}

bool carries_stand_in_images() {
    return std::ranges::any_of(image_identities,
                               [](const image_identity& image) { return image.stand_in; });
}
