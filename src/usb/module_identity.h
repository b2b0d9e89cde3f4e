// How the module shows itself on the bus, in its application firmware and in its loader alike.
// The udev rule that grants access to it is generated from these two lines.
#pragma once

#include <cstdint>

constexpr std::uint16_t VENDOR_ID = 0x04D8;
constexpr std::uint16_t PRODUCT_ID = 0x3101;
constexpr int USB_CONFIGURATION = 1;
constexpr int USB_INTERFACE = 0;
