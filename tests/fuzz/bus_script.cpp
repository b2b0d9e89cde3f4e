/*
 * Turns a fuzzer's bytes into a complete run: the command line, the devices on the bus, their
 * timing, the libusb calls that fail and the scripted transfers. Bytes at fixed places set up the
 * scene, and those from TRANSFERS_FROM on become transfer entries. Bytes that are absent read as
 * 0, so an input of any length gives a run. The small helpers build one device or one fault each,
 * and read_fuzz_input puts them together in the order in which the devices are listed.
 */
#include "bus_script.h"

#include <array>

#include <libusb.h>

namespace bus_fuzzing {
namespace {

using fake_usb::plugged_device;

constexpr std::uint16_t OTHER_PRODUCT =
    0x3102; // the same maker's, so that only the product differs
// The bystander shares this port with the module; the other devices have ports of their own.
constexpr std::uint8_t MODULE_PORT = 1;
constexpr std::uint8_t SECOND_PORT = 2;
constexpr std::uint8_t BEFORE_PORT = 3;
// Differs from the addresses given below: 3 for the device listed first, 5 for the module and 20
// for the second one.
constexpr std::uint8_t BYSTANDER_ADDRESS = 40;
// The kinds of fault_kind, none included.
constexpr int FAULT_KINDS = static_cast<int>(kald12_model::fault_kind::short_write) + 1;

std::uint8_t byte_at(std::span<const std::uint8_t> input, std::size_t index) {
    return index < input.size() ? input[index] : 0;
}

plugged_device placed(plugged_device device, std::uint8_t address, std::uint8_t port,
                      bool ports_unreadable) {
    device.address = address;
    device.ports = {port};
    // Unreadable ports are modelled as an empty port list, so the device can then be told only by
    // its address and descriptor.
    if (ports_unreadable) {
        device.ports.clear();
    }
    return device;
}

plugged_device other_product(std::uint8_t address, std::uint8_t port, bool ports_unreadable) {
    plugged_device device = placed({}, address, port, ports_unreadable);
    device.product = OTHER_PRODUCT;
    return device;
}

plugged_device second_module(std::uint8_t layout, std::uint8_t address, std::uint8_t port,
                             bool ports_unreadable) {
    plugged_device device = placed({}, address, port, ports_unreadable);
    device.module.start_mode = (layout & SECOND_MODULE_IN_LOADER) != 0
                                   ? kald12_model::module_mode::loader
                                   : kald12_model::module_mode::operative;
    return device;
}

// A libusb call of one kind that fails, counted from 1; 0: none. The codes are those such a
// call gives when the device or the system is in trouble.
std::vector<fake_usb::call_fault> failing_call(int nibble, int code) {
    // 0 means that no call fails, which is also what a missing byte gives.
    if (nibble == 0) {
        return {};
    }
    // At most one call of a kind fails, and it is among the first 15: a nibble of 3 lets two calls
    // through and fails the third.
    return {{nibble, code}};
}

} // namespace

// The byte positions are the input format: moving one changes the meaning of every input already
// saved.
reply_fuzzing::fuzz_run read_fuzz_input(std::span<const std::uint8_t> input) {
    reply_fuzzing::fuzz_run run;
    const std::uint8_t scene = byte_at(input, 0);
    const std::uint8_t layout = byte_at(input, 1);
    const bool unreadable = (scene & PORTS_UNREADABLE) != 0;
    reply_fuzzing::read_command_line(scene, run);
    run.script.input_at_end = (scene & INPUT_AT_END) != 0;

    plugged_device module = placed(reply_fuzzing::module_for(scene), 5, MODULE_PORT, unreadable);
    module.module.touch_from_reset = (scene & DISPLAY_NOT_HELD) != 0 ? 2 : 1;
    const std::uint8_t restart = byte_at(input, 2);
    // One value of the byte is set aside for a module that does not return, passed on as -1; any
    // other value is a multiple of the time unit.
    module.restart_ms = restart == NEVER_BACK ? -1 : static_cast<int>(restart * TIME_UNIT_MS);
    module.module.leave_delay_ms = static_cast<int>(byte_at(input, 3) * TIME_UNIT_MS);
    // Two bytes, low one first, number the request that goes wrong: 2 and 1 give 2 + 256 = 258.
    // Zero leaves the module without a fault.
    const long faulty_request = byte_at(input, 9) | (byte_at(input, 10) << 8);
    if (faulty_request != 0) {
        // The remainder maps any byte to a valid kind. This holds while short_write is the last
        // enumerator and the values run from 0 without gaps; none can come up too.
        const auto kind = static_cast<kald12_model::fault_kind>(byte_at(input, 11) % FAULT_KINDS);
        module.module.faults = {{kind, faulty_request}};
    }
    if ((layout & MODULE_PULLED_OUT) != 0) {
        module.pulled_out_ms = byte_at(input, 6) * TIME_UNIT_MS;
    }

    auto& devices = run.script.devices;
    // LISTED_BEFORE masks a field of several bits, so its values exclude one another: at most one
    // device is placed ahead of the module.
    switch (layout & LISTED_BEFORE) {
    case OTHER_PRODUCT_BEFORE:
        devices.push_back(other_product(3, BEFORE_PORT, unreadable));
        break;
    // The braces are needed: without them the later labels would jump past the initialisation of
    // device, which does not compile.
    case UNREADABLE_BEFORE: {
        plugged_device device = placed({}, 3, BEFORE_PORT, unreadable);
        device.descriptor_fails = true;
        devices.push_back(device);
        break;
    }
    case MODULE_BEFORE:
        devices.push_back(second_module(layout, 3, BEFORE_PORT, unreadable));
        break;
    default:
        break;
    }
    // The list receives a copy, so every setting of module has to be made above this line.
    devices.push_back(module);
    if ((layout & SECOND_MODULE_AFTER) != 0) {
        plugged_device second = second_module(layout, 20, SECOND_PORT, unreadable);
        // With unreadable ports the second module keeps its default arrival, and byte 4 has no
        // effect.
        if ((layout & SECOND_MODULE_LATER) != 0 && !unreadable) {
            second.arrives_ms = byte_at(input, 4) * TIME_UNIT_MS;
        }
        devices.push_back(second);
    }
    // Another product turns up at the module's own port, so finding a device there is not enough
    // to know that the module has come back.
    if ((layout & BYSTANDER_AT_THE_PORT) != 0) {
        plugged_device bystander = other_product(BYSTANDER_ADDRESS, MODULE_PORT, unreadable);
        bystander.arrives_ms = byte_at(input, 5) * TIME_UNIT_MS;
        devices.push_back(bystander);
    }

    // Two bytes carry four call numbers, one in each nibble. A connection byte of 0x21 fails the
    // first listing with NO_MEM and the second open with ACCESS.
    const std::uint8_t connection = byte_at(input, 7);
    const std::uint8_t interface = byte_at(input, 8);
    run.script.list_faults = failing_call(connection & 0x0F, LIBUSB_ERROR_NO_MEM);
    run.script.open_faults = failing_call(connection >> 4, LIBUSB_ERROR_ACCESS);
    run.script.configuration_faults = failing_call(interface & 0x0F, LIBUSB_ERROR_BUSY);
    run.script.claim_faults = failing_call(interface >> 4, LIBUSB_ERROR_BUSY);

    // subspan needs an offset within the input, so a shorter one must not get there; it leaves the
    // script without entries from the input.
    if (input.size() > TRANSFERS_FROM) {
        reply_fuzzing::read_transfer_entries(input.subspan(TRANSFERS_FROM), run.script);
    }
    return run;
}

} // namespace bus_fuzzing
